// @vitest-environment node
import { describe, expect, it } from "vitest";
import { DEFAULT_CONFIG } from "../types";
import { BLUE, GREEN, GREY, ORANGE, RED, WHITE } from "../shared/format";
import { describe_pr, describe_run, describe_session, list_sub_rows, order_sessions } from "./describe";
import { NOW, pr, run, session } from "../test/payloads";

const bash = { name: "Bash", detail: "npm test" };

describe("describe_session", () => {
  // [name, session, privacy, rank, dot, detail, meta]
  const cases: [string, any, boolean, number, string, string, string][] = [
    ["needs you", session({ needsYou: true, tool: bash, turnStartedMs: NOW - 65_000 }), false, 0, ORANGE,
      "Needs approval · Bash · npm test", "1:05"],
    ["needs you, privacy", session({ needsYou: true, tool: bash }), true, 0, ORANGE, "Needs approval · Bash", "0:00"],
    ["thinking", session({ working: true, turnStartedMs: NOW - 3_000, lastEventMs: NOW }), false, 1, GREEN, "Thinking…", "0:03"],
    ["compacting", session({ compacting: true, lastEventMs: NOW }), false, 1, BLUE, "Compacting context", "0:00"],
    ["a long tool", session({ working: true, tool: bash, toolStartedMs: NOW - 700_000, lastEventMs: NOW }), false, 1,
      GREEN, "Bash · npm test", "running 11:40"],
    ["stale", session({ working: true, lastEventMs: NOW - 960_000, lastMessage: "hi" }), false, 3, GREY,
      "Nothing heard for a while", "16m ago"],
    ["done 59 s ago", session({ doneAtMs: NOW - 59_000, lastTurnMs: 5_000, lastMessage: "All set." }), false, 2, WHITE,
      "All set.", "done in 5s"],
    ["done 59 s ago, privacy", session({ doneAtMs: NOW - 59_000, lastMessage: "All set." }), true, 2, WHITE, "Done",
      "done in 0s"],
    ["done 60 s ago", session({ doneAtMs: NOW - 60_000, lastEventMs: NOW - 60_000, lastMessage: "All set." }), false,
      3, GREY, "All set.", "idle 1m ago"],
    ["idle with a prompt", session({ snippet: "fix the tests" }), false, 3, GREY, "fix the tests", "idle 1m ago"],
    ["turn failed", session({ turnStartedMs: NOW - 90_000, errorAtMs: NOW - 61_000,
      error: { name: "Turn failed", detail: "API Error: 400 bad request" } }), false, 2, RED,
      "Turn failed · API Error: 400 bad request", "failed 1m ago"],
    ["turn failed, privacy", session({ turnStartedMs: NOW - 90_000, errorAtMs: NOW - 61_000,
      error: { name: "Turn failed", detail: "API Error: 400" } }), true, 2, RED, "Turn failed", "failed 1m ago"],
    ["failed before the last prompt", session({ turnStartedMs: NOW - 30_000, errorAtMs: NOW - 61_000, snippet: "again",
      error: { name: "Turn failed", detail: "x" } }), false, 3, GREY, "again", "idle 1m ago"],
    ["a tool failed", session({ turnStartedMs: NOW - 90_000, errorAtMs: NOW - 61_000, snippet: "again",
      error: { name: "Bash failed", detail: "x" } }), false, 3, GREY, "again", "idle 1m ago"],
    ["idle, privacy", session({ snippet: "fix the tests" }), true, 3, GREY, "Waiting for a prompt", "idle 1m ago"],
  ];
  it.each(cases)("%s", (_, s, privacy, rank, dot, detail, meta) => {
    expect(describe_session(s, NOW, privacy, DEFAULT_CONFIG)).toMatchObject({ rank, dot, detail, meta });
  });

  it("orders needs first, then by newest event", () => {
    const rows = order_sessions([
      session({ id: "idle", lastEventMs: NOW - 60_000 }),
      session({ id: "needs", needsYou: true, lastEventMs: NOW - 600_000 }),
      session({ id: "idle2", lastEventMs: NOW - 1_000 }),
    ], NOW, false, DEFAULT_CONFIG);
    expect(rows.map((r) => r.s.id)).toEqual(["needs", "idle2", "idle"]);
  });
});

describe("sub-rows", () => {
  const s = session({
    agents: [
      { id: "a1", kind: "Explore", description: "Find the code", startedMs: NOW - 10_000, tool: { name: "Grep", detail: "x" } },
      { id: "a2", kind: "Plan", description: "", startedMs: NOW, tool: null },
    ],
    tasks: [
      { id: "t1", status: "failed", description: "tests", command: "npm test -- --watch" },
      { id: "t2", status: "completed", description: "dev server", command: "" },
    ],
  });
  it("lists agents, tasks and the pull request, masked under privacy", () => {
    const open = list_sub_rows(s, NOW, false, pr({ pending: 1 }));
    expect(open.map((r) => [r.text, r.dot, r.meta])).toEqual([
      ["Find the code · Grep · x", GREEN, "0:10"],
      ["Plan", GREEN, "0:00"],
      ["npm test -- --watch", RED, "failed"],
      ["dev server", GREY, "completed"],
      ["basket · #42 · checks 3/4", GREY, ""],
    ]);
    expect(open[4]).toMatchObject({ id: "pr-42", url: "https://example.com/pr/42" });
    const hidden = list_sub_rows(s, NOW, true, pr());
    expect(hidden.map((r) => r.text)).toEqual(["Explore · Grep", "Plan", "npm", "dev", "#42 · checks passed"]);
  });

  it.each([
    [pr({ passed: 2, pending: 1 }), GREY, "basket · #42 · checks 2/3"],
    [pr({ state: "MERGED" }), GREY, "basket · #42 · merged"],
    [pr({ state: "CLOSED", failed: 2 }), GREY, "basket · #42 · closed"],
    [pr({ passed: 0 }), GREY, "basket · #42 · no checks"],
    [pr({ failed: 1 }), RED, "basket · #42 · 1 check failed"],
    [pr({ failed: 2 }), RED, "basket · #42 · 2 checks failed"],
    [pr({ branch: "" }), GREEN, "#42 · checks passed"],
  ])("describe_pr %#", (p, dot, text) => {
    expect(describe_pr(p, false)).toEqual({ dot, text });
  });
});

describe("describe_run", () => {
  it.each([
    [run(), GREEN, "shop · running", "0:30"],
    [run({ endedMs: NOW - 5_000, exitCode: 0 }), WHITE, "shop · done", "done in 25s"],
    [run({ endedMs: NOW - 5_000, exitCode: 2 }), RED, "shop · failed, exit 2", "25s"],
  ])("%#", (r, dot, detail, meta) => {
    expect(describe_run(r, NOW)).toEqual({ dot, detail, meta });
  });
});
