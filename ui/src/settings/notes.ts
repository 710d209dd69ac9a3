// What the settings page derives from the state record: the notes under its
// rows, the minute lists of its selects, and new ping topics.

/** The settings the page may change, by set_setting's keys, with the kind of value each takes:
 *  the rows of the program's key table that the page may write (state/config.cpp: `kKeys`),
 *  which settings_keys.test.tsx holds this against. */
export interface Settings {
  hide_when_idle: boolean;
  hide_in_fullscreen: boolean;
  auto_update: boolean;
  start_with_windows: boolean;
  monitor: string;
  style: string;
  exclude_from_capture: boolean;
  privacy: boolean;
  sound_done: boolean;
  sound_needs: boolean;
  check_usage: boolean;
  show_media: boolean;
  break_minutes: number;
  long_tool_minutes: number;
  quiet_until: number;
  answer_keys: boolean;
  ping_url: string;
  ping_after_minutes: number;
  show_prs: boolean;
}
export type SettingKey = keyof Settings;
/** The settings that are on or off: each has its check box on the settings page. */
export type BooleanSettingKey = { [K in SettingKey]: Settings[K] extends boolean ? K : never }[SettingKey];

/** The state record as the settings page reads it: the settings and what the program says of
 *  itself. */
export interface UiState extends Settings {
  answer_keys_problem: string | null;
  ping_problem: string | null;
  version: string;
  update_ready: string | null;
  update_note: string | null;
  connected: boolean;
  problem: string | null;
  claude_settings: string | null;
}

const filled = (v: unknown): v is string => typeof v === "string" && v !== "";

/** The notes of a program that can't update itself (companions/updates.h writes them): a build
 *  without the release key, or a copy that isn't installed. Nobody is asked then. */
export const UPDATE_BLOCKERS = [
  "Updates aren't set up in this build",
  "This copy isn't installed, so it can't update itself",
];

/** The update controls would do nothing: the note says why. */
export function updates_unavailable(s: UiState): boolean {
  return !filled(s.update_ready) && UPDATE_BLOCKERS.includes(String(s.update_note));
}

export function update_note(s: UiState): string {
  if (filled(s.update_ready)) return `Version ${s.update_ready} is downloaded and ready to install`;
  if (s.update_note != null) return String(s.update_note);
  return s.auto_update ? "Checks a minute after starting, then every 6 hours" : "Checks only when you ask";
}

export function connection_note(s: UiState): string {
  if (s.problem != null) return String(s.problem);
  if (filled(s.claude_settings)) {
    return s.connected ? `Hooks in ${s.claude_settings}` : `Connect adds hooks to ${s.claude_settings}`;
  }
  return "Couldn't find Claude Code's settings folder";
}

// On X11 AltGr is its own modifier, so the Windows caveat does not apply; what
// does is that a grabbed key combination reaches no other program.
export function answer_keys_note(s: UiState): string {
  if (s.answer_keys && filled(s.answer_keys_problem)) return s.answer_keys_problem;
  return "Only while Claude is waiting. Off by default: while Claude waits, other programs don't get these keys.";
}

export function ping_heading_note(pingNote: string | null, s: UiState): string {
  if (pingNote != null) return pingNote;
  if (s.ping_problem != null) return String(s.ping_problem);
  return "An ntfy address: anyone who knows it can read the pings, so keep the topic long and random. Empty for off.";
}

export interface MinuteOption {
  value: number;
  text: string;
}

const LISTS = {
  long_tool_minutes: { candidates: [5, 10, 20, 30], never: true, text: (n: number) => `${n} minutes` },
  break_minutes: { candidates: [30, 45, 50, 60, 90, 120], never: true,
    text: (n: number) => `After ${n} minutes at the keyboard` },
  ping_after_minutes: { candidates: [1, 5, 10, 15, 30], never: false,
    text: (n: number) => (n === 1 ? "1 minute" : `${n} minutes`) },
};
export type MinuteKey = keyof typeof LISTS;

/** The choices of a minute select; a stored value that is not a default is offered too. */
export function minute_options(key: MinuteKey, current: unknown): MinuteOption[] {
  const list = LISTS[key];
  const values = [...list.candidates];
  if (typeof current === "number" && Number.isInteger(current) && current >= 0) values.push(current);
  const kept = [...new Set(values)].filter((n) => !(list.never && n === 0)).sort((a, b) => a - b);
  const options = kept.map((n) => ({ value: n, text: list.text(n) }));
  return list.never ? [{ value: 0, text: "Never" }, ...options] : options;
}

/** The public ntfy server. */
export const NTFY_SERVER = "https://ntfy.sh";

/** A new topic on the public server: 24 hex digits from the browser's cryptographic source. */
export function make_topic_url(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return `${NTFY_SERVER}/quellstow-${[...bytes].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
}
