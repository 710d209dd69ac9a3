import { act } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { start } from "./start";
import { installFake } from "./test/fake_bridge";

describe("start", () => {
  afterEach(() => { document.body.innerHTML = ""; });
  it.each([
    ["island", "island", true],
    ["settings", "settings", false],
    ["something-else", "something-else", true],
  ])("a window labelled %s", async (label, marked, isIsland) => {
    installFake(label, { state: { version: "0.5.0", connected: true } });
    document.body.innerHTML = '<div id="root"></div>';
    let root: ReturnType<typeof start>;
    await act(async () => { root = start(document); });
    expect(document.documentElement.dataset.window).toBe(marked);
    expect(!!document.querySelector(".island")).toBe(isIsland);
    expect(!!document.querySelector(".s-page")).toBe(!isIsland);
    act(() => root.unmount());
  });
});
