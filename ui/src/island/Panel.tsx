// The open island: header, ask slot, session and run rows, media, footer.

import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import type { Activity, AskView, IslandConfig, Media, PrMap, PrStatus, Reminder, Session, Typing, Usage } from "../types";
import { invoke } from "../bridge";
import { GREEN, GREY, format_tokens, has_usage, mask_command, type TodayLine } from "../shared/format";
import { FolderButton, WaveIcon } from "../shared/icons";
import { Ticking } from "../shared/clock";
import { AskCard } from "../asks/AskCard";
import {
  describe_agent, describe_run, describe_session, list_sub_rows, order_sessions, plural, type SubRowItem,
} from "./describe";
import { BreakLine, EmptyState, MediaRow, PanelFooter } from "./extras";
import { shows_privacy_note } from "./view";

export interface PanelProps {
  sessions: Session[];
  runs: Activity[];
  asks: AskView[];
  usage: Usage;
  today: TodayLine | null;
  media: Media | null;
  reminder: Reminder | null;
  prs: PrMap;
  windows: string[];
  now: number;
  config: IslandConfig;
  typing: Typing;
}

/** Hours and minutes of a local time, as the browser's time string writes them. */
function local_hhmm(ms: number): string {
  return new Date(ms).toTimeString().slice(0, 5);
}

function MoonGlyph() {
  return (
    <svg width={12} height={12} viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
      <path d="M20 14.5A8.5 8.5 0 0 1 9.5 4a8.5 8.5 0 1 0 10.5 10.5z" />
    </svg>
  );
}

export function PanelHeader({ sessions, runs, needs, working, now, quietUntil }: {
  sessions: number; runs: number; needs: number; working: number; now: number; quietUntil: number;
}) {
  const counts = [sessions ? plural(sessions, "session", "sessions") : "", runs ? plural(runs, "run", "runs") : ""]
    .filter((t) => t).join(" · ");
  const right = [needs ? `${needs} needs you` : "", working ? `${working} working` : ""].filter((t) => t).join(" · ");
  return (
    <div className="panel-head">
      <WaveIcon color={working > 0 ? GREEN : GREY} pulse={working > 0} size={16} />
      <span className="strong white">{counts}</span>
      {now < quietUntil && (
        <span className="quiet" title="Do not disturb: only what needs you gets through">
          <MoonGlyph />
          until {local_hhmm(quietUntil)}
        </span>
      )}
      <span className="right">{right}</span>
    </div>
  );
}

function CopyGlyph({ done }: { done: boolean }) {
  if (done) {
    return (
      <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke={GREEN} strokeWidth={2.2}
        strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
        <path d="M5 12.5l4.5 4.5L19 7.5" />
      </svg>
    );
  }
  return (
    <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
      strokeLinejoin="round" aria-hidden="true">
      <rect x="8.5" y="8.5" width="11.5" height="11.5" rx="2.5" />
      <path d="M15.5 5.5V5A2 2 0 0 0 13.5 3H6a2 2 0 0 0-2 2v7.5a2 2 0 0 0 2 2h.5" />
    </svg>
  );
}

function SubRow({ item, meta, privacy, sessionId }: {
  item: SubRowItem; meta: ReactNode; privacy: boolean; sessionId: string;
}) {
  const title = privacy ? undefined : item.title || undefined;
  const inner = (
    <>
      <span className="sub-dot" style={{ background: item.dot }} />
      <span className="task-name mono">{item.text}</span>
      <span className="row-meta">{meta}</span>
    </>
  );
  if (item.url !== undefined) {
    return (
      <div className="task link" role="link" tabIndex={0} title={title}
        onClick={() => { invoke("open_pr", { id: sessionId }).catch(() => {}); }}
        onKeyDown={(e) => { if (e.key === "Enter") invoke("open_pr", { id: sessionId }).catch(() => {}); }}>
        {inner}
      </div>
    );
  }
  return <div className="task" title={title}>{inner}</div>;
}

/** A session's row and its sub-rows. It renders again only when what it shows changes: its
 * session, its status, its buttons' state; its times tick by themselves. */
const SessionRows = memo(function SessionRows({ s, rank, dot, detail, long, config, pr, jump, copied, onJump, onCopy }: {
  s: Session; rank: number; dot: string; detail: string; long: boolean; config: IslandConfig;
  pr: PrStatus | undefined; jump: boolean; copied: boolean; onJump: (id: string) => void; onCopy: (id: string) => void;
}) {
  const privacy = config.privacy;
  const tokens = format_tokens(s.tokens, privacy);
  return (
    <div className="session">
      <div className={rank === 0 ? "row needs" : "row"} data-session={s.id}>
        <span className="dot" style={{ background: dot }} />
        <div className="row-text">
          {jump ? (
            <div className="row-name jump" role="button" tabIndex={0} title="Bring its window forward"
              onClick={() => onJump(s.id)}
              onKeyDown={(e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); onJump(s.id); } }}>
              {s.name}
            </div>
          ) : (
            <div className="row-name">{s.name}</div>
          )}
          <div className="row-detail">{detail}</div>
        </div>
        <div className={long ? "row-meta orange" : "row-meta"}>
          <span><Ticking now={Date.now()} text={(t) => describe_session(s, t, privacy, config).meta} /></span>
          {tokens && <span className="row-tokens">{tokens}</span>}
        </div>
        <FolderButton name={s.name} cwd={s.cwd} />
        <button type="button" className="icon-btn" aria-label={`Copy the command to resume ${s.name}`}
          title="Copy claude --resume" onClick={() => onCopy(s.id)}>
          <CopyGlyph done={copied} />
        </button>
      </div>
      {list_sub_rows(s, Date.now(), privacy, pr).map((item, i) => (
        <SubRow key={item.id} item={item} privacy={privacy} sessionId={s.id}
          meta={i < s.agents.length
            ? <Ticking now={Date.now()} text={(t) => describe_agent(s.agents[i], t, privacy).meta} />
            : item.meta} />
      ))}
    </div>
  );
});

function RunRow({ a, now, privacy }: { a: Activity; now: number; privacy: boolean }) {
  const d = describe_run(a, now);
  return (
    <div className="row" data-run={a.id}>
      <span className="dot" style={{ background: d.dot }} />
      <div className="row-text">
        <div className="row-name mono">{mask_command(a.command, privacy)}</div>
        <div className="row-detail">{d.detail}</div>
      </div>
      <div className="row-meta">
        <span>{a.endedMs == null ? <Ticking now={now} text={(t) => describe_run(a, t).meta} /> : d.meta}</span>
      </div>
      <FolderButton name={a.name} cwd={a.cwd} />
    </div>
  );
}

/** A value that clears itself after `ms`, unless something newer replaced it first. */
function useFleeting<T>(ms: number): [T | null, (v: T) => void] {
  const [value, setValue] = useState<T | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const set = useCallback((v: T) => {
    clearTimeout(timer.current);
    setValue(v);
    timer.current = setTimeout(() => setValue((cur) => (cur === v ? null : cur)), ms);
  }, [ms]);
  return [value, set];
}

/** Marks a scrolling list whose rows go on past its top or bottom edge, where it fades out. */
function useCutEdges(ref: RefObject<HTMLDivElement | null>) {
  const mark = () => {
    const el = ref.current;
    if (!el) return;
    el.toggleAttribute("data-more-above", el.scrollTop > 0);
    el.toggleAttribute("data-more-below", el.scrollTop + el.clientHeight < el.scrollHeight - 1);
  };
  useLayoutEffect(mark);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(mark) : null;
    observer?.observe(el);
    el.addEventListener("scroll", mark, { passive: true });
    return () => {
      observer?.disconnect();
      el.removeEventListener("scroll", mark);
    };
  }, []);
}

export function Panel(p: PanelProps) {
  const privacy = p.config.privacy;
  const [copied, setCopied] = useFleeting<string>(1_500);
  const [focusError, setFocusError] = useFleeting<{ id: string; text: string }>(4_000);
  const rowsRef = useRef<HTMLDivElement>(null);
  useCutEdges(rowsRef);
  const focus = useCallback((id: string) => {
    invoke("focus_session", { id }).catch((e) => setFocusError({ id, text: String(e) }));
  }, [setFocusError]);
  const copy = useCallback((id: string) => {
    invoke("copy_text", { text: `claude --resume ${id}` }).then(() => setCopied(id), () => {});
  }, [setCopied]);

  const footer_shown = has_usage(p.usage, p.now) || !!p.today;
  const footer = footer_shown ? <PanelFooter usage={p.usage} today={p.today} now={p.now} /> : null;
  const breakLine = p.reminder ? <BreakLine r={p.reminder} now={p.now} /> : null;
  const media = p.media ? <MediaRow m={p.media} privacy={privacy} now={p.now} /> : null;

  if (p.sessions.length === 0 && p.runs.length === 0) {
    return (
      <div className="content panel">
        {breakLine}
        <EmptyState connected={p.config.connected} />
        {media}
        {footer}
      </div>
    );
  }

  const rows = order_sessions(p.sessions, p.now, privacy, p.config);
  const needs = rows.filter((r) => r.status.rank === 0).length;
  const working = rows.filter((r) => r.status.rank === 1).length + p.runs.filter((a) => a.endedMs == null).length;
  const first = p.asks[0];
  const askName = first ? p.sessions.find((s) => s.id === first.sessionId)?.name ?? "Claude" : "";

  return (
    <div className="content panel">
      <PanelHeader sessions={p.sessions.length} runs={p.runs.length} needs={needs} working={working}
        now={p.now} quietUntil={p.config.quiet_until} />
      {breakLine}
      {first && <AskCard key={first.nonce} ask={first} name={askName} typing={p.typing} privacy={privacy} />}
      {p.asks.length > 1 && <div className="ask-more">{p.asks.length - 1} more waiting</div>}
      {shows_privacy_note(p.sessions, p.asks, privacy) && (
        <div className="ask-more privacy-note">Privacy mode keeps requests off the island: answer them in the terminal.</div>
      )}
      <div className="rows" ref={rowsRef}>
        {rows.map(({ s, status }) => (
          <SessionRows key={s.id} s={s} rank={status.rank} dot={status.dot} long={status.long} config={p.config}
            detail={focusError && focusError.id === s.id ? focusError.text : status.detail} pr={p.prs[s.id]}
            jump={p.windows.includes(s.id)} copied={copied === s.id} onJump={focus} onCopy={copy} />
        ))}
        {p.runs.map((a) => <RunRow key={a.id} a={a} now={p.now} privacy={privacy} />)}
      </div>
      {media}
      {footer}
    </div>
  );
}
