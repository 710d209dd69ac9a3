import { StrictMode } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { SettingsPage } from "./SettingsPage";
import {
  answer_keys_note, connection_note, make_topic_url, minute_options, ping_heading_note, update_note, type UiState,
} from "./notes";
import { installFake, liveCount, type FakeBridge } from "../test/fake_bridge";

const STATE: UiState = {
  hide_when_idle: false, hide_in_fullscreen: true, auto_update: true, start_with_windows: false, monitor: "primary",
  style: "notch", exclude_from_capture: false, privacy: false, sound_done: false, sound_needs: false,
  check_usage: true, show_media: true, break_minutes: 0, long_tool_minutes: 10, quiet_until: 0, answer_keys: false,
  ping_url: "", ping_after_minutes: 5, show_prs: false, connected: true, problem: null,
  claude_settings: "/home/ana/.claude/settings.json", version: "0.5.0", update_ready: null, update_note: null,
  answer_keys_problem: null, ping_problem: null,
};
const state = (over: Partial<UiState> = {}): UiState => ({ ...STATE, ...over });

describe("notes", () => {
  it.each([
    ["update: ready", update_note(state({ update_ready: "0.6.0", update_note: "Up to date" })),
      "Version 0.6.0 is downloaded and ready to install"],
    ["update: the note", update_note(state({ update_ready: "", update_note: "Checking…" })), "Checking…"],
    ["update: automatic", update_note(state()), "Checks a minute after starting, then every 6 hours"],
    ["update: by hand", update_note(state({ auto_update: false })), "Checks only when you ask"],
    ["connection: a problem wins", connection_note(state({ problem: "Couldn't save settings: disk full" })),
      "Couldn't save settings: disk full"],
    ["connection: connected", connection_note(state()), "Hooks in /home/ana/.claude/settings.json"],
    ["connection: not connected", connection_note(state({ connected: false })),
      "Connect adds hooks to /home/ana/.claude/settings.json"],
    ["connection: no folder", connection_note(state({ claude_settings: null })), "Couldn't find Claude Code's settings folder"],
    ["answer keys: the problem while on", answer_keys_note(state({ answer_keys: true, answer_keys_problem: "Ctrl+Alt+Y is taken" })),
      "Ctrl+Alt+Y is taken"],
    ["answer keys: off hides the problem", answer_keys_note(state({ answer_keys_problem: "Ctrl+Alt+Y is taken" })),
      "Only while Claude is waiting. Off by default: while Claude waits, other programs don't get these keys."],
    ["ping: the page's note", ping_heading_note("Sending…", state({ ping_problem: "x" })), "Sending…"],
    ["ping: the problem", ping_heading_note(null, state({ ping_problem: "Couldn't ping: 404" })), "Couldn't ping: 404"],
    ["ping: usual", ping_heading_note(null, state()),
      "An ntfy address: anyone who knows it can read the pings, so keep the topic long and random. Empty for off."],
  ])("%s", (_name, got, want) => {
    expect(got).toBe(want);
  });
});

describe("minute lists", () => {
  const texts = (key: Parameters<typeof minute_options>[0], current: unknown) =>
    minute_options(key, current).map((o) => `${o.value}:${o.text}`);
  it.each([
    ["long tool 7 is offered in order", "long_tool_minutes", 7,
      ["0:Never", "5:5 minutes", "7:7 minutes", "10:10 minutes", "20:20 minutes", "30:30 minutes"]],
    ["long tool 10 is one of the defaults", "long_tool_minutes", 10,
      ["0:Never", "5:5 minutes", "10:10 minutes", "20:20 minutes", "30:30 minutes"]],
    ["long tool 1 keeps the plural", "long_tool_minutes", 1,
      ["0:Never", "1:1 minutes", "5:5 minutes", "10:10 minutes", "20:20 minutes", "30:30 minutes"]],
    ["break 0 is Never and six others", "break_minutes", 0, ["0:Never",
      ...[30, 45, 50, 60, 90, 120].map((n) => `${n}:After ${n} minutes at the keyboard`)]],
    ["away 0 is kept first", "ping_after_minutes", 0,
      ["0:0 minutes", "1:1 minute", "5:5 minutes", "10:10 minutes", "15:15 minutes", "30:30 minutes"]],
    ["a broken stored value adds nothing", "ping_after_minutes", "5",
      ["1:1 minute", "5:5 minutes", "10:10 minutes", "15:15 minutes", "30:30 minutes"]],
  ] as const)("%s", (_name, key, current, want) => {
    expect(texts(key, current)).toEqual(want);
  });

  it("makes a fresh public topic each time", () => {
    const a = make_topic_url();
    expect(a).toMatch(/^https:\/\/ntfy\.sh\/quellstow-[0-9a-f]{24}$/);
    expect(make_topic_url()).not.toBe(a);
  });
});

describe("SettingsPage", () => {
  let fake: FakeBridge;
  beforeEach(() => {
    fake = installFake("settings", { state: state() });
  });
  const mount = async () => {
    const r = render(<StrictMode><SettingsPage /></StrictMode>);
    await act(async () => {});
    return r;
  };
  const emit = (payload: unknown) => act(async () => fake.emit("state", payload));
  const box = (name: string) => screen.getByRole("checkbox", { name: new RegExp(`^${name.replace(/[()+]/g, "\\$&")}`) }) as HTMLInputElement;
  const field = () => screen.getByRole("textbox", { name: "ntfy address" }) as HTMLInputElement;
  const settingCalls = () => fake.callsOf("set_setting");

  it("is blank until a state arrives, then follows the state event until unmount", async () => {
    fake.answers.state = null;
    const { container, unmount } = await mount();
    expect(container.innerHTML).toBe("");
    await emit(state({ version: "0.5.1" }));
    expect(screen.getByText("Quellstow 0.5.1")).toBeTruthy();
    expect(screen.getAllByRole("heading").map((h) => h.textContent)).toEqual(
      ["Placement", "Behaviour", "Alerts", "Updates", "Claude Code"]);
    expect(screen.getByText("Start at login")).toBeTruthy();
    unmount();
    expect(liveCount(fake)).toBe(0);
  });

  it("ignores a load answer that comes after a newer state event", async () => {
    let answer!: (s: UiState) => void;
    fake.answers.state = new Promise((r) => { answer = r; });
    await mount();
    await emit(state({ version: "0.5.2" }));
    await act(async () => answer(state({ version: "0.5.0" })));
    expect(screen.getByText("Quellstow 0.5.2")).toBeTruthy();
  });

  it("shows a write at once, keeps it after a refusal with the error, and lets the next state decide", async () => {
    await mount();
    fake.failures.set_setting = "Bad value for privacy: expected a boolean";
    // A click on the row's text works the box.
    await act(async () => { fireEvent.click(screen.getByText("Privacy mode: hide file names, commands, prompts and replies")); });
    expect(settingCalls()).toEqual([{ key: "privacy", value: true }]);
    expect(box("Privacy mode").checked).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe("Bad value for privacy: expected a boolean");
    await emit(state());
    expect(box("Privacy mode").checked).toBe(false);
    expect(screen.getByRole("alert")).toBeTruthy();
    // The next action clears the error before it sends.
    delete fake.failures.set_setting;
    await act(async () => { fireEvent.click(box("Show what's playing")); });
    expect(settingCalls().at(-1)).toEqual({ key: "show_media", value: false });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("sends texts for monitor and style and numbers for the minute selects", async () => {
    await mount();
    await act(async () => { fireEvent.change(screen.getByRole("combobox", { name: "Monitor" }), { target: { value: "cursor" } }); });
    await act(async () => { fireEvent.click(screen.getByRole("radio", { name: "Island" })); });
    await act(async () => {
      fireEvent.change(screen.getByRole("combobox", { name: "Remind me to take a break" }), { target: { value: "45" } });
    });
    expect(settingCalls()).toEqual([
      { key: "monitor", value: "cursor" }, { key: "style", value: "island" }, { key: "break_minutes", value: 45 }]);
    expect((screen.getByRole("radio", { name: "Island" }) as HTMLInputElement).checked).toBe(true);
    expect((screen.getByRole("combobox", { name: "Remind me to take a break" }) as HTMLSelectElement).value).toBe("45");
  });

  it("commits the ping address when the field is left: trimmed, unchanged sends nothing, refusal restores", async () => {
    fake.answers.state = state({ ping_url: "https://ntfy.sh/old" });
    await mount();
    expect(field().value).toBe("https://ntfy.sh/old");
    await act(async () => { fireEvent.blur(field()); });
    expect(settingCalls()).toEqual([]);

    fireEvent.change(field(), { target: { value: "  https://ntfy.sh/new  " } });
    await act(async () => { fireEvent.blur(field()); });
    expect(settingCalls()).toEqual([{ key: "ping_url", value: "https://ntfy.sh/new" }]);
    expect(field().value).toBe("https://ntfy.sh/new");
    await emit(state({ ping_url: "https://ntfy.sh/new" }));
    expect(field().value).toBe("https://ntfy.sh/new");

    const refusal = "The ping address has to start with https:// (or http:// for your own server)";
    fake.failures.set_setting = refusal;
    fireEvent.change(field(), { target: { value: "ntfy.sh/x" } });
    await act(async () => { fireEvent.keyDown(field(), { key: "Enter" }); fireEvent.blur(field()); });
    expect(field().value).toBe("https://ntfy.sh/new");
    expect(screen.getByText(refusal).className).toBe("s-note");
    expect(screen.queryByRole("alert")).toBeNull();

    // Emptying the field turns pings off; the test button follows the stored address.
    delete fake.failures.set_setting;
    fireEvent.change(field(), { target: { value: "" } });
    await act(async () => { fireEvent.blur(field()); });
    expect(settingCalls().at(-1)).toEqual({ key: "ping_url", value: "" });
    expect(screen.queryByText(refusal)).toBeNull();
    expect((screen.getByRole("button", { name: "Send a test" }) as HTMLButtonElement).disabled).toBe(false);
    await emit(state({ ping_url: "" }));
    expect((screen.getByRole("button", { name: "Send a test" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("makes a new topic and sends a test ping, showing how it went", async () => {
    await mount();
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "New topic" })); });
    const sent = settingCalls().at(-1);
    expect(sent.key).toBe("ping_url");
    expect(sent.value).toMatch(/^https:\/\/ntfy\.sh\/quellstow-[0-9a-f]{24}$/);
    expect(field().value).toBe(sent.value);

    let done!: () => void;
    fake.answers.ping_test = new Promise<void>((r) => { done = r; });
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Send a test" })); });
    expect(screen.getByText("Sending…")).toBeTruthy();
    await act(async () => done());
    expect(screen.getByText("Sent. Subscribe to the same address in the ntfy app to get it.")).toBeTruthy();
    fake.failures.ping_test = "Couldn't reach ntfy.sh";
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Send a test" })); });
    expect(screen.getByText("Couldn't reach ntfy.sh")).toBeTruthy();
    // A state event leaves the note alone.
    await emit(state({ ping_url: sent.value }));
    expect(screen.getByText("Couldn't reach ntfy.sh")).toBeTruthy();
  });

  it("runs the update and connection commands, showing only their refusals", async () => {
    fake.answers.state = state({ update_ready: "0.6.0" });
    await mount();
    expect(screen.getByText("Version 0.6.0 is downloaded and ready to install")).toBeTruthy();
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Restart to update to 0.6.0" })); });
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Disconnect" })); });
    fake.failures.open_claude_settings = "/home/ana/.claude/settings.json isn't there any more";
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Open settings.json" })); });
    expect(fake.calls.filter(([c]) => c !== "state").map(([c, a]) => [c, a ?? null])).toEqual([
      ["check_updates", null], ["set_connected", { on: false }], ["open_claude_settings", null]]);
    expect(screen.getByRole("alert").textContent).toBe("/home/ana/.claude/settings.json isn't there any more");
    expect(document.querySelector(".s-dot")!.className).toBe("s-dot on");
    await emit(state({ connected: false, update_ready: null }));
    expect(screen.getByText("Not connected")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Connect" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeTruthy();
  });

  // [note, whether the update controls can do anything]
  it.each([
    ["Updates aren't set up in this build", false],
    ["This copy isn't installed, so it can't update itself", false],
    ["Up to date", true],
    [null, true],
  ] as const)("with the note %s the update controls are live: %s", async (note, live) => {
    fake.answers.state = state({ update_note: note });
    await mount();
    const check = screen.getByRole("checkbox", { name: /Update automatically/ }) as HTMLInputElement;
    const button = screen.getByRole("button", { name: "Check for updates" }) as HTMLButtonElement;
    expect([check.disabled, button.disabled]).toEqual([!live, !live]);
    if (note !== null) expect(screen.getByText(note)).toBeTruthy();
    fireEvent.click(button);
    fireEvent.click(check);
    expect(fake.calls.filter(([c]) => c === "check_updates" || c === "set_setting")).toEqual(live ? [["check_updates", undefined], ["set_setting", { key: "auto_update", value: false }]] : []);
  });
});
