// Small payload builders for the tests, with times around `now`.

import type { Activity, AskView, Media, PrStatus, Session } from "../types";

export const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);

export function session(over: Partial<Session> = {}): Session {
  return {
    id: "s1", name: "shop", cwd: "/home/ana/src/shop", working: false, needsYou: false, compacting: false,
    tool: null, snippet: "", lastMessage: "", agents: [], toolStartedMs: null, turnStartedMs: null,
    lastTurnMs: null, doneAtMs: null, error: null, errorAtMs: null, lastEventMs: NOW - 60_000, tasks: [],
    tokens: null, ...over,
  };
}

export function run(over: Partial<Activity> = {}): Activity {
  return {
    id: "r1", command: "npm run build", name: "shop", cwd: "/home/ana/src/shop", startedMs: NOW - 30_000,
    endedMs: null, exitCode: null, ...over,
  };
}

export function media(over: Partial<Media> = {}): Media {
  return {
    title: "Song", artist: "Band", playing: true, cover: "data:image/png;base64,AAAA", positionMs: 60_000,
    durationMs: 180_000, atMs: NOW, ...over,
  };
}

export function pr(over: Partial<PrStatus> = {}): PrStatus {
  return {
    branch: "basket", number: 42, url: "https://example.com/pr/42", state: "OPEN", passed: 3, failed: 0,
    pending: 0, finishedAtMs: null, ...over,
  };
}

export function ask(over: Partial<AskView> = {}): AskView {
  return {
    nonce: "a".repeat(32), sessionId: "s1", tool: "Bash", input: { command: "touch x.txt" }, suggestions: [],
    ...over,
  };
}
