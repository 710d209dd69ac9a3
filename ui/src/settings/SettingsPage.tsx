// The settings window's page: every setting, the update state and the
// connection with Claude Code. It shows the last state record it received and
// writes each change at once; the backend's next `state` replaces the copy.

import { useEffect, useId, useState, type ReactNode } from "react";
import { invoke, listen } from "../bridge";
import { BUILD_VERSION } from "../version";
import {
  answer_keys_note, connection_note, make_topic_url, minute_options, ping_heading_note, update_note, updates_unavailable,
  type BooleanSettingKey, type MinuteKey, type SettingKey, type Settings, type UiState,
} from "./notes";
import "./settings.css";

type Write = <K extends SettingKey>(key: K, value: Settings[K]) => void;

function Stack({ text, note, bold }: { text: ReactNode; note?: string; bold?: boolean }) {
  return (
    <span className="s-stack">
      {bold ? <b>{text}</b> : <span>{text}</span>}
      {note !== undefined && <span className="s-note">{note}</span>}
    </span>
  );
}

function CheckRow({ copy, write, k, text, note, disabled = false }: {
  copy: UiState; write: Write; k: BooleanSettingKey; text: string; note?: string; disabled?: boolean;
}) {
  return (
    <label className={(note !== undefined ? "s-row tall" : "s-row") + (disabled ? " off" : "")}>
      <Stack text={text} note={note} />
      <input type="checkbox" checked={copy[k] === true} disabled={disabled}
        onChange={(e) => { if (!disabled) write(k, e.target.checked); }} />
    </label>
  );
}

function SelectRow({ copy, write, k, text }: { copy: UiState; write: Write; k: MinuteKey; text: string }) {
  return (
    <label className="s-row">
      <Stack text={text} />
      <select value={String(copy[k])} onChange={(e) => write(k, Number(e.target.value))}>
        {minute_options(k, copy[k]).map((o) => <option key={o.value} value={o.value}>{o.text}</option>)}
      </select>
    </label>
  );
}

/** The ping address: edited freely, written when the field is left. */
function PingField({ stored, setNote }: { stored: string; setNote: (note: string | null) => void }) {
  const [text, setText] = useState(stored);
  const commit = () => {
    const trimmed = text.trim();
    setText(trimmed);
    if (trimmed === stored) return;
    invoke("set_setting", { key: "ping_url", value: trimmed }).then(
      () => setNote(null),
      (e) => {
        setText(stored);
        setNote(String(e));
      },
    );
  };
  return (
    <input className="s-input" type="url" aria-label="ntfy address" placeholder={`https://ntfy.sh/your-topic`}
      spellCheck={false} value={text} onChange={(e) => setText(e.target.value)} onBlur={commit}
      onKeyDown={(e) => { if (e.key === "Enter") e.currentTarget.blur(); }} />
  );
}

export function SettingsPage() {
  const [copy, setCopy] = useState<UiState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pingNote, setPingNote] = useState<string | null>(null);
  const styleLabel = useId();

  useEffect(() => {
    let live = true;
    let heard = false;
    const take = (s: unknown) => { if (live && s && typeof s === "object") setCopy(s as UiState); };
    // An event is always newer than the load's answer: once one came, the answer is stale.
    invoke("state").then((s) => { if (!heard) take(s); }, () => {});
    const off = listen("state", (s) => { heard = true; take(s); });
    return () => {
      live = false;
      off();
    };
  }, []);

  if (!copy) return null;

  const write: Write = (key, value) => {
    setError(null);
    setCopy((c) => (c ? { ...c, [key]: value } : c));
    invoke("set_setting", { key, value }).catch((e) => setError(String(e)));
  };
  const run = (name: string, args?: object) => {
    setError(null);
    invoke(name, args).catch((e) => setError(String(e)));
  };
  const sendTest = () => {
    setPingNote("Sending…");
    invoke("ping_test").then(
      () => setPingNote("Sent. Subscribe to the same address in the ntfy app to get it."),
      (e) => setPingNote(String(e)),
    );
  };
  const row = { copy, write };
  const pingUrl = typeof copy.ping_url === "string" ? copy.ping_url : "";
  const ready = typeof copy.update_ready === "string" && copy.update_ready !== "" ? copy.update_ready : null;
  const noUpdates = updates_unavailable(copy);

  return (
    <main className="s-page">
      <h2 className="s-head">Placement</h2>
      <label className="s-row">
        <Stack text="Monitor" />
        <select value={String(copy.monitor)} onChange={(e) => write("monitor", e.target.value)}>
          <option value="primary">Primary monitor</option>
          <option value="cursor">Follow the cursor</option>
        </select>
      </label>
      <div className="s-row">
        <span id={styleLabel}>Style</span>
        <div role="radiogroup" aria-labelledby={styleLabel} className="s-radios">
          <label><input type="radio" name="style" checked={copy.style === "notch"} onChange={() => write("style", "notch")} />Notch</label>
          <label><input type="radio" name="style" checked={copy.style === "island"} onChange={() => write("style", "island")} />Island</label>
        </div>
      </div>

      <h2 className="s-head">Behaviour</h2>
      <CheckRow {...row} k="hide_when_idle" text="Hide when there are no sessions" />
      <CheckRow {...row} k="hide_in_fullscreen" text="Hide over fullscreen apps" />
      <CheckRow {...row} k="exclude_from_capture" text="Leave out of screen recordings and shares"
        note="Not available here: on X11 any program can capture the screen. The setting is kept." />
      <CheckRow {...row} k="privacy" text="Privacy mode: hide file names, commands, prompts and replies" />
      <CheckRow {...row} k="check_usage" text="Show your usage limits (asks Anthropic every 5 minutes)" />
      <CheckRow {...row} k="show_media" text="Show what's playing" />
      <CheckRow {...row} k="show_prs" text="Show each session's pull request and CI (uses gh)" />
      <CheckRow {...row} k="answer_keys" text="Answer with Ctrl+Alt+Y, N and 1 to 9" note={answer_keys_note(copy)} />
      <CheckRow {...row} k="start_with_windows" text="Start at login" />

      <h2 className="s-head">Alerts</h2>
      <CheckRow {...row} k="sound_done" text="Play a sound when a turn finishes" />
      <CheckRow {...row} k="sound_needs" text="Play a sound when a session needs you" />
      <SelectRow {...row} k="long_tool_minutes" text="Point out a tool running longer than" />
      <SelectRow {...row} k="break_minutes" text="Remind me to take a break" />
      <div className="s-row tall">
        <Stack text="Ping my phone when a session needs me and I'm away" note={ping_heading_note(pingNote, copy)} />
      </div>
      <div className="s-row">
        <PingField key={pingUrl} stored={pingUrl} setNote={setPingNote} />
        <span className="s-buttons">
          <button type="button" onClick={() => { setPingNote(null); write("ping_url", make_topic_url()); }}>New topic</button>
          <button type="button" disabled={pingUrl === ""} onClick={sendTest}>Send a test</button>
        </span>
      </div>
      <SelectRow {...row} k="ping_after_minutes" text="Away after no input for" />

      <h2 className="s-head">Updates</h2>
      <CheckRow {...row} k="auto_update" text="Update automatically" disabled={noUpdates} />
      <div className="s-row tall">
        <Stack bold text={`Quellstow ${copy.version ?? BUILD_VERSION}`} note={update_note(copy)} />
        <button type="button" disabled={noUpdates} onClick={() => run("check_updates")}>
          {ready !== null ? `Restart to update to ${ready}` : "Check for updates"}
        </button>
      </div>

      <h2 className="s-head">Claude Code</h2>
      <div className="s-row tall">
        <span className="s-stack">
          <b><span className={copy.connected ? "s-dot on" : "s-dot"} />{copy.connected ? "Connected" : "Not connected"}</b>
          <span className="s-note">{connection_note(copy)}</span>
        </span>
        <span className="s-buttons">
          <button type="button" onClick={() => run("open_claude_settings")}>Open settings.json</button>
          <button type="button" onClick={() => run("set_connected", { on: !copy.connected })}>
            {copy.connected ? "Disconnect" : "Connect"}
          </button>
        </span>
      </div>

      {error !== null && <p className="s-error" role="alert">{error}</p>}
    </main>
  );
}
