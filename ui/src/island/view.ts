// Which collapsed view the island shows, and how big the island is.

import type { Activity, AskView, IslandConfig, Media, PrMap, PrStatus, Reminder, Session, Stats, Usage } from "../types";
import { has_usage, is_active, is_ended, is_failed, is_recent, measure_long_tool, type TodayLine } from "../shared/format";

export type ViewKind =
  | "needs" | "break" | "ci" | "long" | "error" | "runFailed" | "done" | "runDone"
  | "several" | "compacting" | "working" | "run" | "playing" | "hidden" | "idle";

export type IslandView =
  | { kind: "needs" | "ci" | "long" | "error" | "done" | "compacting" | "working"; s: Session; pr?: PrStatus }
  | { kind: "runFailed" | "runDone" | "run"; a: Activity }
  | { kind: "break"; r: Reminder }
  | { kind: "several"; count: number; oldest: number }
  | { kind: "playing"; m: Media }
  | { kind: "hidden" | "idle" };

export const view_sizes: Record<ViewKind, { w: number; h: number; r: number }> = {
  hidden: { w: 0, h: 0, r: 0 },
  idle: { w: 120, h: 28, r: 14 },
  playing: { w: 300, h: 36, r: 18 },
  break: { w: 360, h: 40, r: 20 },
  ci: { w: 340, h: 40, r: 20 },
  working: { w: 300, h: 36, r: 18 },
  long: { w: 340, h: 36, r: 18 },
  several: { w: 240, h: 36, r: 18 },
  compacting: { w: 280, h: 36, r: 18 },
  needs: { w: 400, h: 56, r: 24 },
  error: { w: 300, h: 36, r: 18 },
  done: { w: 320, h: 40, r: 20 },
  run: { w: 320, h: 36, r: 18 },
  runDone: { w: 360, h: 40, r: 20 },
  runFailed: { w: 360, h: 36, r: 18 },
};

export const PANEL_WIDTH = 464;
export const PANEL_RADIUS = 28;
export const PANEL_MAX_HEIGHT = 390;
export const MINI_COVER_WIDTH = 32;

const ALERT_MS = 4_000;
const ERROR_ALERT_MS = 1_500;
/** How long a finished session's row stays "done" before it reads idle. */
const DONE_ROW_MS = 60_000;
/** A working session with no tool and no event for longer than this is stale. */
const STALE_MS = 900_000;

export function choose_alert_view(
  sessions: Session[], runs: Activity[], now: number, config: IslandConfig,
  reminder: Reminder | null, prs: PrMap,
): IslandView | null {
  if (reminder && is_recent(reminder.atMs, now, ALERT_MS)) return { kind: "break", r: reminder };

  for (const s of sessions) {
    const pr = prs[s.id];
    if (pr && is_recent(pr.finishedAtMs, now, ALERT_MS)) return { kind: "ci", s, pr };
  }
  for (const s of sessions) {
    if (!is_active(s, now) || measure_long_tool(s, now, config) == null) continue;
    if (is_recent(s.toolStartedMs! + config.long_tool_minutes * 60_000, now, ALERT_MS)) return { kind: "long", s };
  }
  for (const s of sessions) {
    if (is_recent(s.errorAtMs, now, ERROR_ALERT_MS)) return { kind: "error", s };
  }
  for (const a of runs) {
    if (is_failed(a) && is_recent(a.endedMs, now, ALERT_MS)) return { kind: "runFailed", a };
  }

  let u: Session | null = null;
  for (const s of sessions) {
    if (is_recent(s.doneAtMs, now, ALERT_MS) && (u === null || s.doneAtMs! > u.doneAtMs!)) u = s;
  }
  const d = runs.find((a) => is_ended(a) && !is_failed(a) && is_recent(a.endedMs, now, ALERT_MS));
  if (u && (!d || u.doneAtMs! >= d.endedMs!)) return { kind: "done", s: u };
  if (d) return { kind: "runDone", a: d };
  return null;
}

export function choose_steady_view(
  sessions: Session[], runs: Activity[], now: number, config: IslandConfig, media: Media | null,
): IslandView {
  const busy = sessions.filter((s) => is_active(s, now));
  const running = runs.filter((a) => !is_ended(a));
  if (busy.length + running.length > 1) {
    let oldest = Infinity;
    for (const s of busy) oldest = Math.min(oldest, s.turnStartedMs ?? now);
    for (const a of running) oldest = Math.min(oldest, a.startedMs);
    return { kind: "several", count: busy.length + running.length, oldest };
  }
  if (busy.length === 1) return { kind: busy[0].compacting ? "compacting" : "working", s: busy[0] };
  if (running.length === 1) return { kind: "run", a: running[0] };
  if (media && media.playing) return { kind: "playing", m: media };
  if (sessions.length === 0 && runs.length === 0 && config.hide_when_idle) return { kind: "hidden" };
  return { kind: "idle" };
}

export function choose_view(
  sessions: Session[], runs: Activity[], now: number, config: IslandConfig, asks: AskView[],
  media: Media | null, reminder: Reminder | null, prs: PrMap,
): IslandView {
  const first = asks[0];
  const needs = (first && sessions.find((s) => s.id === first.sessionId)) || sessions.find((s) => s.needsYou);
  if (needs) return { kind: "needs", s: needs };
  if (now >= config.quiet_until) {
    const alert = choose_alert_view(sessions, runs, now, config, reminder, prs);
    if (alert) return alert;
  }
  return choose_steady_view(sessions, runs, now, config, media);
}

/**
 * The first moment after `now` at which something the island shows from the
 * clock can change: an alert starting or ending, a tool passing the long-tool
 * threshold, a session going stale, do-not-disturb ending, a usage limit
 * resetting, or the day turning (for today's line and the reset times); while
 * the panel shows its rows (`rows`), a finished row turning idle too. Only
 * the newest finished turn's alert counts: the pill shows that one, and the
 * older ones have ended by the time it does. Null when nothing waits on the
 * clock. The running clocks on screen are not among these: they tick by themselves.
 */
export function next_change(
  sessions: Session[], runs: Activity[], now: number, config: IslandConfig, reminder: Reminder | null,
  prs: PrMap, usage: Usage, stats: Stats | null, rows: boolean,
): number | null {
  let next = Infinity;
  const at = (t: number | null | undefined) => {
    if (t != null && t > now && t < next) next = t;
  };
  const after = (t: number | null | undefined, ms: number) => at(t == null ? null : t + ms);
  if (reminder) after(reminder.atMs, ALERT_MS);
  const threshold = config.long_tool_minutes * 60_000;
  let newestDone: number | null = null;
  for (const s of sessions) {
    after(prs[s.id]?.finishedAtMs, ALERT_MS);
    if (threshold > 0 && s.tool) {
      after(s.toolStartedMs, threshold);
      after(s.toolStartedMs, threshold + ALERT_MS);
    }
    after(s.errorAtMs, ERROR_ALERT_MS);
    if (s.doneAtMs != null && (newestDone === null || s.doneAtMs > newestDone)) newestDone = s.doneAtMs;
    if (rows) after(s.doneAtMs, DONE_ROW_MS);
    if (s.working && !s.tool && !s.needsYou) after(s.lastEventMs, STALE_MS + 1);
  }
  after(newestDone, ALERT_MS);
  for (const a of runs) after(a.endedMs, ALERT_MS);
  at(config.quiet_until);
  let limits = false;
  for (const limit of [usage.fiveHour, usage.sevenDay]) {
    if (!limit) continue;
    limits = true;
    const reset = limit.resetsAt != null ? Date.parse(limit.resetsAt) : NaN;
    if (!Number.isNaN(reset)) at(reset);
  }
  if (stats || limits) {
    const midnight = new Date(now);
    midnight.setHours(24, 0, 0, 0);
    at(midnight.getTime());
  }
  return next === Infinity ? null : next;
}

export interface IslandBox {
  w: number;
  h: number;
  r: number;
}

/** Privacy mode keeps a session's requests off the island: the panel says where to answer them. */
export function shows_privacy_note(sessions: Session[], asks: AskView[], privacy: boolean): boolean {
  return privacy && asks.length === 0 && sessions.some((s) => s.needsYou);
}

/** The privacy note's height in the panel: two lines of 16 px and its margins. */
export const PRIVACY_NOTE_HEIGHT = 36;

/** Height of the open panel: fixed parts counted up, capped so the island fits its window. */
export function panel_height(
  sessions: Session[], runs: Activity[], asks: AskView[], prs: PrMap, usage: Usage,
  today: TodayLine | null, media: Media | null, reminder: Reminder | null, now: number,
  privacy = false,
): number {
  let base: number;
  if (asks.length > 0) base = 388;
  else {
    const n = sessions.length + runs.length;
    if (n === 0) base = 150;
    else {
      let m = 0;
      for (const s of sessions) m += s.agents.length + s.tasks.length + (prs[s.id] ? 1 : 0);
      base = Math.min(382, 56 + 60 * n + 22 * m);
    }
  }
  let extras = 0;
  if (reminder) extras += 36;
  if (media && asks.length === 0) extras += 60;
  if (has_usage(usage, now) || today) extras += 28;
  if (shows_privacy_note(sessions, asks, privacy)) extras += PRIVACY_NOTE_HEIGHT;
  return Math.min(PANEL_MAX_HEIGHT, base + extras);
}

export function collapsed_box(kind: ViewKind, media: Media | null): IslandBox {
  const { w, h, r } = view_sizes[kind];
  return { w: w + (shows_mini_cover(kind, media) ? MINI_COVER_WIDTH : 0), h, r };
}

export function shows_mini_cover(kind: ViewKind, media: Media | null): boolean {
  return !!media && media.playing && kind !== "playing" && kind !== "hidden";
}

// ---- the needs view's two texts ----

function last_path_part(p: string): string {
  const parts = p.split(/[\\/]/);
  return parts[parts.length - 1];
}

export function summarize_ask(ask: AskView, privacy: boolean): string {
  const input = ask.input ?? {};
  const questions = Array.isArray(input.questions) ? input.questions : [];
  const q = questions.length > 0 ? questions[0]?.question : undefined;
  if (typeof q === "string" && !privacy) return q;
  let r = "";
  if ("command" in input) r = String(input.command ?? "").split(/\r?\n/)[0];
  else if (typeof input.file_path === "string") r = last_path_part(input.file_path);
  return privacy || !r ? ask.tool : `${ask.tool} · ${r}`;
}

// The answer keys as the backend's `keys` event names them: the payloads of the keys it holds
// now, and of the wanted ones another program holds.
export interface AnswerKeys { held: string[]; taken: string[] }
export const NO_ANSWER_KEYS: AnswerKeys = { held: [], taken: [] };

export function read_answer_keys(v: any): AnswerKeys {
  const list = (x: any) => (Array.isArray(x) ? x.filter((k) => typeof k === "string") : []);
  return v && typeof v === "object" ? { held: list(v.held), taken: list(v.taken) } : NO_ANSWER_KEYS;
}

// The hint names only keys held now, and says which the ask needs but another program holds.
// Its compact form keeps every key and drops the words: "⌃⌥Y · N" for "Ctrl+Alt+Y allow · N deny".
export function hint_hotkeys(ask: AskView, keys: AnswerKeys, compact = false): string | null {
  const mods = compact ? "⌃⌥" : "Ctrl+Alt+";
  // [payload, the key's name, what it does]
  let rows: [string, string, string][];
  if (ask.tool === "ExitPlanMode") rows = [["allow", "Y", "approve"]];
  else if (ask.tool === "AskUserQuestion") {
    const qs = ask.input?.questions;
    if (!Array.isArray(qs) || qs.length !== 1 || qs[0]?.multiSelect) return null;
    const n = Math.min(Array.isArray(qs[0]?.options) ? qs[0].options.length : 0, 9);
    if (n === 0) return null;
    rows = Array.from({ length: n }, (_, i) => [String(i + 1), String(i + 1), ""]);
    if (rows.every(([p]) => keys.held.includes(p))) return `${mods}1–${n}`;
  } else rows = [["allow", "Y", "allow"], ["deny", "N", "deny"]];
  const held = rows.filter(([p]) => keys.held.includes(p))
    .map(([, k, what]) => (what && !compact ? `${k} ${what}` : k));
  const taken = rows.filter(([p]) => keys.taken.includes(p)).map(([, k]) => k);
  const parts: string[] = [];
  if (held.length) parts.push(`${mods}${held.join(rows[0][2] ? " · " : ", ")}`);
  if (taken.length) parts.push(`${held.length ? "" : mods}${taken.join(", ")} taken`);
  return parts.length ? parts.join(" · ") : null;
}

/** The narrowest the needs view's name gets before the tag beside it is dropped, px. */
export const MIN_NAME_WIDTH = 64;

// Which form of the needs view's tag shares the line with the session's name (widths in px):
// the name keeps its width while the whole tag or, failing that, its compact form fits beside
// it; past that the name gives way down to MIN_NAME_WIDTH beside the compact tag, and only a
// line too narrow for both drops the tag.
export function fit_tag(line: number, name: number, gap: number, full: number, compact: number):
  "full" | "compact" | "none" {
  if (name + gap + full <= line) return "full";
  if (name + gap + compact <= line || line - gap - compact >= Math.min(name, MIN_NAME_WIDTH)) return "compact";
  return "none";
}
