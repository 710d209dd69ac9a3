import { describe, expect, it, vi } from "vitest";
import { installBridge, invoke, listen } from "./bridge";

describe("bridge", () => {
  it("rejects when the shell injected nothing", async () => {
    installBridge(undefined);
    await expect(invoke("x")).rejects.toThrow();
    expect(() => listen("hover", () => {})()).not.toThrow();
  });
  it("stops delivering after unlisten, and unlistens once", () => {
    let handler: ((p: any) => void) | undefined;
    const off = vi.fn();
    installBridge({ label: "island", invoke: async () => 1, listen: (_e, cb) => { handler = cb; return off; } });
    const cb = vi.fn();
    const un = listen("hover", cb);
    handler!(1);
    un(); un();
    handler!(2);
    expect(cb.mock.calls).toEqual([[1]]);
    expect(off).toHaveBeenCalledTimes(1);
  });
});
