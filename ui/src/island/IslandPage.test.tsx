import { StrictMode } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IslandPage } from "./IslandPage";
import { format_local_date } from "../shared/format";
import { installFake, liveCount, type FakeBridge } from "../test/fake_bridge";
import { PAGE_EVENT_NAMES } from "../page_events";
import { ask, media, pr, run, session } from "../test/payloads";
import { choose_view } from "./view";

// The view choice, watched: it runs once per render of the page.
vi.mock("./view", async (importOriginal) => {
  const real = await importOriginal<typeof import("./view")>();
  return { ...real, choose_view: vi.fn(real.choose_view) };
});

vi.mock("../asks/hotkey", () => ({
  map_hotkey: (_ask: unknown, payload: string) => (payload === "allow" ? { choice: "allow" } : null),
}));

// The ask cards come with their own work; this stand-in only uses the typing bundle.
vi.mock("../asks/AskCard", () => ({
  AskCard: ({ ask, name, typing }: any) => (
    <div className="ask">
      <span>asked by {name}</span>
      <button onClick={() => typing.onTyping(true)}>start typing</button>
      <button onClick={() => typing.onTyping(false)}>stop typing</button>
      <input aria-label="draft" value={typing.draft(ask.nonce)} onChange={(e) => typing.setDraft(ask.nonce, e.target.value)} />
    </div>
  ),
}));

const T0 = Date.UTC(2026, 5, 15, 12, 0, 0);
let fake: FakeBridge;

// jsdom lays nothing out: give the island the box its inline size and margin say.
function layoutFromStyle(this: HTMLElement) {
  const w = parseFloat(this.style.width) || 0;
  const h = parseFloat(this.style.height) || 0;
  const y = parseFloat(this.style.marginTop) || 0;
  const x = (480 - w) / 2;
  return { x, y, left: x, top: y, width: w, height: h, right: x + w, bottom: y + h, toJSON() {} } as DOMRect;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(layoutFromStyle);
  fake = installFake("island", {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function mount() {
  const r = render(<StrictMode><IslandPage /></StrictMode>);
  await act(async () => {});
  return r;
}
const island = () => document.querySelector(".island") as HTMLElement;
const view = () => island().dataset.view;
async function emit(event: string, payload: unknown) {
  await act(async () => fake.emit(event, payload));
}
async function advance(ms: number) {
  await act(async () => { vi.advanceTimersByTime(ms); });
}

describe("IslandPage", () => {
  it("loads every piece at mount and keeps one live subscription per event under StrictMode", async () => {
    fake.answers.snapshot = [session({ needsYou: true })];
    fake.answers.state = { style: "island", privacy: false };
    const { unmount } = await mount();
    const loaded = new Set(fake.calls.map(([c]) => c));
    for (const cmd of ["snapshot", "activities", "asks", "usage", "media", "reminder", "stats", "prs", "windows", "state"]) {
      expect(loaded).toContain(cmd);
    }
    expect(view()).toBe("needs");
    expect(island().style.marginTop).toBe("10px");
    // Every event the program sends reaches the island (page_events.ts), each heard once.
    expect(liveCount(fake)).toBe(PAGE_EVENT_NAMES.length);
    expect([...fake.live.keys()].sort()).toEqual([...PAGE_EVENT_NAMES].sort());
    unmount();
    expect(liveCount(fake)).toBe(0);
    expect(fake.unsubscribed).toBe(fake.subscribed);
  });

  it("keeps the defaults when loads fail, and replaces pieces whole from events", async () => {
    for (const cmd of ["snapshot", "state", "usage"]) fake.failures[cmd] = "nope";
    await mount();
    expect(view()).toBe("idle");
    await emit("activities", [run({ startedMs: T0 - 5_000 })]);
    expect(view()).toBe("run");
    expect(screen.getByText("0:05")).toBeTruthy();
    await advance(2_000);
    expect(screen.getByText("0:07")).toBeTruthy();
    await emit("activities", []);
    expect(view()).toBe("idle");
    await emit("sessions", null);
    expect(view()).toBe("idle");
  });

  it("holds its pulses and clock still while the program says the screen is blanked", async () => {
    fake.answers.snapshot = [session({ needsYou: true })];
    await mount();
    const root = document.documentElement;
    await emit("seen", false);
    expect(root.classList.contains("unseen")).toBe(true);
    await emit("seen", true);
    expect(root.classList.contains("unseen")).toBe(false);
  });

  it("opens 120 ms after the pointer arrives and closes 300 ms after it leaves", async () => {
    await mount();
    await emit("hover", true);
    await advance(100);
    await emit("hover", false);
    await advance(1_000);
    expect(view()).toBe("idle");

    await emit("hover", true);
    await advance(119);
    expect(view()).toBe("idle");
    await advance(1);
    expect(view()).toBe("panel");

    await emit("hover", false);
    await advance(250);
    await emit("hover", true);
    await advance(1_000);
    expect(view()).toBe("panel");

    await emit("hover", false);
    await advance(299);
    expect(view()).toBe("panel");
    await advance(1);
    expect(view()).toBe("idle");
  });

  it("opens its panel only once the window is tall enough to hold it", async () => {
    const tall = window.innerHeight;
    try {
      window.innerHeight = 112;  // the collapsed strip
      await mount();
      await emit("hover", true);
      await advance(1_000);
      expect(view()).toBe("idle");
      window.innerHeight = 400;
      await act(async () => { window.dispatchEvent(new Event("resize")); });
      expect(view()).toBe("panel");
      expect(island().style.height).toBe("150px");
    } finally {
      window.innerHeight = tall;
    }
  });

  it("answers a hotkey only once the first ask has been first for 400 ms", async () => {
    await mount();
    await emit("asks", [ask({ nonce: "n1" })]);
    await advance(399);
    await emit("hotkey", "allow");
    expect(fake.callsOf("decide")).toEqual([]);
    await advance(1);
    await emit("hotkey", "deny"); // maps to nothing
    await emit("hotkey", "allow");
    expect(fake.callsOf("decide")).toEqual([{ nonce: "n1", choice: "allow" }]);

    // A new first ask locks the keys again; the old one falling away changes nothing else.
    await emit("asks", [ask({ nonce: "n2" })]);
    await advance(200);
    await emit("hotkey", "allow");
    expect(fake.callsOf("decide")).toHaveLength(1);
    await emit("asks", []);
    await advance(1_000);
    await emit("hotkey", "allow");
    expect(fake.callsOf("decide")).toHaveLength(1);
  });

  it("reports the island's box after a change of size and after a change of style alone", async () => {
    await mount();
    const last = () => fake.callsOf("set_hit_rect").at(-1).rect;
    expect(last()).toEqual({ x: 180, y: 0, w: 120, h: 28 });
    await emit("state", { style: "island" });
    expect(last()).toEqual({ x: 180, y: 10, w: 120, h: 28 });
    await emit("state", { style: "notch", hide_when_idle: true });
    expect(last()).toEqual({ x: 240, y: 0, w: 0, h: 0 });
    expect(island().style.borderRadius).toBe("0 0 0px 0px");
  });

  it("draws the island's corners by style", async () => {
    await mount();
    await emit("sessions", [session({ needsYou: true })]);
    expect(island().style.borderRadius).toBe("0 0 24px 24px");
    await emit("state", { style: "island" });
    expect(island().style.borderRadius).toBe("24px");
  });
});

describe("the clock", () => {
  const pageRenders = () => vi.mocked(choose_view).mock.calls.length;

  it("ticks only while a clock shows, and then re-renders only the clock", async () => {
    await mount();
    await advance(1_000);
    expect(vi.getTimerCount()).toBe(0);

    await emit("activities", [run({ startedMs: Date.now() - 5_000 })]);
    const renders = pageRenders();
    expect(screen.getByText("0:05")).toBeTruthy();
    await advance(3_000);
    expect(screen.getByText("0:08")).toBeTruthy();
    expect(pageRenders()).toBe(renders);

    // The open panel's rows tick the same way.
    await emit("hover", true);
    await advance(120);
    expect(view()).toBe("panel");
    const opened = pageRenders();
    await advance(2_000);
    expect(document.querySelector("[data-run] .row-meta")!.textContent).toBe("0:10");
    expect(pageRenders()).toBe(opened);
    await emit("hover", false);
    await advance(300);

    // A playing track shows no time: nothing ticks.
    await emit("activities", []);
    await emit("media", media());
    expect(view()).toBe("playing");
    expect(vi.getTimerCount()).toBe(0);
  });

  // [what changes, pieces, view before, ms until the change, view after]
  const cases: [string, Record<string, unknown>, string, number, string][] = [
    ["a done alert ends", { sessions: [session({ doneAtMs: T0 - 250, lastTurnMs: 1_000 })] }, "done", 3_750, "idle"],
    ["an error alert ends", { sessions: [session({ error: { name: "E", detail: "" }, errorAtMs: T0 - 100 })] },
      "error", 1_400, "idle"],
    ["a tool passes the long-tool threshold", { sessions: [session({ working: true, tool: { name: "Bash", detail: "make" },
      toolStartedMs: T0 - 599_750, turnStartedMs: T0 - 600_000, lastEventMs: T0 })] }, "working", 250, "long"],
    ["a silent session goes stale", { sessions: [session({ working: true, turnStartedMs: T0 - 899_700,
      lastEventMs: T0 - 899_700 })] }, "working", 301, "idle"],
    ["do-not-disturb ends during an alert", { state: { quiet_until: T0 + 1_300 },
      sessions: [session({ doneAtMs: T0, lastTurnMs: 1_000 })] }, "idle", 1_300, "done"],
    ["a break reminder's alert ends", { reminder: { sinceMs: T0 - 3_600_000, atMs: T0 - 10 } }, "break", 3_990, "idle"],
  ];

  it("wakes a page of many finished sessions once, when the pill's alert ends, while no row shows", async () => {
    await mount();
    await emit("sessions", Array.from({ length: 100 }, (_, i) =>
      session({ id: `s${i}`, name: `shop${i}`, doneAtMs: T0 - 50_000 + i * 500, lastTurnMs: 1_000, lastEventMs: T0 - 50_000 + i * 500 })));
    expect(view()).toBe("done");
    const renders = pageRenders();
    await advance(4_000 - 500);
    expect(view()).toBe("idle");
    expect(pageRenders() - renders).toBeLessThanOrEqual(2); // one render, which StrictMode makes twice
    const woke = pageRenders();
    expect(vi.getTimerCount()).toBe(0);
    await advance(120_000);
    expect(pageRenders()).toBe(woke);

    // The open panel's rows turn idle each at its own minute.
    const t = Date.now();
    await emit("sessions", [session({ id: "a", name: "early", doneAtMs: t - 10_000, lastEventMs: t - 10_000 }),
      session({ id: "b", name: "late", doneAtMs: t - 9_500, lastEventMs: t - 9_500 })]);
    await emit("hover", true);
    await advance(120);
    const dot = (id: string) => (document.querySelector(`[data-session=${id}] .dot`) as HTMLElement).style.background;
    const white = dot("a");
    await advance(50_000 - 120 - 1);
    expect([dot("a"), dot("b")]).toEqual([white, white]);
    await advance(1);
    expect(dot("a")).not.toBe(white);
    expect(dot("b")).toBe(white);
    await advance(500);
    expect(dot("b")).toBe(dot("a"));
  });

  it.each(cases)("wakes the page when %s", async (_, pieces, before, ms, after) => {
    await mount();
    for (const [k, v] of Object.entries(pieces)) await emit(k, v);
    expect(view()).toBe(before);
    await advance(ms - 1);
    expect(view()).toBe(before);
    await advance(1);
    expect(view()).toBe(after);
  });
});

describe("the panel", () => {
  async function openWith(pieces: Record<string, unknown>) {
    await mount();
    for (const [k, v] of Object.entries(pieces)) await emit(k, v);
    await emit("hover", true);
    await advance(120);
  }

  it("shows a failed window focus in the row's detail for 4 s", async () => {
    fake.failures.focus_session = "Its window has closed";
    await openWith({ sessions: [session({ lastMessage: "All set." })], windows: ["s1"] });
    fireEvent.click(screen.getByTitle("Bring its window forward"));
    await act(async () => {});
    expect(fake.callsOf("focus_session")).toEqual([{ id: "s1" }]);
    expect(screen.getByText("Its window has closed")).toBeTruthy();
    await advance(3_999);
    expect(screen.queryByText("All set.")).toBeNull();
    await advance(1);
    expect(screen.getByText("All set.")).toBeTruthy();
  });

  it("moves the copy tick to the last copied session and holds it 1.5 s", async () => {
    await openWith({ sessions: [session({ id: "a", name: "one" }), session({ id: "b", name: "two" })] });
    const copyA = screen.getByLabelText("Copy the command to resume one");
    const copyB = screen.getByLabelText("Copy the command to resume two");
    const ticked = (b: HTMLElement) => b.querySelector("path")!.getAttribute("d")!.startsWith("M5 12.5");
    fireEvent.click(copyA);
    await act(async () => {});
    expect(fake.callsOf("copy_text")).toEqual([{ text: "claude --resume a" }]);
    expect(ticked(copyA)).toBe(true);
    await advance(1_000);
    fireEvent.click(copyB);
    await act(async () => {});
    expect([ticked(copyA), ticked(copyB)]).toEqual([false, true]);
    await advance(1_499);
    expect(ticked(copyB)).toBe(true);
    await advance(1);
    expect(ticked(copyB)).toBe(false);
  });

  it("shows the first ask under its session's name, or Claude's, and counts the rest", async () => {
    await openWith({ sessions: [session()], asks: [ask({ nonce: "n1" }), ask({ nonce: "n2" }), ask({ nonce: "n3" })] });
    expect(document.querySelectorAll(".ask")).toHaveLength(1);
    expect(screen.getByText("asked by shop")).toBeTruthy();
    expect(screen.getByText("2 more waiting")).toBeTruthy();
    await emit("asks", [ask({ nonce: "n4", sessionId: "ended" })]);
    expect(screen.getByText("asked by Claude")).toBeTruthy();
    expect(screen.queryByText(/more waiting/)).toBeNull();
  });

  it("stays open while an answer is typed, and keeps drafts across closing", async () => {
    await openWith({ sessions: [session({ needsYou: true })], asks: [ask({ nonce: "n1" })] });
    fireEvent.change(screen.getByLabelText("draft"), { target: { value: "use the blue one" } });
    fireEvent.click(screen.getByText("start typing"));
    await emit("hover", false);
    await advance(1_000);
    expect(view()).toBe("panel");
    fireEvent.click(screen.getByText("stop typing"));
    await act(async () => {});
    expect(view()).toBe("needs");
    await emit("hover", true);
    await advance(120);
    expect((screen.getByLabelText("draft") as HTMLInputElement).value).toBe("use the blue one");
  });

  // [case, privacy, asks, whether the panel says that requests are answered in the terminal]
  it.each([
    ["privacy on, a session needs you, no card", true, [], true],
    ["privacy off, no card", false, [], false],
    ["privacy on, a card shows", true, [ask({ nonce: "n1" })], false],
  ])("terminal note: %s", async (_, privacy, asks, note) => {
    await openWith({ state: { privacy }, sessions: [session({ needsYou: true })], asks });
    expect(!!screen.queryByText(/answer them in the terminal/)).toBe(note);
  });

  it("hints at what starts a session on Linux", async () => {
    await openWith({});
    const hint = document.querySelector(".empty-hint")!.textContent!;
    expect(hint).toMatch(/^Run claude in any terminal, or in VS Code or a JetBrains IDE/);
    expect(hint).not.toMatch(/Claude app/);
  });

  it("sends media and connect commands", async () => {
    await openWith({ media: media({ playing: false }) });
    fireEvent.click(screen.getByLabelText("Play"));
    fireEvent.click(screen.getByLabelText("Next"));
    expect(fake.callsOf("media_control")).toEqual([{ action: "toggle" }, { action: "next" }]);
    expect(screen.getByText("$")).toBeTruthy();
    await emit("state", { connected: false });
    fireEvent.click(screen.getByText("Connect Claude Code"));
    expect(fake.callsOf("set_connected")).toEqual([{ on: true }]);
  });

  it("renders payload text as text, never as markup", async () => {
    const evil = '<img src=x onerror="alert(1)">';
    await openWith({ sessions: [session({ name: evil, lastMessage: evil })], activities: [run({ command: evil })] });
    expect(document.querySelector(".island img")).toBeNull();
    expect(screen.getAllByText(evil, { exact: false }).length).toBeGreaterThan(0);
  });
});

describe("privacy", () => {
  const secret = "SECRET";
  const s = (over = {}) => session({ working: true, turnStartedMs: T0 - 1_000, lastEventMs: T0, ...over });
  // [where, pieces, open the panel]: each fixture puts `secret` where privacy must hide it.
  const cases: [string, Record<string, unknown>, boolean][] = [
    ["working view: tool detail", { sessions: [s({ tool: { name: "Bash", detail: secret } })] }, false],
    ["run view: command arguments", { activities: [run({ command: `make ${secret}` })] }, false],
    ["failed run view: command arguments", { activities: [run({ command: `make ${secret}`, endedMs: T0, exitCode: 1 })] }, false],
    ["needs view: the ask", { sessions: [session({ needsYou: true })], asks: [ask({ input: { command: secret } })] }, false],
    ["needs view: a question", { sessions: [session({ needsYou: true })],
      asks: [ask({ tool: "AskUserQuestion", input: { questions: [{ question: secret, options: [] }] } })] }, false],
    ["error view: error detail", { sessions: [session({ error: { name: "E", detail: secret }, errorAtMs: T0 })] }, false],
    ["playing view: title and artist", { media: media({ title: secret, artist: secret }) }, false],
    ["mini cover: the cover image", { sessions: [s()], media: media({ cover: `data:image/png;base64,${secret}` }) }, false],
    ["panel: tool detail, tokens", { sessions: [s({ tool: { name: "Bash", detail: secret }, tokens: { input: 4242, output: 1 } })] }, true],
    ["panel: last message", { sessions: [session({ lastMessage: secret })] }, true],
    ["panel: prompt snippet", { sessions: [session({ snippet: secret })] }, true],
    ["panel: agent description and tool", { sessions: [s({ agents: [{ id: "a", kind: "Explore", description: secret,
      startedMs: T0, tool: { name: "Grep", detail: secret } }] })] }, true],
    ["panel: task command and tooltip", { sessions: [s({ tasks: [{ id: "t", status: "running", description: secret,
      command: `npm ${secret}` }] })] }, true],
    ["panel: pull-request branch and tooltip", { sessions: [s()], prs: { s1: pr({ branch: secret, url: `https://x/${secret}` }) } }, true],
    ["panel: run command arguments", { activities: [run({ command: `make ${secret}` })] }, true],
    ["panel: media title, artist, cover", { sessions: [s()], media: media({ title: secret, artist: secret,
      cover: `data:image/png;base64,${secret}` }) }, true],
    ["panel: today's token counts", { sessions: [s()], stats: { date: format_local_date(T0), turns: 2, ms: 1000, input: 4242, output: 0 } }, true],
  ];

  it.each(cases)("%s", async (_, pieces, open) => {
    const hides = [secret, "4.2K"];
    for (const privacy of [false, true]) {
      fake = installFake("island", {});
      const { unmount } = await mount();
      await emit("state", { privacy });
      for (const [k, v] of Object.entries(pieces)) await emit(k, v);
      if (open) {
        await emit("hover", true);
        await advance(120);
      }
      const html = island().innerHTML;
      const shown = hides.some((h) => html.includes(h));
      expect(shown, `privacy ${privacy ? "on" : "off"}`).toBe(!privacy);
      unmount();
    }
  });
});
