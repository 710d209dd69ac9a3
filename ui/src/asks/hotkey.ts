// Turning a global answer key into a decision for the first ask.

import type { AskView } from "../types";

export interface HotkeyChoice {
  choice: string;
  detail?: unknown;
}

/** The decision an answer key makes for this ask, or null when it makes none. */
export function map_hotkey(_ask: AskView, _payload: string): HotkeyChoice | null {
  return null;
}
