// Small glyphs and components shared by the island's views and panel.

import { useLayoutEffect, useRef, type ReactNode } from "react";
import type { Media } from "../types";
import { invoke } from "../bridge";
import { align_pulses } from "./clock";
import { RED } from "./format";

export function WaveIcon({ color, pulse = false, size = 18 }: { color: string; pulse?: boolean; size?: number }) {
  const ref = useRef<SVGSVGElement>(null);
  useLayoutEffect(() => {
    if (pulse) align_pulses(ref.current);
  }, [pulse]);
  return (
    <svg ref={ref} className="wave" width={size} height={size} viewBox="0 0 18 18" fill="none" aria-hidden="true"
      stroke={color} strokeWidth={1.8} strokeLinecap="round">
      <circle cx="4.5" cy="9" r="1.8" fill={color} stroke="none" />
      <path className={pulse ? "w1" : undefined} d="M8 5.5a4.5 4.5 0 0 1 0 7" />
      <path className={pulse ? "w2" : undefined} d="M11.5 2.5a9 9 0 0 1 0 13" />
    </svg>
  );
}

/** The slow whole-icon pulse around `children` (the needs and compacting icons). */
export function SlowPulse({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => align_pulses(ref.current), []);
  return <span ref={ref} className="slow">{children}</span>;
}

export function MusicNote({ size }: { size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M9 18V5l11-2v13" />
      <circle cx="6" cy="18" r="3" fill="currentColor" />
      <circle cx="17" cy="16" r="3" fill="currentColor" />
    </svg>
  );
}

/** Only a data: image is shown; anything else gets the placeholder note. */
function safe_cover(src: string | null | undefined): string | null {
  return typeof src === "string" && src.startsWith("data:image/") ? src : null;
}

export function Cover({ m, privacy, size }: { m: Media; privacy: boolean; size: number }) {
  const src = privacy ? null : safe_cover(m.cover);
  return (
    <div className="cover" style={{ width: size, height: size }}>
      {src ? <img src={src} alt="" /> : <MusicNote size={Math.round(size / 2)} />}
    </div>
  );
}

export function FolderButton({ name, cwd }: { name: string; cwd: string }) {
  return (
    <button type="button" className="icon-btn" aria-label={`Open the ${name} folder`} title="Open folder"
      onClick={() => { invoke("open_folder", { path: cwd }).catch(() => {}); }}>
      <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8}
        strokeLinejoin="round" aria-hidden="true">
        <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5h4.4l2 2.2h8.6A1.5 1.5 0 0 1 21 8.7v9.8a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z" />
      </svg>
    </button>
  );
}

export function DoneIcon() {
  return (
    <svg className="icon" width={20} height={20} viewBox="0 0 20 20" aria-hidden="true">
      <circle cx="10" cy="10" r="10" fill="#fff" />
      <path d="M5.8 10.3l2.8 2.8 5.6-5.9" fill="none" stroke="#000" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function FailIcon() {
  return (
    <svg className="icon" width={20} height={20} viewBox="0 0 20 20" aria-hidden="true">
      <circle cx="10" cy="10" r="10" fill={RED} />
      <path d="M6.8 6.8l6.4 6.4M13.2 6.8l-6.4 6.4" fill="none" stroke="#000" strokeWidth={2} strokeLinecap="round" />
    </svg>
  );
}

export function CupIcon({ size = 20 }: { size?: number }) {
  return (
    <svg className="icon" width={size} height={size} viewBox="0 0 20 20" fill="none" stroke="#fff" strokeWidth={1.6}
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M3.5 9h10v4.5a4 4 0 0 1-4 4h-2a4 4 0 0 1-4-4z" />
      <path d="M13.5 10.5h1.3a2 2 0 0 1 0 4h-1.6" />
      <path d="M7 2.5c-.8 1 .8 2-.1 3.2M10.5 2.5c-.8 1 .8 2-.1 3.2" />
    </svg>
  );
}
