// What each row of the open panel says about a session, its sub-items and a run.

import type { Activity, Agent, IslandConfig, PrStatus, Session, Task } from "../types";
import {
  BLUE, GREEN, GREY, ORANGE, RED, WHITE, format_ago, format_clock, format_duration, format_tool, is_active,
  is_failed, is_recent, is_stale, mask_command, measure_long_tool,
} from "../shared/format";

export interface SessionStatus {
  rank: number;
  dot: string;
  detail: string;
  meta: string;
  long: boolean;
}

export interface SubRowItem {
  id: string;
  title: string;
  dot: string;
  text: string;
  meta: string;
  url?: string;
}

export function describe_session(s: Session, now: number, privacy: boolean, config: IslandConfig): SessionStatus {
  const since_turn = format_clock(now - (s.turnStartedMs ?? now));
  if (s.needsYou) {
    const tool = format_tool(s.tool, privacy);
    return { rank: 0, dot: ORANGE, detail: tool ? `Needs approval · ${tool}` : "Needs approval", meta: since_turn, long: false };
  }
  if (is_active(s, now)) {
    const detail = s.compacting ? "Compacting context" : format_tool(s.tool, privacy) || "Thinking…";
    const e = measure_long_tool(s, now, config);
    if (e == null) return { rank: 1, dot: s.compacting ? BLUE : GREEN, detail, meta: since_turn, long: false };
    return { rank: 1, dot: GREEN, detail, meta: `running ${format_clock(e)}`, long: true };
  }
  if (is_stale(s, now)) {
    return { rank: 3, dot: GREY, detail: "Nothing heard for a while", meta: format_ago(now - s.lastEventMs), long: false };
  }
  if (turn_failed(s)) {
    // Stays until the next prompt: the collapsed island's alert lasts only a moment.
    const why = privacy ? "" : s.error?.detail ?? "";
    return {
      rank: 2, dot: RED, detail: why ? `Turn failed · ${why}` : "Turn failed",
      meta: `failed ${format_ago(now - (s.errorAtMs ?? now))}`, long: false,
    };
  }
  if (is_recent(s.doneAtMs, now, 60_000)) {
    return {
      rank: 2, dot: WHITE, detail: (privacy ? "" : s.lastMessage) || "Done",
      meta: `done in ${format_duration(s.lastTurnMs ?? 0)}`, long: false,
    };
  }
  return {
    rank: 3, dot: GREY,
    detail: (privacy ? "" : s.lastMessage || s.snippet) || "Waiting for a prompt",
    meta: `idle ${format_ago(now - s.lastEventMs)}`, long: false,
  };
}

/** The session's last turn ended in a failure (StopFailure) and no prompt came since. */
export function turn_failed(s: Session): boolean {
  return !s.working && s.error?.name === "Turn failed" && s.errorAtMs != null && s.errorAtMs >= (s.turnStartedMs ?? 0);
}

export function describe_agent(a: Agent, now: number, privacy: boolean): SubRowItem {
  const who = privacy ? a.kind : a.description || a.kind;
  const tool = format_tool(a.tool, privacy);
  return {
    id: a.id, title: a.description, dot: GREEN,
    text: tool ? `${who} · ${tool}` : who,
    meta: format_clock(now - a.startedMs),
  };
}

export function describe_task(t: Task, privacy: boolean): SubRowItem {
  const dot = t.status === "failed" ? RED : t.status === "running" ? GREEN : GREY;
  return { id: t.id, title: t.description, dot, text: mask_command(t.command || t.description, privacy), meta: t.status };
}

export function pr_status_text(pr: PrStatus): string {
  const total = pr.passed + pr.failed + pr.pending;
  if (pr.state === "MERGED") return "merged";
  if (pr.state === "CLOSED") return "closed";
  if (total === 0) return "no checks";
  if (pr.pending > 0) return `checks ${total - pr.pending}/${total}`;
  if (pr.failed > 0) return pr.failed === 1 ? "1 check failed" : `${pr.failed} checks failed`;
  return "checks passed";
}

export function describe_pr(pr: PrStatus, privacy: boolean): { dot: string; text: string } {
  const total = pr.passed + pr.failed + pr.pending;
  const dot = pr.state !== "OPEN" || total === 0 || pr.pending > 0 ? GREY : pr.failed > 0 ? RED : GREEN;
  const parts = [privacy ? "" : pr.branch, `#${pr.number}`, pr_status_text(pr)].filter((p) => p);
  return { dot, text: parts.join(" · ") };
}

export function list_sub_rows(s: Session, now: number, privacy: boolean, pr: PrStatus | null | undefined): SubRowItem[] {
  const rows = s.agents.map((a) => describe_agent(a, now, privacy));
  for (const t of s.tasks) rows.push(describe_task(t, privacy));
  if (pr) {
    const { dot, text } = describe_pr(pr, privacy);
    rows.push({ id: `pr-${pr.number}`, title: pr.url, url: pr.url, dot, text, meta: "" });
  }
  return rows;
}

export function describe_run(a: Activity, now: number): { dot: string; detail: string; meta: string } {
  if (a.endedMs == null) return { dot: GREEN, detail: `${a.name} · running`, meta: format_clock(now - a.startedMs) };
  const d = format_duration(a.endedMs - a.startedMs);
  if (is_failed(a)) return { dot: RED, detail: `${a.name} · failed, exit ${a.exitCode}`, meta: d };
  return { dot: WHITE, detail: `${a.name} · done`, meta: `done in ${d}` };
}

/** Session rows in panel order: by rank, then newest event first. */
export function order_sessions(sessions: Session[], now: number, privacy: boolean, config: IslandConfig) {
  return sessions
    .map((s) => ({ s, status: describe_session(s, now, privacy, config) }))
    .sort((x, y) => x.status.rank - y.status.rank || y.s.lastEventMs - x.s.lastEventMs);
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}
