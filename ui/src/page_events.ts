// The events the program sends its pages, each with the type its payload is read as: one map,
// which `listen` (bridge.ts) and the check of the program's samples (page_events.test.ts) share.
// The program's table is state/page_events.h (`kPageEventRows`).

import type { Activity, AskView, IslandConfig, Media, PrMap, Reminder, Session, Stats, Usage } from "./types";
import type { UiState } from "./settings/notes";
import type { AnswerKeys } from "./island/view";

export interface PageEventPayloads {
  state: UiState & IslandConfig;
  usage: Usage;
  sessions: Session[];
  activities: Activity[];
  asks: AskView[];
  windows: string[];
  stats: Stats;
  reminder: Reminder | null;
  prs: PrMap;
  media: Media | null;
  keys: AnswerKeys;
  hotkey: string;
  hover: boolean;
  seen: boolean;
}

export type PageEventName = keyof PageEventPayloads;

/** Each name once: a name missing here, or one the map doesn't have, doesn't compile. */
const NAMES: { [E in PageEventName]: true } = {
  state: true, usage: true, sessions: true, activities: true, asks: true, windows: true, stats: true,
  reminder: true, prs: true, media: true, keys: true, hotkey: true, hover: true, seen: true,
};

/** Every event's name. */
export const PAGE_EVENT_NAMES = Object.keys(NAMES) as PageEventName[];
