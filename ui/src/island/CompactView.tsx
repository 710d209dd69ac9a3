// The collapsed island's one line (two for the needs view).

import type { AskView, IslandConfig, Media, Session } from "../types";
import {
  BLUE, GREEN, GREY, ORANGE, format_clock, format_duration, format_stretch, format_tool, mask_command,
  mask_media, measure_long_tool,
} from "../shared/format";
import { Cover, CupIcon, DoneIcon, FailIcon, SlowPulse, WaveIcon } from "../shared/icons";
import { Ticking } from "../shared/clock";
import { hint_hotkeys, summarize_ask, type AnswerKeys, type IslandView } from "./view";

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
      const tag = (mine && hint_hotkeys(ask!, keys)) || "Needs you";
      return (
        <div className="content needs">
          <SlowPulse><WaveIcon color={ORANGE} size={20} /></SlowPulse>
          <div className="stack">
            <span className="strong">{s.name}</span>
            <span className="mono orange">{privacy && !mine ? terminal_line(s) : line}</span>
            <span className="tag" title={tag}>{tag}</span>
          </div>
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
