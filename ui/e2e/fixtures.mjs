// Payloads for the page tests, shaped like the backend's, with times around `now`.

export function session(now, over = {}) {
  return {
    id: "s1", name: "shop", cwd: "/home/ana/src/shop", working: false, needsYou: false, compacting: false,
    tool: null, snippet: "add a basket page", lastMessage: "The basket page is in place.", agents: [],
    toolStartedMs: null, turnStartedMs: null, lastTurnMs: null, doneAtMs: null, error: null, errorAtMs: null,
    lastEventMs: now - 60_000, tasks: [], tokens: null, ...over,
  };
}

export function run(now, over = {}) {
  return {
    id: "r1", command: "npm run build", name: "shop", cwd: "/home/ana/src/shop", startedMs: now - 30_000,
    endedMs: null, exitCode: null, ...over,
  };
}

const COVER =
  "data:image/svg+xml;base64," +
  Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#7a4cff"/></svg>').toString("base64");

export function media(now, over = {}) {
  return {
    title: "Svefn-g-englar", artist: "Sigur Rós", playing: true, cover: COVER, positionMs: 60_000,
    durationMs: 600_000, atMs: now, ...over,
  };
}

export const BASH_ASK = {
  nonce: "0123456789abcdef0123456789abcdef", sessionId: "s1", tool: "Bash",
  input: { command: "touch made-by-bash.txt", description: "Create a file" }, suggestions: [],
};

const working = (now) => session(now, {
  working: true, tool: { name: "Bash", detail: "npm test" }, toolStartedMs: now - 5_000, turnStartedMs: now - 65_000,
  lastEventMs: now - 1_000,
});

/** One scenario per collapsed view kind: the pieces to send, and the kind expected. */
export function view_scenarios(now) {
  return {
    idle: {},
    hidden: { state: { hide_when_idle: true } },
    working: { sessions: [working(now)] },
    long: { sessions: [session(now, { working: true, tool: { name: "Bash", detail: "cargo build" },
      toolStartedMs: now - 600_500, turnStartedMs: now - 700_000, lastEventMs: now - 1_000 })] },
    several: { sessions: [working(now)], activities: [run(now)] },
    compacting: { sessions: [session(now, { compacting: true, lastEventMs: now - 1_000 })] },
    run: { activities: [run(now)] },
    runDone: { activities: [run(now, { endedMs: now - 500, exitCode: 0 })] },
    runFailed: { activities: [run(now, { endedMs: now - 500, exitCode: 2 })] },
    done: { sessions: [session(now, { doneAtMs: now - 500, lastTurnMs: 42_000 })] },
    error: { sessions: [session(now, { error: { name: "API error", detail: "overloaded" }, errorAtMs: now - 200 })] },
    ci: { sessions: [session(now)], prs: { s1: { branch: "basket", number: 42, url: "https://example.com/pr/42",
      state: "OPEN", passed: 3, failed: 1, pending: 0, finishedAtMs: now - 500 } } },
    break: { reminder: { sinceMs: now - 95 * 60_000, atMs: now - 500 } },
    playing: { media: media(now) },
    needs: { sessions: [session(now, { needsYou: true, tool: { name: "Bash", detail: "touch made-by-bash.txt" },
      turnStartedMs: now - 20_000 })], asks: [BASH_ASK] },
  };
}

/** A busy panel: three sessions with 2 agents, 1 task and a pull request between them. */
export function panel_scenario(now) {
  return {
    sessions: [
      session(now, { id: "a", name: "shop", working: true, turnStartedMs: now - 90_000, lastEventMs: now - 2_000,
        tool: { name: "Edit", detail: "src/basket.tsx" }, toolStartedMs: now - 3_000,
        agents: [
          { id: "ag1", kind: "Explore", description: "Find the basket code", startedMs: now - 40_000, tool: { name: "Grep", detail: "basket" } },
          { id: "ag2", kind: "general-purpose", description: "", startedMs: now - 10_000, tool: null },
        ],
        tokens: { input: 12_345, output: 2_100 } }),
      session(now, { id: "b", name: "blog", needsYou: true, tool: { name: "Bash", detail: "rm -rf dist" },
        turnStartedMs: now - 30_000, lastEventMs: now - 600_000,
        tasks: [{ id: "t1", status: "running", description: "dev server", command: "npm run dev" }] }),
      session(now, { id: "c", name: "infra", doneAtMs: now - 20_000, lastTurnMs: 125_000, lastEventMs: now - 20_000 }),
    ],
    prs: { a: { branch: "basket", number: 42, url: "https://example.com/pr/42", state: "OPEN", passed: 2, failed: 0,
      pending: 1, finishedAtMs: null } },
    windows: ["a"],
  };
}
