// The one door to the backend. The shell injects window.__QUELLSTOW__ before
// the page loads; tests put a fake there with installBridge().

import type { PageEventName, PageEventPayloads } from "./page_events";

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

/** Hears the program's event; the payload has the type the event's entry in PageEventPayloads
 *  gives (a name the map doesn't have doesn't compile). */
export function listen<E extends PageEventName>(event: E, cb: (payload: PageEventPayloads[E]) => void): Unlisten {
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
