// Palette, status tests and text formatters shared by the island's pieces.
// Everything here is pure and cheap: it runs on every render, and clock texts run it at every tick.

import type { Activity, Caption, Media, Session, Stats, Tokens, Usage, UsageLimit } from "../types";

export const GREEN = "#c6ff00";
export const ORANGE = "#ff8a3d";
export const BLUE = "#8fb0d9";
export const GREY = "#6b7079";
export const RED = "#f0645a";
export const WHITE = "#fff";

export interface LongToolSettings {
  long_tool_minutes: number;
}

// ---- status tests ----

export function is_recent(t: number | null | undefined, now: number, window: number): boolean {
  return t != null && now - t < window;
}

export function is_stale(s: Session, now: number): boolean {
  return s.working && !s.tool && !s.needsYou && now - s.lastEventMs > 900_000;
}

export function is_active(s: Session, now: number): boolean {
  return (s.working || s.compacting) && !is_stale(s, now);
}

/** The running tool's elapsed time once it has passed the long-tool threshold, else null. */
export function measure_long_tool(s: Session, now: number, settings: LongToolSettings): number | null {
  const threshold = settings.long_tool_minutes * 60_000;
  if (threshold === 0 || !s.tool || s.toolStartedMs == null || s.needsYou || s.agents.length > 0) return null;
  const elapsed = now - s.toolStartedMs;
  return elapsed >= threshold ? elapsed : null;
}

export function is_ended(run: Activity): boolean {
  return run.endedMs != null;
}

export function is_failed(run: Activity): boolean {
  return is_ended(run) && run.exitCode !== 0;
}

// ---- formatters ----

const pad2 = (n: number) => String(n).padStart(2, "0");

export function format_clock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h}:${pad2(m)}:${pad2(s % 60)}`;
  return `${Math.floor(s / 60)}:${pad2(s % 60)}`;
}

export function format_duration(ms: number): string {
  const s = Math.floor(ms / 1000 + 0.5);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

export function format_ago(ms: number): string {
  const m = Math.floor(ms / 60_000);
  if (m < 1) return "just now";
  if (m < 60) return `${m}m ago`;
  return `${Math.floor(m / 60)}h ago`;
}

export function format_stretch(ms: number): string {
  const m = Math.floor(ms / 60_000);
  const h = Math.floor(m / 60);
  if (h === 0) return `${m}m`;
  if (m % 60 === 0) return `${h}h`;
  return `${h}h ${m % 60}m`;
}

const COMPACT = new Intl.NumberFormat("en", { notation: "compact", maximumFractionDigits: 1 });

export function format_count(n: number): string {
  return COMPACT.format(n);
}

export function format_tokens(t: Tokens | null | undefined, privacy: boolean): string {
  if (!t || privacy) return "";
  return `${format_count(t.input)} in · ${format_count(t.output)} out`;
}

export function format_local_date(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export interface TodayLine {
  text: string;
  title: string;
}

export function format_today(stats: Stats | null | undefined, now: number, privacy: boolean): TodayLine | null {
  if (!stats || stats.turns === 0 || stats.date !== format_local_date(now)) return null;
  const turns = `${stats.turns} turn${stats.turns === 1 ? "" : "s"}`;
  const took = format_duration(stats.ms);
  let title = `${took} of Claude working today`;
  if (!privacy) title += ` · ${format_count(stats.input)} in · ${format_count(stats.output)} out`;
  return { text: `Today · ${turns} · ${took}`, title };
}

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

export function format_reset(reset: number, now: number): string {
  const at = new Date(Math.round(reset / 60_000) * 60_000);
  const hm = `${pad2(at.getHours())}:${pad2(at.getMinutes())}`;
  return format_local_date(at.getTime()) === format_local_date(now) ? hm : `${DAYS[at.getDay()]} ${hm}`;
}

export interface LimitMeterInfo {
  key: "fiveHour" | "sevenDay";
  label: string;
  used: number;
  color: string;
  title: string;
}

const LIMITS: { key: "fiveHour" | "sevenDay"; label: string; name: string }[] = [
  { key: "fiveHour", label: "5h", name: "5-hour limit" },
  { key: "sevenDay", label: "7d", name: "Weekly limit" },
];

export function list_limits(usage: Usage, now: number): LimitMeterInfo[] {
  const out: LimitMeterInfo[] = [];
  for (const { key, label, name } of LIMITS) {
    const limit: UsageLimit | null | undefined = usage[key];
    if (!limit) continue;
    const reset = limit.resetsAt != null ? Date.parse(limit.resetsAt) : NaN;
    if (!Number.isNaN(reset) && reset <= now) continue;
    const used = Math.round(limit.used);
    out.push({
      key,
      label,
      used,
      color: used >= 80 ? ORANGE : GREEN,
      title: Number.isNaN(reset) ? name : `${name} · resets ${format_reset(reset, now)}`,
    });
  }
  return out;
}

export function has_usage(usage: Usage, now: number): boolean {
  return !!usage.plan || list_limits(usage, now).length > 0;
}

export function format_tool(c: Caption | null | undefined, privacy: boolean): string {
  if (!c) return "";
  if (privacy || !c.detail) return c.name;
  return `${c.name} · ${c.detail}`;
}

export function mask_command(text: string, privacy: boolean): string {
  if (!privacy) return text;
  const i = text.indexOf(" ");
  return i < 0 ? text : text.slice(0, i);
}

export function mask_media(m: Media, privacy: boolean): { title: string; artist: string } {
  if (privacy) return { title: m.playing ? "Playing" : "Paused", artist: "" };
  return { title: m.title, artist: m.artist };
}

export function measure_progress(m: Media, now: number): { fraction: number; text: string } | null {
  if (!m.durationMs) return null;
  const position = Math.min(m.durationMs, m.positionMs + (m.playing ? Math.max(0, now - m.atMs) : 0));
  return { fraction: position / m.durationMs, text: `${format_clock(position)} / ${format_clock(m.durationMs)}` };
}
