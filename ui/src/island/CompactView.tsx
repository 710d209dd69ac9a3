// The collapsed island's one line (two for the needs view).

import { useLayoutEffect, useRef, useState } from "react";
import type { AskView, IslandConfig, Media, Session } from "../types";
import {
  BLUE, GREEN, GREY, ORANGE, format_clock, format_duration, format_stretch, format_tool, mask_command,
  mask_media, measure_long_tool,
} from "../shared/format";
import { Cover, CupIcon, DoneIcon, FailIcon, SlowPulse, WaveIcon } from "../shared/icons";
import { Ticking } from "../shared/clock";
import { fit_tag, hint_hotkeys, summarize_ask, type AnswerKeys, type IslandView } from "./view";

export interface CompactProps {
  view: IslandView;
  now: number;
  config: IslandConfig;
  ask: AskView | null;
  keys: AnswerKeys;
}

function Busy({ s, now, config, long }: { s: Session; now: number; config: IslandConfig; long: boolean }) {
  const e = measure_long_tool(s, now, config);
  const muted = config.privacy || !s.tool || !s.tool.detail ? s.name : s.tool.detail;
  return (
    <div className="content">
      <WaveIcon color={GREEN} pulse />
      <span className="strong share">{s.tool ? s.tool.name : "Thinking"}</span>
      <span className="muted share">{muted}</span>
      {e == null ? (
        <span className="clock"><Ticking now={now} text={(t) => format_clock(t - (s.turnStartedMs ?? t))} /></span>
      ) : (
        <span className="clock orange">
          <Ticking now={now} text={(t) => long ? `running ${format_duration(t - s.toolStartedMs!)}` : format_clock(t - s.toolStartedMs!)} />
        </span>
      )}
    </div>
  );
}

function ci_text(failed: number): string {
  if (failed === 0) return "checks passed";
  return failed === 1 ? "1 check failed" : `${failed} checks failed`;
}

/** The needs line while privacy keeps asks off the island: they are answered in the terminal. */
function terminal_line(s: Session): string {
  return [format_tool(s.tool, true), "answer in the terminal"].filter((t) => t).join(" · ");
}

/** The gap between the needs view's name and its tag, px (styles.css). */
const TAG_GAP = 10;

// The needs view's lines: the session's name beside its tag, the ask under them. The tag gives
// way to the name whole, never cut: its compact form first, then, on a line too narrow for it
// and a short name, not at all (fit_tag). Both forms are measured in hidden copies (drawn from
// their data-text, so the page's text holds each once).
function NeedsLines({ name, line, tag, compact }: { name: string; line: string; tag: string; compact: string }) {
  const stack = useRef<HTMLDivElement>(null);
  const nameEl = useRef<HTMLSpanElement>(null);
  const fullEl = useRef<HTMLSpanElement>(null);
  const compactEl = useRef<HTMLSpanElement>(null);
  const [fit, setFit] = useState<{ form: "full" | "compact" | "none"; nameMax?: number }>({ form: "full" });
  useLayoutEffect(() => {
    const measure = () => {
      const room = stack.current?.clientWidth ?? 0;
      const own = nameEl.current?.scrollWidth ?? 0;
      const full = fullEl.current?.getBoundingClientRect().width ?? 0;
      const short = compactEl.current?.getBoundingClientRect().width ?? 0;
      // Nothing laid out yet (or no layout at all): the whole tag.
      const form = room > 0 ? fit_tag(room, own, TAG_GAP, full, short) : "full";
      // The name ends where the tag's room begins (a wrapping line would put the tag under it).
      const tag = form === "full" ? full : form === "compact" ? short : 0;
      const nameMax = room > 0 ? Math.max(0, Math.floor(room - (tag ? tag + TAG_GAP : 0))) : undefined;
      setFit((cur) => (cur.form === form && cur.nameMax === nameMax ? cur : { form, nameMax }));
    };
    measure();
    if (typeof ResizeObserver === "undefined" || !stack.current) return;
    const observer = new ResizeObserver(measure);
    observer.observe(stack.current);
    return () => observer.disconnect();
  }, [name, tag, compact]);
  const shown = fit.form === "full" ? tag : fit.form === "compact" ? compact : null;
  return (
    <div className="stack" ref={stack}>
      <span className="strong" ref={nameEl} style={{ maxWidth: fit.nameMax }}>{name}</span>
      <span className="mono orange">{line}</span>
      {shown && <span className="tag" title={tag}>{shown}</span>}
      <span className="tag measure" aria-hidden="true" data-text={tag} ref={fullEl} />
      <span className="tag measure" aria-hidden="true" data-text={compact} ref={compactEl} />
    </div>
  );
}

export function Equalizer() {
  return (
    <span className="eq" aria-hidden="true">
      <i /><i /><i />
    </span>
  );
}

export function CompactView({ view, now, config, ask, keys }: CompactProps) {
  const privacy = config.privacy;
  switch (view.kind) {
    case "hidden":
      return null;
    case "idle":
      return (
        <div className="content center">
          <WaveIcon color={GREY} size={16} />
        </div>
      );
    case "working":
    case "long":
      return <Busy s={view.s} now={now} config={config} long={view.kind === "long"} />;
    case "several":
      return (
        <div className="content">
          <WaveIcon color={GREEN} pulse />
          <span className="strong">{view.count} working</span>
          <span className="dots">
            {Array.from({ length: Math.min(view.count, 5) }, (_, i) => <i key={i} />)}
          </span>
          <span className="clock"><Ticking now={now} text={(t) => format_clock(t - view.oldest)} /></span>
        </div>
      );
    case "compacting":
      return (
        <div className="content">
          <SlowPulse><WaveIcon color={BLUE} /></SlowPulse>
          <span className="strong">{view.s.name}</span>
          <span className="muted fixed">compacting context</span>
        </div>
      );
    case "run":
      return (
        <div className="content">
          <WaveIcon color={GREEN} pulse />
          <span className="strong mono cmd">{mask_command(view.a.command, privacy)}</span>
          <span className="muted fixed">{view.a.name}</span>
          <span className="clock"><Ticking now={now} text={(t) => format_clock(t - view.a.startedMs)} /></span>
        </div>
      );
    case "runDone":
    case "runFailed": {
      const a = view.a;
      return (
        <div className="content">
          {view.kind === "runDone" ? <DoneIcon /> : <FailIcon />}
          <span className="strong mono cmd">{mask_command(a.command, privacy)}</span>
          <span className="muted fixed">
            {view.kind === "runDone"
              ? `done in ${format_duration((a.endedMs ?? a.startedMs) - a.startedMs)}`
              : `failed · exit ${a.exitCode}`}
          </span>
        </div>
      );
    }
    case "done":
      return (
        <div className="content">
          <DoneIcon />
          <span className="strong">{view.s.name}</span>
          <span className="muted fixed">done in {format_duration(view.s.lastTurnMs ?? 0)}</span>
        </div>
      );
    case "error":
      return (
        <div className="content">
          <FailIcon />
          <span className="strong share">{view.s.error?.name ?? ""}</span>
          <span className="muted mono share">{privacy ? "" : view.s.error?.detail ?? ""}</span>
        </div>
      );
    case "ci": {
      const pr = view.pr!;
      return (
        <div className="content">
          {pr.failed > 0 ? <FailIcon /> : <DoneIcon />}
          <span className="strong fixed">#{pr.number}</span>
          <span className={pr.failed > 0 ? "muted fixed red" : "muted fixed"}>{ci_text(pr.failed)}</span>
          <span className="muted">{view.s.name}</span>
        </div>
      );
    }
    case "break":
      return (
        <div className="content">
          <CupIcon size={20} />
          <span className="strong">
            <Ticking now={now} text={(t) => `${format_stretch(t - view.r.sinceMs)} at the keyboard`} />
          </span>
          <span className="muted">time for a break</span>
        </div>
      );
    case "playing": {
      const { title, artist } = mask_media(view.m, privacy);
      return (
        <div className="content">
          <Cover m={view.m} privacy={privacy} size={20} />
          <span className="strong track title">{title}</span>
          {artist && <span className="muted track">{artist}</span>}
          <Equalizer />
        </div>
      );
    }
    case "needs": {
      const s = view.s;
      const mine = !!ask && ask.sessionId === s.id;
      const line = (mine ? summarize_ask(ask!, privacy) : format_tool(s.tool, privacy)) || "Waiting for you";
      const hint = mine ? hint_hotkeys(ask!, keys) : null;
      const tag = hint || "Needs you";
      const compact = (hint && hint_hotkeys(ask!, keys, true)) || tag;
      return (
        <div className="content needs">
          <SlowPulse><WaveIcon color={ORANGE} size={20} /></SlowPulse>
          <NeedsLines name={s.name} line={privacy && !mine ? terminal_line(s) : line} tag={tag} compact={compact} />
        </div>
      );
    }
  }
}

export function MiniCover({ m, privacy }: { m: Media; privacy: boolean }) {
  return (
    <div className="mini">
      <Cover m={m} privacy={privacy} size={20} />
    </div>
  );
}
