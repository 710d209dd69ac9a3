// @vitest-environment node
import { describe, expect, it } from "vitest";
import { DEFAULT_CONFIG, EMPTY_USAGE, type AskView, type IslandConfig } from "../types";
import {
  NO_ANSWER_KEYS, choose_view, collapsed_box, fit_tag, hint_hotkeys, next_change, panel_height, read_answer_keys,
  summarize_ask,
} from "./view";
import { NOW, ask, media, pr, run, session } from "../test/payloads";

const cfg = (over: Partial<IslandConfig> = {}) => ({ ...DEFAULT_CONFIG, ...over });
const working = (over = {}) => session({ working: true, turnStartedMs: NOW - 5_000, lastEventMs: NOW - 1_000, ...over });

describe("choose_view", () => {
  // [name, pieces, expected kind, which record it shows]
  const cases: [string, any, string, string?][] = [
    ["nothing at all", {}, "idle"],
    ["nothing and hide when idle", { config: cfg({ hide_when_idle: true }) }, "hidden"],
    ["a finished run still listed, hide when idle", { runs: [run({ endedMs: NOW - 60_000, exitCode: 0 })],
      config: cfg({ hide_when_idle: true }) }, "idle"],
    ["two need you, no ask: the first listed", { sessions: [session({ id: "x", needsYou: true }),
      session({ id: "y", needsYou: true })] }, "needs", "x"],
    ["the first ask's session wins", { sessions: [session({ id: "x", needsYou: true }), session({ id: "y" })],
      asks: [ask({ sessionId: "y" })] }, "needs", "y"],
    ["an ask of an unknown session and nobody needing you", { sessions: [working()],
      asks: [ask({ sessionId: "gone" })] }, "working"],
    ["needs you during do-not-disturb", { sessions: [session({ needsYou: true })],
      config: cfg({ quiet_until: NOW + 1 }) }, "needs", "s1"],
    ["a fresh reminder", { reminder: { sinceMs: NOW - 3_600_000, atMs: NOW - 3_999 } }, "break"],
    ["a reminder during do-not-disturb", { reminder: { sinceMs: 0, atMs: NOW - 100 },
      config: cfg({ quiet_until: NOW + 1 }) }, "idle"],
    ["a reminder 4 s old", { reminder: { sinceMs: 0, atMs: NOW - 4_000 } }, "idle"],
    ["checks just finished", { sessions: [session()], prs: { s1: pr({ finishedAtMs: NOW - 100 }) } }, "ci", "s1"],
    ["checks with no finish time", { sessions: [session()], prs: { s1: pr() } }, "idle"],
    ["a tool just past the threshold", { sessions: [working({ tool: { name: "Bash", detail: "" },
      toolStartedMs: NOW - 600_000 })] }, "long"],
    ["a tool 4 s past the threshold", { sessions: [working({ tool: { name: "Bash", detail: "" },
      toolStartedMs: NOW - 604_000 })] }, "working"],
    ["an error 1.4 s ago", { sessions: [session({ error: { name: "E", detail: "" }, errorAtMs: NOW - 1_400 })] }, "error"],
    ["an error 1.5 s ago", { sessions: [session({ error: { name: "E", detail: "" }, errorAtMs: NOW - 1_500 })] }, "idle"],
    ["a run just failed", { runs: [run({ endedMs: NOW - 10, exitCode: 3 })] }, "runFailed", "r1"],
    ["done 2 s ago, run done 1 s ago", { sessions: [session({ doneAtMs: NOW - 2_000 })],
      runs: [run({ endedMs: NOW - 1_000, exitCode: 0 })] }, "runDone", "r1"],
    ["done and run done at the same moment", { sessions: [session({ doneAtMs: NOW - 1_000 })],
      runs: [run({ endedMs: NOW - 1_000, exitCode: 0 })] }, "done", "s1"],
    ["the latest of two done sessions", { sessions: [session({ id: "x", doneAtMs: NOW - 3_000 }),
      session({ id: "y", doneAtMs: NOW - 1_000 })] }, "done", "y"],
    ["done during do-not-disturb", { sessions: [session({ doneAtMs: NOW - 100 })],
      config: cfg({ quiet_until: NOW + 60_000 }) }, "idle"],
    ["compacting and working", { sessions: [working({ compacting: true })] }, "compacting"],
    ["a session and a run busy", { sessions: [working()], runs: [run()] }, "several"],
    ["one run busy", { runs: [run()] }, "run"],
    ["stale work is not busy", { sessions: [session({ working: true, lastEventMs: NOW - 960_000 })] }, "idle"],
    ["media playing, nothing busy", { media: media() }, "playing"],
    ["media paused", { media: media({ playing: false }) }, "idle"],
  ];
  it.each(cases)("%s", (_, p, kind, shows) => {
    const v: any = choose_view(p.sessions ?? [], p.runs ?? [], NOW, p.config ?? cfg(), p.asks ?? [],
      p.media ?? null, p.reminder ?? null, p.prs ?? {});
    expect(v.kind).toBe(kind);
    if (shows) expect((v.s ?? v.a).id).toBe(shows);
  });

  it("counts several busy items from the oldest start", () => {
    const v: any = choose_view([working({ turnStartedMs: NOW - 50_000 }), working({ id: "t", turnStartedMs: null })],
      [run({ startedMs: NOW - 70_000 })], NOW, cfg(), [], null, null, {});
    expect(v).toEqual({ kind: "several", count: 3, oldest: NOW - 70_000 });
  });
});

describe("next_change", () => {
  const midnight = new Date(NOW);
  midnight.setHours(24, 0, 0, 0);
  const limit = (resetsAt: string | null) => ({ used: 10, resetsAt });
  // [name, pieces, the next moment]: what the page wakes for when no clock shows (rows: the
  // panel shows its rows).
  const cases: [string, any, number | null][] = [
    ["nothing waits on the clock", { sessions: [session()], runs: [run()] }, null],
    ["an idle working session goes stale just after 15 minutes", { sessions: [session({ working: true,
      lastEventMs: NOW - 60_000 })] }, NOW - 60_000 + 900_001],
    ["a finished row turns idle after a minute", { sessions: [session({ doneAtMs: NOW - 10_000 })], rows: true },
      NOW + 50_000],
    ["no row shows: a finished session waits on nothing", { sessions: [session({ doneAtMs: NOW - 10_000 })] }, null],
    ["the pill's done alert ends with the newest finished turn's", { sessions: [session({ id: "a", doneAtMs: NOW - 3_000 }),
      session({ id: "b", doneAtMs: NOW - 1_000 }), session({ id: "c", doneAtMs: NOW - 2_000 })] }, NOW + 3_000],
    ["a usage limit resets", { usage: { ...EMPTY_USAGE, fiveHour: limit(new Date(NOW + 60_000).toISOString()) } },
      NOW + 60_000],
    ["a limit without a reset time still waits for the day to turn", { usage: { ...EMPTY_USAGE, sevenDay: limit(null) } },
      midnight.getTime()],
    ["the earliest of several", { sessions: [session({ errorAtMs: NOW - 1_000 })], runs: [run({ endedMs: NOW - 1_000,
      exitCode: 0 })], config: cfg({ quiet_until: NOW + 200 }) }, NOW + 200],
  ];

  it.each(cases)("%s", (_, p, next) => {
    expect(next_change(p.sessions ?? [], p.runs ?? [], NOW, p.config ?? cfg(), null, {}, p.usage ?? EMPTY_USAGE,
      null, !!p.rows)).toBe(next);
  });
});

describe("island size", () => {
  const agent = { id: "a", kind: "k", description: "", startedMs: NOW, tool: null };
  const task = { id: "t", status: "running", description: "", command: "x" };
  const limit = { used: 10, resetsAt: null };
  const three = [session({ id: "a", agents: [agent, agent] }), session({ id: "b", tasks: [task] }), session({ id: "c" })];
  const eight = Array.from({ length: 8 }, (_, i) => session({ id: `s${i}` }));
  // [name, sessions, runs, asks, prs, usage, today, media, reminder, height]
  const cases: [string, any[], any[], AskView[], any, any, any, any, any, number][] = [
    ["rows and sub-rows", three, [], [], { b: pr() }, EMPTY_USAGE, null, null, null, 324],
    ["eight rows are capped", eight, [], [], {}, EMPTY_USAGE, null, null, null, 382],
    ["eight rows with everything else", eight, [], [], {}, { ...EMPTY_USAGE, fiveHour: limit },
      null, media(), { sinceMs: 0, atMs: 0 }, 390],
    ["runs count as rows", [], [run(), run({ id: "r2" })], [], {}, EMPTY_USAGE, null, null, null, 176],
    ["an ask hides the media row", [session()], [], [ask()], {}, EMPTY_USAGE, null, media(), null, 388],
    ["empty, with a footer from today's line", [], [], [], {}, EMPTY_USAGE, { text: "", title: "" }, null, null, 178],
    ["empty, with a reminder and media", [], [], [], {}, EMPTY_USAGE, null, media(), { sinceMs: 0, atMs: 0 }, 246],
  ];
  it.each(cases)("%s", (_, sessions, runs, asks, prs, usage, today, m, reminder, h) => {
    expect(panel_height(sessions, runs, asks, prs, usage, today, m, reminder, NOW)).toBe(h);
  });

  it("counts privacy's note, shown while a session needs the user and no ask is held", () => {
    const needs = [session({ needsYou: true })];
    const height = (privacy: boolean, asks: AskView[] = [], sessions = needs) =>
      panel_height(sessions, [], asks, {}, EMPTY_USAGE, null, null, null, NOW, privacy);
    expect([height(true), height(false), height(true, [ask()]), height(true, [], [session()])])
      .toEqual([116 + 36, 116, 388, 116]);
  });

  it("widens the collapsed island for the mini cover only while media plays behind another view", () => {
    expect(collapsed_box("needs", media())).toEqual({ w: 432, h: 56, r: 24 });
    expect(collapsed_box("needs", media({ playing: false })).w).toBe(400);
    expect(collapsed_box("playing", media()).w).toBe(300);
    expect(collapsed_box("hidden", null)).toEqual({ w: 0, h: 0, r: 0 });
  });
});

describe("needs view texts", () => {
  const q = (questions: any[]) => ask({ tool: "AskUserQuestion", input: { questions } });
  const opts = (n: number) => Array.from({ length: n }, (_, i) => ({ label: `o${i}` }));
  it.each([
    ["a multi-line command", ask({ input: { command: "git add .\ngit commit" } }), false, "Bash · git add ."],
    ["a command under privacy", ask({ input: { command: "rm -rf /" } }), true, "Bash"],
    ["an empty command beside a path", ask({ input: { command: "", file_path: "/a/b.txt" } }), false, "Bash"],
    ["a Windows path", ask({ tool: "Write", input: { file_path: "C:\\src\\main.rs" } }), false, "Write · main.rs"],
    ["a question", q([{ question: "Which colour?", options: opts(2) }]), false, "Which colour?"],
    ["a question under privacy", q([{ question: "Which colour?", options: opts(2) }]), true, "AskUserQuestion"],
    ["nothing to show", ask({ tool: "WebFetch", input: {} }), false, "WebFetch"],
  ])("summarize_ask: %s", (_, a, privacy, want) => {
    expect(summarize_ask(a, privacy)).toBe(want);
  });

  const all = { held: ["allow", "deny", "1", "2", "3", "4", "5", "6", "7", "8", "9"], taken: [] };
  const plan = ask({ tool: "ExitPlanMode", input: { plan: "x" } });
  const three = q([{ question: "?", options: opts(3) }]);
  it.each([
    ["a plan", plan, all, "Ctrl+Alt+Y approve"],
    ["a tool", ask(), all, "Ctrl+Alt+Y allow · N deny"],
    ["twelve options", q([{ question: "?", options: opts(12) }]), all, "Ctrl+Alt+1–9"],
    ["three options", three, all, "Ctrl+Alt+1–3"],
    ["multiple choice", q([{ question: "?", options: opts(3), multiSelect: true }]), all, null],
    ["two questions", q([{ question: "?", options: opts(2) }, { question: "?", options: opts(2) }]), all, null],
    ["a question without options", q([{ question: "?", options: [] }]), all, null],
    // Only keys held now are offered; the ones another program holds are named as taken.
    ["a tool, Y taken", ask(), { held: ["deny"], taken: ["allow"] }, "Ctrl+Alt+N deny · Y taken"],
    ["a tool, N not held yet", ask(), { held: ["allow"], taken: [] }, "Ctrl+Alt+Y allow"],
    ["a tool, both taken", ask(), { held: [], taken: ["allow", "deny"] }, "Ctrl+Alt+Y, N taken"],
    ["a plan, Y taken", plan, { held: [], taken: ["allow"] }, "Ctrl+Alt+Y taken"],
    ["three options, 2 taken", three, { held: ["1", "3"], taken: ["2"] }, "Ctrl+Alt+1, 3 · 2 taken"],
    ["keys off", ask(), NO_ANSWER_KEYS, null],
    ["keys for another ask", plan, { held: ["1", "2"], taken: [] }, null],
  ])("hint_hotkeys: %s", (_, a, keys, want) => {
    expect(hint_hotkeys(a, keys)).toBe(want);
  });

  // The compact form keeps every key, held or taken, and drops the words.
  it.each([
    ["a plan", plan, all, "⌃⌥Y"],
    ["a tool", ask(), all, "⌃⌥Y · N"],
    ["twelve options", q([{ question: "?", options: opts(12) }]), all, "⌃⌥1–9"],
    ["a tool, Y taken", ask(), { held: ["deny"], taken: ["allow"] }, "⌃⌥N · Y taken"],
    ["a tool, both taken", ask(), { held: [], taken: ["allow", "deny"] }, "⌃⌥Y, N taken"],
    ["three options, 2 taken", three, { held: ["1", "3"], taken: ["2"] }, "⌃⌥1, 3 · 2 taken"],
    ["keys off", ask(), NO_ANSWER_KEYS, null],
  ])("hint_hotkeys, compact: %s", (_, a, keys, want) => {
    expect(hint_hotkeys(a, keys, true)).toBe(want);
  });

  // [line, name, gap, whole tag, compact tag] in px: the name keeps its width, the tag gives way.
  it.each([
    ["both fit", 360, 100, 10, 170, 50, "full"],
    ["both fit to the pixel", 280, 100, 10, 170, 50, "full"],
    ["a longer name: the compact tag", 360, 250, 10, 170, 50, "compact"],
    ["a name filling the line: cut beside the compact tag", 360, 900, 10, 170, 50, "compact"],
    ["a line with room for the compact tag and the narrowest name", 124, 900, 10, 170, 50, "compact"],
    ["a line too narrow for both", 123, 900, 10, 170, 50, "none"],
    ["a short name on a narrow line keeps the tag", 70, 10, 10, 170, 50, "compact"],
  ])("fit_tag: %s", (_, line, name, gap, full, compact, want) => {
    expect(fit_tag(line as number, name as number, gap as number, full as number, compact as number)).toBe(want);
  });

  it.each([
    ["the backend's form", { held: ["allow"], taken: ["deny"] }, { held: ["allow"], taken: ["deny"] }],
    ["anything else", true, NO_ANSWER_KEYS],
    ["lists of other things", { held: [1, "deny"], taken: null }, { held: ["deny"], taken: [] }],
  ])("read_answer_keys: %s", (_, v, want) => {
    expect(read_answer_keys(v)).toEqual(want);
  });
});
