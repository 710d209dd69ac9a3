// The island's ticking clock and the beat its pulses step to.
//
// Every change on screen costs the island a frame (the page's style and paint, the web
// process's compositor, the window's redraw), whatever its size. So the moving parts share
// frames: the pulses step on a 200 ms beat of the page's animation timeline, and the clock
// ticks on every fifth beat, the whole seconds of that timeline. One timer serves every clock
// and progress on screen and runs only while one is mounted; each tick re-renders only those
// whose text changed.

import { useSyncExternalStore } from "react";

export const CLOCK_MS = 1000;
/** The pulses' step: a divisor of both their periods (1.4 s and 2.2 s) and of CLOCK_MS. */
export const BEAT_MS = 200;

/** The page's monotonic time, the time base of its animations (ms since the page began). */
const timeline_now = () => performance.now();

let current = Date.now();
const listeners = new Set<() => void>();
let timer: ReturnType<typeof setTimeout> | null = null;

/** Arms the next tick at the next whole second of the timeline. */
function arm() {
  const due = Math.floor(timeline_now() / CLOCK_MS) * CLOCK_MS + CLOCK_MS;
  timer = setTimeout(() => tick(due), due - timeline_now());
}

function tick(due: number) {
  // The wall time of the tick as scheduled, not as the timer happened to run: texts read
  // from it step by exactly one second a tick.
  const late = timeline_now() - due;
  current = Date.now() - (late >= 0 && late < CLOCK_MS ? late : 0);
  arm();
  for (const l of [...listeners]) l();
}

function stop() {
  if (timer === null) return;
  clearTimeout(timer);
  timer = null;
}

function subscribe(listener: () => void): () => void {
  if (listeners.size === 0 && !unseen) {
    current = Date.now();
    arm();
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) stop();
  };
}

// While no clock is mounted the last tick is old news: the render's own time stands.
const snapshot = () => (listeners.size === 0 ? 0 : current);

// Nobody sees the page while the program says so (`seen` false: the screen is blanked or
// locked) or while its window is hidden (the document's visibility). Meanwhile the clock
// doesn't tick and the page's animations hold still (the root's `unseen` class, styles.css);
// once seen again the clock shows the time now and the pulses step on the beat again.
let program_seen = true;
let unseen = false;

function follow_sight() {
  const now_unseen = !program_seen || document.visibilityState === "hidden";
  if (now_unseen === unseen) return;
  unseen = now_unseen;
  document.documentElement.classList.toggle("unseen", unseen);
  if (unseen) {
    stop();
    return;
  }
  align_pulses(document.documentElement);
  if (listeners.size === 0) return;
  current = Date.now();
  arm();
  for (const l of [...listeners]) l();
}

/** The program's word on whether the screen shows the page (the `seen` event). */
export function set_seen(seen: boolean) {
  program_seen = seen;
  follow_sight();
}

if (typeof document !== "undefined") document.addEventListener("visibilitychange", follow_sight);

/** The current time, refreshed every CLOCK_MS while the caller is mounted; never before `now`,
 * the time of the render that placed the caller. */
export function use_now(now: number): number {
  return Math.max(useSyncExternalStore(subscribe, snapshot), now);
}

/** A text that follows the clock, e.g. an elapsed time. A tick re-renders it only when its
 * text changes: "idle 5m ago" once a minute, a running clock every second. */
export function Ticking({ now, text }: { now: number; text: (now: number) => string }) {
  return <>{useSyncExternalStore(subscribe, () => text(Math.max(snapshot(), now)))}</>;
}

/** The pulses of the page's stylesheet: stepped animations whose steps are BEAT_MS long. */
const PULSES = new Set(["w1", "w2", "slow"]);

/** Moves the start of the pulses on `el` and below it onto the beat, so that their steps
 * and the clock's ticks fall on the same frames. A pulse keeps its place once set, and an
 * element without animations (reduced motion, a page without them) is left as it is. */
export function align_pulses(el: Element | null) {
  if (!el || typeof el.getAnimations !== "function") return;
  for (const a of el.getAnimations({ subtree: true })) {
    const name = (a as Animation & { animationName?: string }).animationName;
    if (!name || !PULSES.has(name)) continue;
    const start = typeof a.startTime === "number" ? a.startTime : null;
    if (start !== null && start % BEAT_MS === 0) continue;
    a.startTime = Math.floor(timeline_now() / BEAT_MS) * BEAT_MS;
  }
}
