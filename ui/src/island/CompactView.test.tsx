import { render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_CONFIG } from "../types";
import { CompactView } from "./CompactView";
import { NO_ANSWER_KEYS, type IslandView } from "./view";
import { PanelHeader } from "./Panel";
import { PanelFooter, BreakLine, MediaRow } from "./extras";
import { NOW, ask, media, pr, run, session } from "../test/payloads";

// The visible words: text of one element runs together, separate elements get a space.
function text(el: HTMLElement): string {
  const parts: string[] = [];
  let last: Node | null = null;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentNode === last && parts.length) parts[parts.length - 1] += n.nodeValue;
    else parts.push(n.nodeValue ?? "");
    last = n.parentNode;
  }
  return parts.map((p) => p.trim()).filter((p) => p).join(" ");
}

// The clocks on screen read the system's clock: pin it to the payloads' time.
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("collapsed views", () => {
  const busy = { working: true, turnStartedMs: NOW - 65_000, lastEventMs: NOW };
  // [name, view, privacy, first ask, keys registered, text shown]
  const cases: [string, IslandView, boolean, any, boolean, string][] = [
    ["working without a tool", { kind: "working", s: session(busy) }, false, null, false, "Thinking shop 1:05"],
    ["working, empty tool detail", { kind: "working", s: session({ ...busy, tool: { name: "Edit", detail: "" } }) }, false,
      null, false, "Edit shop 1:05"],
    ["working, privacy", { kind: "working", s: session({ ...busy, tool: { name: "Edit", detail: "a.ts" } }) }, true,
      null, false, "Edit shop 1:05"],
    ["long", { kind: "long", s: session({ ...busy, tool: { name: "Bash", detail: "make" }, toolStartedMs: NOW - 601_000 }) },
      false, null, false, "Bash make running 10m 1s"],
    ["working past the threshold", { kind: "working", s: session({ ...busy, tool: { name: "Bash", detail: "make" },
      toolStartedMs: NOW - 700_000 }) }, false, null, false, "Bash make 11:40"],
    ["seven busy", { kind: "several", count: 7, oldest: NOW - 5_000 }, false, null, false, "7 working 0:05"],
    ["compacting", { kind: "compacting", s: session() }, false, null, false, "shop compacting context"],
    ["run, privacy", { kind: "run", a: run() }, true, null, false, "npm shop 0:30"],
    ["run done", { kind: "runDone", a: run({ endedMs: NOW, exitCode: 0 }) }, false, null, false, "npm run build done in 30s"],
    ["run failed, privacy", { kind: "runFailed", a: run({ endedMs: NOW, exitCode: 127 }) }, true, null, false,
      "npm failed · exit 127"],
    ["done without a turn length", { kind: "done", s: session() }, false, null, false, "shop done in 0s"],
    ["error, privacy", { kind: "error", s: session({ error: { name: "Bash failed", detail: "exit 1" } }) }, true, null,
      false, "Bash failed"],
    ["one failed check", { kind: "ci", s: session(), pr: pr({ failed: 1 }) }, false, null, false, "#42 1 check failed shop"],
    ["checks passed", { kind: "ci", s: session(), pr: pr() }, false, null, false, "#42 checks passed shop"],
    ["break", { kind: "break", r: { sinceMs: NOW - 90 * 60_000, atMs: NOW } }, false, null, false,
      "1h 30m at the keyboard time for a break"],
    ["playing, privacy", { kind: "playing", m: media() }, true, null, false, "Playing"],
    ["playing", { kind: "playing", m: media() }, false, null, false, "Song Band"],
    ["needs with its ask and keys", { kind: "needs", s: session() }, false, ask({ input: { command: "ls\nrm" } }), true,
      "shop Bash · ls Ctrl+Alt+Y allow · N deny"],
    ["needs, keys, ask of another session", { kind: "needs", s: session({ tool: { name: "Bash", detail: "ls" } }) }, false,
      ask({ sessionId: "other" }), true, "shop Bash · ls Needs you"],
    ["needs, question ask, privacy", { kind: "needs", s: session() }, true,
      ask({ tool: "AskUserQuestion", input: { questions: [{ question: "Which?", options: [{}, {}] }] } }), false,
      "shop AskUserQuestion Needs you"],
    ["needs with nothing to say", { kind: "needs", s: session() }, false, null, false, "shop Waiting for you Needs you"],
    // With privacy on, no ask reaches the island: the view says where to answer.
    ["needs, privacy, no ask", { kind: "needs", s: session({ tool: { name: "Bash", detail: "rm -rf x" } }) }, true, null,
      false, "shop Bash · answer in the terminal Needs you"],
    ["needs, privacy, no ask and no tool", { kind: "needs", s: session() }, true, null, false,
      "shop answer in the terminal Needs you"],
    ["hidden", { kind: "hidden" }, false, null, false, ""],
  ];
  it.each(cases)("%s", (_, view, privacy, a, keys, want) => {
    const { container } = render(
      <CompactView view={view} now={NOW} config={{ ...DEFAULT_CONFIG, privacy }} ask={a}
        keys={keys ? { held: ["allow", "deny", "1", "2"], taken: [] } : NO_ANSWER_KEYS} />);
    expect(text(container)).toBe(want);
  });

  it("shows at most five dots, and the failed-check text in red", () => {
    const { container } = render(<CompactView view={{ kind: "several", count: 7, oldest: NOW }} now={NOW}
      config={DEFAULT_CONFIG} ask={null} keys={NO_ANSWER_KEYS} />);
    expect(container.querySelectorAll(".dots i")).toHaveLength(5);
    const ci = render(<CompactView view={{ kind: "ci", s: session(), pr: pr({ failed: 2 }) }} now={NOW}
      config={DEFAULT_CONFIG} ask={null} keys={NO_ANSWER_KEYS} />);
    expect(ci.container.querySelector(".red")!.textContent).toBe("2 checks failed");
  });
});

describe("panel pieces", () => {
  it.each([
    [0, 2, 0, 0, "2 runs", ""],
    [1, 1, 1, 2, "1 session · 1 run", "1 needs you · 2 working"],
    [3, 0, 0, 1, "3 sessions", "1 working"],
  ])("header with %i sessions, %i runs", (sessions, runs, needs, working, counts, right) => {
    const { container } = render(<PanelHeader sessions={sessions} runs={runs} needs={needs} working={working} now={NOW}
      quietUntil={0} />);
    expect(container.querySelector(".strong")!.textContent).toBe(counts);
    expect(container.querySelector(".right")!.textContent).toBe(right);
    expect(container.querySelectorAll(".w1")).toHaveLength(working > 0 ? 1 : 0);
    expect(container.querySelector(".quiet")).toBeNull();
  });

  it("marks do-not-disturb until its end", () => {
    const { container } = render(<PanelHeader sessions={1} runs={0} needs={0} working={0} now={NOW} quietUntil={NOW + 1} />);
    expect(container.querySelector(".quiet")!.textContent).toMatch(/^until \d\d:\d\d$/);
  });

  it.each([
    ["a plan alone", { plan: "Max", fiveHour: null, sevenDay: { used: 5, resetsAt: new Date(NOW - 1).toISOString() } }, null,
      "Max"],
    ["a full meter", { plan: null, fiveHour: { used: 100, resetsAt: null }, sevenDay: null }, null, "5h 100%"],
    ["today's line", { plan: null, fiveHour: null, sevenDay: null }, { text: "Today · 1 turn · 5s", title: "t" },
      "Today · 1 turn · 5s"],
    ["nothing", { plan: null, fiveHour: null, sevenDay: null }, null, null],
  ])("footer with %s", (_, usage, today, want) => {
    const { container } = render(<PanelFooter usage={usage} today={today} now={NOW} />);
    if (want === null) expect(container.innerHTML).toBe("");
    else expect(text(container)).toBe(want);
  });

  it("draws a full meter to the end and labels it", () => {
    const { container } = render(<PanelFooter usage={{ plan: null, fiveHour: { used: 100, resetsAt: null }, sevenDay: null }}
      today={null} now={NOW} />);
    const meter = container.querySelector("[role=meter]")!;
    expect(meter.getAttribute("aria-valuenow")).toBe("100");
    expect(meter.getAttribute("title")).toBe("5-hour limit");
    expect((meter.querySelector(".bar i") as HTMLElement).style.width).toBe("100%");
  });

  it("media row: progress only with a duration; Play when paused", () => {
    const a = render(<MediaRow m={media({ durationMs: 0, playing: false })} privacy={false} now={NOW} />);
    expect(a.container.querySelector("[role=progressbar]")).toBeNull();
    expect(a.container.querySelector("[aria-label=Play]")).not.toBeNull();
    const b = render(<MediaRow m={media()} privacy={false} now={NOW} />);
    expect(b.container.querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBe("33");
    expect(b.container.querySelector("[aria-label=Pause]")).not.toBeNull();
  });

  it("break line", () => {
    const { container } = render(<BreakLine r={{ sinceMs: NOW - 50 * 60_000, atMs: NOW }} now={NOW} />);
    expect(text(container)).toBe("50m at the keyboard · time for a break");
  });
});
