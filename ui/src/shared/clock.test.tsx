import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BEAT_MS, Ticking, align_pulses, set_seen } from "./clock";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 5, 15, 12, 0, 0));
});
afterEach(() => vi.useRealTimers());

async function advance(ms: number) {
  await act(async () => { vi.advanceTimersByTime(ms); });
}

describe("the clock", () => {
  it("ticks once a second, on the whole seconds of the page's timeline", async () => {
    // Mounted 234 ms into a second of the timeline.
    await advance((1_234 - (performance.now() % 1_000)) % 1_000);
    expect(Math.round(performance.now() % 1_000)).toBe(234);
    const shown: number[] = [];
    const start = Date.now();
    const { container } = render(<Ticking now={start} text={(t) => { shown.push(t - start); return `${t - start}`; }} />);
    await advance(765);
    expect(container.textContent).toBe("0");
    await advance(1);
    expect(container.textContent).toBe("766");
    await advance(999);
    expect(container.textContent).toBe("766");
    await advance(1);
    expect(container.textContent).toBe("1766");
    // One text a tick: no render between the seconds.
    expect(new Set(shown)).toEqual(new Set([0, 766, 1766]));
    expect(vi.getTimerCount()).toBe(1);
  });
});

describe("while nobody sees the page", () => {
  const hidden = (value: boolean) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  afterEach(() => {
    set_seen(true);
    hidden(false);
  });

  // The program's word (the screen blanked or locked) and the window's visibility each stop it.
  it.each([
    ["the screen is blanked", () => set_seen(false), () => set_seen(true)],
    ["the window is hidden", () => hidden(true), () => hidden(false)],
  ])("the clock stops and the animations pause while %s, and both go on after", async (_, away, back) => {
    const start = Date.now();
    const { container } = render(<Ticking now={start} text={(t) => `${Math.round((t - start) / 1_000)}`} />);
    await advance(2_000);
    expect(container.textContent).toBe("2");
    away();
    expect(document.documentElement.classList.contains("unseen")).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    await advance(60_000);
    expect(container.textContent).toBe("2");
    await act(async () => back());
    expect(document.documentElement.classList.contains("unseen")).toBe(false);
    expect(container.textContent).toBe("62");
    expect(vi.getTimerCount()).toBe(1);
    await advance(1_000);
    expect(container.textContent).toBe("63");
  });

  it("stays still until both the screen and the window show it", () => {
    set_seen(false);
    hidden(true);
    set_seen(true);
    expect(document.documentElement.classList.contains("unseen")).toBe(true);
    hidden(false);
    expect(document.documentElement.classList.contains("unseen")).toBe(false);
  });
});

describe("the pulses", () => {
  const animation = (animationName: string, startTime: number | null) => ({ animationName, startTime });

  it("start on the beat, and only the pulses: other animations keep their start", () => {
    vi.spyOn(performance, "now").mockReturnValue(5_321.5);
    const all = [animation("w1", 5_300.25), animation("w2", null), animation("slow", 4_000), animation("fade", 5_300.25)];
    const el = { getAnimations: () => all } as unknown as Element;
    align_pulses(el);
    expect(all.map((a) => a.startTime)).toEqual([5_200, 5_200, 4_000, 5_300.25]);
    expect(5_200 % BEAT_MS).toBe(0);
  });

  it("leave an element without animations alone", () => {
    expect(() => align_pulses(document.createElement("span"))).not.toThrow();
    expect(() => align_pulses(null)).not.toThrow();
  });
});
