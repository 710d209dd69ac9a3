// The island window's page: keeps the backend's pieces current, picks the
// collapsed view or the open panel, sizes the island and reports its box.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { Activity, AskView, IslandConfig, Media, PrMap, Reminder, Session, Stats, Typing, Usage } from "../types";
import { DEFAULT_CONFIG, EMPTY_USAGE } from "../types";
import { invoke, listen } from "../bridge";
import { format_today } from "../shared/format";
import { map_hotkey } from "../asks/hotkey";
import { set_seen } from "../shared/clock";
import { CompactView, MiniCover } from "./CompactView";
import { Panel } from "./Panel";
import {
  NO_ANSWER_KEYS, PANEL_RADIUS, PANEL_WIDTH, choose_view, collapsed_box, next_change, panel_height,
  read_answer_keys, shows_mini_cover, type AnswerKeys,
} from "./view";

/** The longest wait a browser timer takes (about 24.8 days). */
const MAX_TIMER_MS = 2 ** 31 - 1;

export const OPEN_DELAY_MS = 120;
export const CLOSE_DELAY_MS = 300;
export const ANSWER_KEY_LOCK_MS = 400;
/** The gap above the island in the "island" style. */
const ISLAND_MARGIN = 10;

/** The pieces loaded at mount and replaced whole by the event of the same name. */
const PIECES = ["sessions", "activities", "asks", "usage", "media", "reminder", "stats", "prs", "windows", "state"] as const;
type Piece = (typeof PIECES)[number];
/** The command that loads each piece, where it is not the piece's own name. */
const LOADERS: Partial<Record<Piece, string>> = { sessions: "snapshot" };

interface Pieces {
  sessions: Session[];
  activities: Activity[];
  asks: AskView[];
  usage: Usage;
  media: Media | null;
  reminder: Reminder | null;
  stats: Stats | null;
  prs: PrMap;
  windows: string[];
  state: IslandConfig;
}

const INITIAL: Pieces = {
  sessions: [], activities: [], asks: [], usage: EMPTY_USAGE, media: null, reminder: null, stats: null,
  prs: {}, windows: [], state: DEFAULT_CONFIG,
};

/** A payload of the wrong kind (a list that is not a list...) counts as the piece's empty value. */
function normalize(piece: Piece, v: any): any {
  switch (piece) {
    case "sessions": case "activities": case "asks": case "windows":
      return Array.isArray(v) ? v : [];
    case "usage":
      return v && typeof v === "object" ? v : EMPTY_USAGE;
    case "prs":
      return v && typeof v === "object" && !Array.isArray(v) ? v : {};
    case "state":
      return read_config(v);
    default:
      return v && typeof v === "object" ? v : null;
  }
}

function read_config(state: any): IslandConfig {
  const c = { ...DEFAULT_CONFIG };
  if (state && typeof state === "object") {
    for (const k of Object.keys(DEFAULT_CONFIG) as (keyof IslandConfig)[]) {
      if (state[k] !== undefined && state[k] !== null) (c as any)[k] = state[k];
    }
  }
  return c;
}

interface Rect { x: number; y: number; w: number; h: number }

/** Where the island comes to rest: its size and gap as its style gives them, centred in the page. */
function resting_rect(el: HTMLElement): Rect {
  const w = parseFloat(el.style.width) || 0;
  const h = parseFloat(el.style.height) || 0;
  const page = el.parentElement?.clientWidth ?? window.innerWidth;
  return { x: (page - w) / 2 + window.scrollX, y: (parseFloat(el.style.marginTop) || 0) + window.scrollY, w, h };
}

/** How far the size motion's curve (styles.css: cubic-bezier(.34, 1.32, .52, 1)) passes its
 * end, as a share of the way: 3.4 %, rounded up. */
const OVERSHOOT = 0.04;

/** The room a motion from `now` to `end` takes, overshoot included. */
function cover_motion(now: Rect, end: Rect): Rect {
  const grow = (a: number, b: number) => Math.ceil(Math.abs(b - a) * OVERSHOOT);
  const gw = grow(now.w, end.w);
  const gh = grow(now.h, end.h);
  const x = Math.min(now.x, end.x) - gw / 2;
  const y = Math.min(now.y, end.y);
  const right = Math.max(now.x + now.w, end.x + end.w) + gw / 2;
  const bottom = Math.max(now.y + now.h, end.y + end.h) + gh;
  return { x, y, w: right - x, h: bottom - y };
}

export function IslandPage() {
  const [p, setP] = useState<Pieces>(INITIAL);
  const [keys, setKeys] = useState<AnswerKeys>(NO_ANSWER_KEYS);
  const [hover, setHover] = useState(false);
  const [open, setOpen] = useState(false);
  const [typingOn, setTypingOn] = useState(false);
  const [wake, setWake] = useState(0);
  const [windowHeight, setWindowHeight] = useState(() => window.innerHeight);
  const drafts = useRef(new Map<string, string>());
  const [, setDraftsVersion] = useState(0);
  const answerKeyRef = useRef<{ ask: AskView | null; since: number }>({ ask: null, since: 0 });
  const island = useRef<HTMLDivElement>(null);

  // Loads, subscriptions and the clock.
  useEffect(() => {
    let live = true;
    const put = (piece: Piece, value: any) => {
      if (!live) return;
      setP((cur) => ({ ...cur, [piece]: normalize(piece, value) }));
    };
    for (const piece of PIECES) {
      invoke(LOADERS[piece] ?? piece).then((v) => put(piece, v), () => {});
    }
    const offs = PIECES.map((piece) => listen(piece, (v) => put(piece, v)));
    // The keys held now: a page loaded after the last `keys` event reads them.
    invoke("keys").then((v) => { if (live) setKeys(read_answer_keys(v)); }, () => {});
    offs.push(listen("keys", (v) => setKeys(read_answer_keys(v))));
    offs.push(listen("hover", (v) => setHover(!!v)));
    offs.push(listen("seen", (v) => set_seen(v !== false)));
    offs.push(listen("hotkey", (payload) => {
      const ref = answerKeyRef.current;
      if (!ref.ask || Date.now() - ref.since < ANSWER_KEY_LOCK_MS) return;
      const choice = map_hotkey(ref.ask, String(payload));
      if (!choice) return;
      const args: Record<string, unknown> = { nonce: ref.ask.nonce, choice: choice.choice };
      if (choice.detail !== undefined) args.detail = choice.detail;
      invoke("decide", args).catch(() => {});
    }));
    return () => {
      live = false;
      for (const off of offs) off();
    };
  }, []);

  useEffect(() => {
    const onResize = () => setWindowHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    onResize();
    return () => window.removeEventListener("resize", onResize);
  }, []);

  // The panel opens a little after the pointer arrives and closes a little after it leaves.
  useEffect(() => {
    const t = setTimeout(() => setOpen(hover), hover ? OPEN_DELAY_MS : CLOSE_DELAY_MS);
    return () => clearTimeout(t);
  }, [hover]);

  // Answer keys act on the first ask as last shown, and only once it has been first a while.
  const first = p.asks[0] ?? null;
  if ((first?.nonce ?? null) !== (answerKeyRef.current.ask?.nonce ?? null)) {
    answerKeyRef.current = { ask: first, since: Date.now() };
  }

  const typing: Typing = useMemo(() => ({
    draft: (key: string) => drafts.current.get(key) ?? "",
    setDraft: (key: string, text: string) => {
      drafts.current.set(key, text);
      setDraftsVersion((v) => v + 1);
    },
    onTyping: (on: boolean) => setTypingOn(on),
  }), []);

  // Every render reads the clock afresh. Between renders, only the moments at
  // which a choice made from the clock changes (an alert ending, a row turning
  // idle...) wake the page; the clocks on screen tick by themselves.
  const now = Date.now();
  const config = p.state;
  const view = choose_view(p.sessions, p.activities, now, config, p.asks, p.media, p.reminder, p.prs);
  const today = format_today(p.stats, now, config.privacy);
  const islandStyle = config.style === "island";
  // The window is a strip while the island is collapsed; the backend makes it tall when the
  // pointer comes, before the panel opens. The panel shows once the window holds it, never cut.
  const panelH = panel_height(p.sessions, p.activities, p.asks, p.prs, p.usage, today, p.media, p.reminder, now,
    config.privacy);
  const panelShown = (open || typingOn) && view.kind !== "hidden" &&
    windowHeight >= panelH + (islandStyle ? ISLAND_MARGIN : 0);

  // One timer for the whole page, at the earliest of those moments.
  const wakeAt = next_change(p.sessions, p.activities, now, config, p.reminder, p.prs, p.usage, p.stats, panelShown);
  useEffect(() => {
    if (wakeAt === null) return;
    const t = setTimeout(() => setWake((n) => n + 1), Math.min(Math.max(0, wakeAt - Date.now()), MAX_TIMER_MS));
    return () => clearTimeout(t);
  }, [wakeAt, wake]);
  const box = panelShown ? { w: PANEL_WIDTH, r: PANEL_RADIUS, h: panelH } : collapsed_box(view.kind, p.media);

  // The box the backend keeps the window clickable in: reported after every change of size
  // and of position, so a switch between island and notch, which only moves it, is reported as
  // well. While the island moves, the box reported is the room the whole motion takes (where it
  // is, where it goes, and the overshoot of its curve), once at its start; the box it rests in
  // at the end. A report each frame would cost each frame a message to the program and its
  // answer, and keep the page drawing frames.
  const lastRect = useRef<Rect | null>(null);
  const moving = useRef(false);
  const report = useCallback(() => {
    const el = island.current;
    if (!el) return;
    const b = el.getBoundingClientRect();
    let rect = { x: b.left + window.scrollX, y: b.top + window.scrollY, w: b.width, h: b.height };
    if (moving.current) rect = cover_motion(rect, resting_rect(el));
    const last = lastRect.current;
    if (last && last.x === rect.x && last.y === rect.y && last.w === rect.w && last.h === rect.h) return;
    lastRect.current = rect;
    invoke("set_hit_rect", { rect }).catch(() => {});
  }, []);

  useEffect(() => {
    const el = island.current;
    if (!el) return;
    lastRect.current = null;
    const observer = typeof ResizeObserver !== "undefined"
      ? new ResizeObserver(() => { if (!moving.current) report(); })
      : null;
    observer?.observe(el);
    const onRun = (e: Event) => {
      if (e.target !== el) return;
      moving.current = true;
      report();
    };
    const onEnd = (e: Event) => {
      if (e.target !== el || el.getAnimations?.().some((a) => a.playState === "running")) return;
      moving.current = false;
      report();
    };
    el.addEventListener("transitionrun", onRun);
    el.addEventListener("transitionend", onEnd);
    el.addEventListener("transitioncancel", onEnd);
    report();
    return () => {
      observer?.disconnect();
      el.removeEventListener("transitionrun", onRun);
      el.removeEventListener("transitionend", onEnd);
      el.removeEventListener("transitioncancel", onEnd);
    };
  }, [report]);

  useLayoutEffect(() => {
    report();
  }, [report, box.w, box.h, box.r, islandStyle]);

  return (
    <div
      ref={island}
      className={islandStyle ? "island style-island" : "island style-notch"}
      data-view={panelShown ? "panel" : view.kind}
      style={{
        width: box.w,
        height: box.h,
        marginTop: islandStyle ? ISLAND_MARGIN : 0,
        borderRadius: islandStyle ? box.r : `0 0 ${box.r}px ${box.r}px`,
      }}
    >
      {panelShown ? (
        <Panel sessions={p.sessions} runs={p.activities} asks={p.asks} usage={p.usage} today={today}
          media={p.asks.length > 0 ? null : p.media} reminder={p.reminder} prs={p.prs} windows={p.windows}
          now={now} config={config} typing={typing} />
      ) : (
        <>
          <CompactView key={view.kind} view={view} now={now} config={config} ask={first} keys={keys} />
          {shows_mini_cover(view.kind, p.media) && <MiniCover m={p.media!} privacy={config.privacy} />}
        </>
      )}
    </div>
  );
}
