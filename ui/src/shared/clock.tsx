// The island's ticking clock. One interval serves every clock and progress on
// screen and runs only while one is mounted; each tick re-renders only those.

import { useSyncExternalStore } from "react";

export const CLOCK_MS = 500;

let current = Date.now();
const listeners = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | null = null;

function subscribe(listener: () => void): () => void {
  if (timer === null) {
    current = Date.now();
    timer = setInterval(() => {
      current = Date.now();
      for (const l of [...listeners]) l();
    }, CLOCK_MS);
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
}

// While no clock is mounted the last tick is old news: the render's own time stands.
const snapshot = () => (timer === null ? 0 : current);

/** The current time, refreshed every CLOCK_MS while the caller is mounted; never before `now`,
 * the time of the render that placed the caller. */
export function use_now(now: number): number {
  return Math.max(useSyncExternalStore(subscribe, snapshot), now);
}

/** A text that follows the clock, e.g. an elapsed time. */
export function Ticking({ now, text }: { now: number; text: (now: number) => string }) {
  return <>{text(use_now(now))}</>;
}
