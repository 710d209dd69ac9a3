// @vitest-environment node
/// <reference types="node" />
import { afterAll, describe, expect, it } from "vitest";
import {
  GREEN, ORANGE, format_ago, format_clock, format_count, format_duration, format_local_date, format_reset,
  format_stretch, format_today, format_tokens, format_tool, has_usage, is_active, is_failed, is_stale,
  list_limits, mask_command, mask_media, measure_long_tool, measure_progress,
} from "./format";
import { NOW, media, session } from "../test/payloads";

describe("time formatters", () => {
  it.each([
    [format_clock, -5_000, "0:00"], [format_clock, 59_999, "0:59"], [format_clock, 3_599_999, "59:59"],
    [format_clock, 3_600_000, "1:00:00"], [format_clock, 3_661_000, "1:01:01"],
    [format_duration, 499, "0s"], [format_duration, 500, "1s"], [format_duration, 59_500, "1m 0s"],
    [format_duration, 61_000, "1m 1s"], [format_duration, 3_599_500, "1h 0m"], [format_duration, 7_384_000, "2h 3m"],
    [format_ago, 59_999, "just now"], [format_ago, 60_000, "1m ago"], [format_ago, 7_200_000, "2h ago"],
    [format_stretch, 59_999, "0m"], [format_stretch, 3_600_000, "1h"], [format_stretch, 5_400_000, "1h 30m"],
  ])("%o(%i) is %s", (f, ms, want) => {
    expect((f as (n: number) => string)(ms)).toBe(want);
  });
});

describe("text formatters", () => {
  it.each([[950, "950"], [1_234, "1.2K"], [15_000, "15K"], [2_345_678, "2.3M"]])("format_count(%i)", (n, want) => {
    expect(format_count(n)).toBe(want);
  });

  it("masks under privacy and keeps the shape otherwise", () => {
    expect(format_tokens({ input: 1_234, output: 56 }, false)).toBe("1.2K in · 56 out");
    expect(format_tokens({ input: 1_234, output: 56 }, true)).toBe("");
    expect(format_tokens(null, false)).toBe("");
    expect(format_tool({ name: "Bash", detail: "ls" }, false)).toBe("Bash · ls");
    expect(format_tool({ name: "Bash", detail: "" }, false)).toBe("Bash");
    expect(format_tool({ name: "Bash", detail: "ls" }, true)).toBe("Bash");
    expect(format_tool(null, false)).toBe("");
    expect(mask_command("npm run build", true)).toBe("npm");
    expect(mask_command("npm run build", false)).toBe("npm run build");
    expect(mask_command("make", true)).toBe("make");
    expect(mask_media(media({ playing: false }), true)).toEqual({ title: "Paused", artist: "" });
    expect(mask_media(media(), true)).toEqual({ title: "Playing", artist: "" });
    expect(mask_media(media(), false)).toEqual({ title: "Song", artist: "Band" });
  });

  it("measures media progress from the moment the position held", () => {
    expect(measure_progress(media({ durationMs: 0 }), NOW)).toBeNull();
    expect(measure_progress(media({ durationMs: undefined as any }), NOW)).toBeNull();
    expect(measure_progress(media({ atMs: NOW - 10_000 }), NOW)).toEqual({ fraction: 70_000 / 180_000, text: "1:10 / 3:00" });
    expect(measure_progress(media({ atMs: NOW - 10_000, playing: false }), NOW)?.text).toBe("1:00 / 3:00");
    expect(measure_progress(media({ atMs: NOW - 999_000 }), NOW)?.fraction).toBe(1);
    expect(measure_progress(media({ atMs: NOW + 5_000 }), NOW)?.text).toBe("1:00 / 3:00");
  });
});

describe("status tests", () => {
  const cfg = { long_tool_minutes: 10 };
  const bash = { name: "Bash", detail: "make" };
  it.each([
    ["silent 16 min, no tool", session({ working: true, lastEventMs: NOW - 960_000 }), true, false],
    ["silent exactly 15 min", session({ working: true, lastEventMs: NOW - 900_000 }), false, true],
    ["silent long but with a tool", session({ working: true, tool: bash, lastEventMs: NOW - 9e6 }), false, true],
    ["silent long but needs you", session({ working: true, needsYou: true, lastEventMs: NOW - 9e6 }), false, true],
    ["compacting only", session({ compacting: true }), false, true],
    ["idle", session(), false, false],
  ])("%s", (_, s, stale, active) => {
    expect(is_stale(s, NOW)).toBe(stale);
    expect(is_active(s, NOW)).toBe(active);
  });

  it.each([
    ["at the threshold", {}, 600_000],
    ["below it", { toolStartedMs: NOW - 599_999 }, null],
    ["while a subagent runs", { agents: [{ id: "a", kind: "", description: "", startedMs: NOW, tool: null }] }, null],
    ["while it needs you", { needsYou: true }, null],
    ["without a tool", { tool: null }, null],
    ["without a start", { toolStartedMs: null }, null],
  ])("measure_long_tool %s", (_, over, want) => {
    const s = session({ working: true, tool: bash, toolStartedMs: NOW - 600_000, ...over });
    expect(measure_long_tool(s, NOW, cfg)).toBe(want);
  });

  it("never measures with a threshold of 0", () => {
    const s = session({ working: true, tool: bash, toolStartedMs: NOW - 9e9 });
    expect(measure_long_tool(s, NOW, { long_tool_minutes: 0 })).toBeNull();
  });

  it("a run fails when it ended with any code but 0", () => {
    const r = { id: "r", command: "x", name: "n", cwd: "", startedMs: 0 };
    expect(is_failed({ ...r, endedMs: null, exitCode: null })).toBe(false);
    expect(is_failed({ ...r, endedMs: 5, exitCode: 0 })).toBe(false);
    expect(is_failed({ ...r, endedMs: 5, exitCode: 1 })).toBe(true);
  });
});

describe("usage limits", () => {
  const future = new Date(NOW + 3_600_000).toISOString();
  it("keeps live limits, drops past ones, rounds and colours", () => {
    const meters = list_limits({
      plan: null,
      fiveHour: { used: 79.6, resetsAt: null },
      sevenDay: { used: 12.2, resetsAt: new Date(NOW - 1).toISOString() },
    }, NOW);
    expect(meters).toEqual([{ key: "fiveHour", label: "5h", used: 80, color: ORANGE, title: "5-hour limit" }]);

    const [week] = list_limits({ plan: null, fiveHour: null, sevenDay: { used: 100, resetsAt: future } }, NOW);
    expect(week).toMatchObject({ label: "7d", used: 100, color: ORANGE });
    expect(week.title).toMatch(/^Weekly limit · resets \d\d:\d\d$|^Weekly limit · resets \w{3} \d\d:\d\d$/);

    expect(list_limits({ plan: null, fiveHour: { used: 5, resetsAt: "soon" }, sevenDay: null }, NOW))
      .toEqual([{ key: "fiveHour", label: "5h", used: 5, color: GREEN, title: "5-hour limit" }]);
  });

  it("has usage with a plan alone, or a live limit", () => {
    expect(has_usage({ plan: "Max", fiveHour: null, sevenDay: null }, NOW)).toBe(true);
    expect(has_usage({ plan: "", fiveHour: null, sevenDay: null }, NOW)).toBe(false);
    expect(has_usage({ plan: null, fiveHour: { used: 1, resetsAt: new Date(NOW - 1).toISOString() }, sevenDay: null }, NOW)).toBe(false);
  });
});

// Local dates depend on the zone: run the date functions under two of them.
describe.each(["UTC", "Pacific/Auckland"])("local dates in %s", (tz) => {
  const before = process.env.TZ;
  process.env.TZ = tz;
  afterAll(() => { process.env.TZ = before; });
  const auckland = tz === "Pacific/Auckland";
  // 2026-01-01 20:00 UTC is 2026-01-02 09:00 in Auckland (UTC+13 in summer).
  const evening = Date.UTC(2026, 0, 1, 20, 0, 0);
  const morning = Date.UTC(2026, 0, 1, 10, 0, 0);

  it("format_local_date follows the zone", () => {
    process.env.TZ = tz;
    expect(format_local_date(evening)).toBe(auckland ? "2026-01-02" : "2026-01-01");
  });

  it("format_reset rounds to the minute and names the day when it is not today", () => {
    process.env.TZ = tz;
    expect(format_reset(evening + 29_999, morning)).toBe(auckland ? "Fri 09:00" : "20:00");
    expect(format_reset(evening + 30_000, morning)).toBe(auckland ? "Fri 09:01" : "20:01");
    expect(format_reset(evening, evening - 60_000)).toBe(auckland ? "09:00" : "20:00");
  });

  it("format_today counts today's turns only", () => {
    process.env.TZ = tz;
    const date = auckland ? "2026-01-02" : "2026-01-01";
    const stats = { date, turns: 1, ms: 61_000, input: 12_345, output: 678 };
    expect(format_today(stats, evening, false)).toEqual({
      text: "Today · 1 turn · 1m 1s", title: "1m 1s of Claude working today · 12.3K in · 678 out",
    });
    expect(format_today({ ...stats, turns: 3 }, evening, true)).toEqual({
      text: "Today · 3 turns · 1m 1s", title: "1m 1s of Claude working today",
    });
    expect(format_today({ ...stats, turns: 0 }, evening, false)).toBeNull();
    expect(format_today({ ...stats, date: "2025-12-31" }, evening, false)).toBeNull();
    expect(format_today(null, evening, false)).toBeNull();
  });
});
