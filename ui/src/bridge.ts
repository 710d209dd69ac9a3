// The one door to the backend. The shell injects window.__QUELLSTOW__ before
// the page loads; tests put a fake there with installBridge().

export type Unlisten = () => void;

export interface Bridge {
  invoke(cmd: string, args?: object): Promise<any>;
  listen(event: string, cb: (payload: any) => void): Unlisten;
  label: string;
}

declare global {
  interface Window {
    __QUELLSTOW__?: Bridge;
  }
}

function current(): Bridge | undefined {
  return typeof window === "undefined" ? undefined : window.__QUELLSTOW__;
}

export function installBridge(b: Bridge | undefined): void {
  window.__QUELLSTOW__ = b;
}

export function label(): string {
  return current()?.label ?? "island";
}

export function invoke<T = any>(cmd: string, args?: object): Promise<T> {
  const b = current();
  if (!b) return Promise.reject(new Error("backend bridge missing"));
  try {
    return Promise.resolve(b.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, cb: (payload: any) => void): Unlisten {
  const b = current();
  if (!b) return () => {};
  let live = true;
  const off = b.listen(event, (p) => {
    if (live) cb(p);
  });
  return () => {
    if (!live) return;
    live = false;
    off();
  };
}
