// Shapes of the backend's command answers and event payloads, as the page
// reads them. The page never edits them: each one replaces its piece whole.

export interface Caption {
  name: string;
  detail: string;
}

export interface Agent {
  id: string;
  kind: string;
  description: string;
  startedMs: number;
  tool: Caption | null;
}

export interface Task {
  id: string;
  status: string;
  description: string;
  command: string;
}

export interface Tokens {
  input: number;
  output: number;
}

export interface Session {
  id: string;
  name: string;
  cwd: string;
  working: boolean;
  needsYou: boolean;
  compacting: boolean;
  tool: Caption | null;
  snippet: string;
  lastMessage: string;
  agents: Agent[];
  toolStartedMs: number | null;
  turnStartedMs: number | null;
  lastTurnMs: number | null;
  doneAtMs: number | null;
  error: Caption | null;
  errorAtMs: number | null;
  lastEventMs: number;
  tasks: Task[];
  tokens: Tokens | null;
}

export interface Activity {
  id: string;
  command: string;
  name: string;
  cwd: string;
  startedMs: number;
  endedMs: number | null;
  exitCode: number | null;
}

export interface AskView {
  nonce: string;
  sessionId: string;
  tool: string;
  input: any;
  suggestions: any[] | null;
}

export interface Stats {
  date: string;
  turns: number;
  ms: number;
  input: number;
  output: number;
}

export interface UsageLimit {
  used: number;
  resetsAt: string | null;
}

export interface Usage {
  plan: string | null;
  fiveHour: UsageLimit | null;
  sevenDay: UsageLimit | null;
}

export interface Media {
  title: string;
  artist: string;
  playing: boolean;
  cover: string | null;
  positionMs: number;
  durationMs: number;
  atMs: number;
}

export interface Reminder {
  sinceMs: number;
  atMs: number;
}

export interface PrStatus {
  branch: string;
  number: number;
  url: string;
  state: string;
  passed: number;
  failed: number;
  pending: number;
  finishedAtMs: number | null;
}

export type PrMap = Record<string, PrStatus>;

/** The six keys of the state record that the island reads. */
export interface IslandConfig {
  hide_when_idle: boolean;
  style: string;
  privacy: boolean;
  connected: boolean;
  long_tool_minutes: number;
  quiet_until: number;
}

export const DEFAULT_CONFIG: IslandConfig = {
  hide_when_idle: false,
  style: "notch",
  privacy: false,
  connected: true,
  long_tool_minutes: 10,
  quiet_until: 0,
};

export const EMPTY_USAGE: Usage = { plan: null, fiveHour: null, sevenDay: null };

/** What the panel hands the plan and question cards for typed answers. */
export interface Typing {
  draft: (key: string) => string;
  setDraft: (key: string, text: string) => void;
  onTyping: (on: boolean) => void;
}
