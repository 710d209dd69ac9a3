// The panel's media row, break line, footer and empty state.

import type { ReactNode } from "react";
import type { Media, Reminder, Usage } from "../types";
import { invoke } from "../bridge";
import { format_stretch, list_limits, mask_media, measure_progress, type LimitMeterInfo, type TodayLine } from "../shared/format";
import { Cover, CupIcon } from "../shared/icons";
import { Ticking, use_now } from "../shared/clock";

const BUTTON_GLYPHS: Record<string, ReactNode> = {
  previous: <><rect x="5" y="6" width="2" height="12" rx="0.5" /><path d="M19 6v12l-9-6z" /></>,
  pause: <><rect x="7" y="6" width="3" height="12" rx="0.5" /><rect x="14" y="6" width="3" height="12" rx="0.5" /></>,
  play: <path d="M8 5.5v13l10.5-6.5z" />,
  next: <><path d="M5 6v12l9-6z" /><rect x="17" y="6" width="2" height="12" rx="0.5" /></>,
};

function MediaButton({ glyph, label, action }: { glyph: string; label: string; action: string }) {
  return (
    <button type="button" className="icon-btn" aria-label={label} title={label}
      onClick={() => { invoke("media_control", { action }).catch(() => {}); }}>
      <svg width={18} height={18} viewBox="0 0 24 24" fill="currentColor" stroke="currentColor" strokeWidth={1}
        strokeLinejoin="round" aria-hidden="true">
        {BUTTON_GLYPHS[glyph]}
      </svg>
    </button>
  );
}

function Seek({ m, now }: { m: Media; now: number }) {
  const progress = measure_progress(m, now);
  if (!progress) return null;
  return (
    <div className="seek" role="progressbar" aria-label="Track position" aria-valuemin={0} aria-valuemax={100}
      aria-valuenow={Math.round(progress.fraction * 100)}>
      <span className="seek-bar"><i style={{ width: `${progress.fraction * 100}%` }} /></span>
      <span>{progress.text}</span>
    </div>
  );
}

/** The position of a playing track moves with the clock; a paused one stands still. */
function PlayingSeek({ m, now }: { m: Media; now: number }) {
  return <Seek m={m} now={use_now(now)} />;
}

export function MediaRow({ m, privacy, now }: { m: Media; privacy: boolean; now: number }) {
  const { title, artist } = mask_media(m, privacy);
  return (
    <div className="media">
      <Cover m={m} privacy={privacy} size={36} />
      <div className="row-text">
        <div className="row-name track">{title}</div>
        {artist && <div className="row-detail">{artist}</div>}
        {m.playing && m.durationMs ? <PlayingSeek m={m} now={now} /> : <Seek m={m} now={now} />}
      </div>
      <MediaButton glyph="previous" label="Previous" action="previous" />
      {m.playing
        ? <MediaButton glyph="pause" label="Pause" action="toggle" />
        : <MediaButton glyph="play" label="Play" action="toggle" />}
      <MediaButton glyph="next" label="Next" action="next" />
    </div>
  );
}

export function BreakLine({ r, now }: { r: Reminder; now: number }) {
  return (
    <div className="break-line">
      <CupIcon size={16} />
      <span>
        <span className="white"><Ticking now={now} text={(t) => `${format_stretch(t - r.sinceMs)} at the keyboard`} /></span>
        {" · time for a break"}
      </span>
    </div>
  );
}

function LimitMeter({ meter }: { meter: LimitMeterInfo }) {
  return (
    <span className="limit" role="meter" aria-label={meter.title} title={meter.title}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={meter.used}>
      <span>{meter.label}</span>
      <span className="bar"><i style={{ width: `${Math.min(100, Math.max(0, meter.used))}%`, background: meter.color }} /></span>
      <span className="white">{meter.used}%</span>
    </span>
  );
}

export function PanelFooter({ usage, today, now }: { usage: Usage; today: TodayLine | null; now: number }) {
  const limits = list_limits(usage, now);
  if (!usage.plan && limits.length === 0 && !today) return null;
  return (
    <div className="panel-foot">
      {usage.plan && <span className="muted plan">{usage.plan}</span>}
      {today && <span className="muted today" title={today.title}>{today.text}</span>}
      <span className="limits">
        {limits.map((m) => <LimitMeter key={m.key} meter={m} />)}
      </span>
    </div>
  );
}

export function EmptyState({ connected }: { connected: boolean }) {
  if (!connected) {
    return (
      <div className="empty">
        <div>Quellstow isn't connected to Claude Code yet.</div>
        <button type="button" className="connect"
          onClick={() => { invoke("set_connected", { on: true }).catch(() => {}); }}>
          Connect Claude Code
        </button>
      </div>
    );
  }
  return (
    <div className="empty">
      <div className="prompt" aria-hidden="true">
        <span className="prompt-sign">$</span>
        <span className="typing"><span className="typed">claude</span><span className="caret" /></span>
      </div>
      <div className="empty-copy">
        <div className="empty-title">No sessions yet</div>
        <div className="empty-hint">
          Run <span className="mono white">claude</span> in any terminal, or in VS Code or a JetBrains IDE with
          the Claude Code extension.
        </div>
      </div>
    </div>
  );
}
