// The typed-answer box of the plan and question cards. While it is open the
// island holds the keyboard (set_typing) and the panel stays open (onTyping).

import { useEffect, useRef, type KeyboardEvent } from "react";
import { invoke } from "../bridge";

export interface AnswerBoxProps {
  text: string;
  setText: (text: string) => void;
  placeholder: string;
  send: (text: string) => void;
  sendLabel: string;
  close: () => void;
  onTyping: (on: boolean) => void;
}

export function AnswerBox(p: AnswerBoxProps) {
  const area = useRef<HTMLTextAreaElement>(null);
  // The latest callbacks, for the mount effect and the window listener.
  const props = useRef(p);
  props.current = p;

  useEffect(() => {
    let live = true;
    props.current.onTyping(true);
    invoke("set_typing", { on: true }).then(() => { if (live) area.current?.focus(); }, () => {});
    const onBlur = () => props.current.close();
    window.addEventListener("blur", onBlur);
    return () => {
      live = false;
      window.removeEventListener("blur", onBlur);
      invoke("set_typing", { on: false }).catch(() => {});
      props.current.onTyping(false);
    };
  }, []);

  const trimmed = p.text.trim();
  const send = () => {
    if (trimmed === "") return;
    invoke("set_typing", { on: false, giveBack: true }).catch(() => {});
    p.send(trimmed);
  };
  const cancel = () => {
    invoke("set_typing", { on: false, giveBack: true }).catch(() => {});
    p.close();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // Enter that confirms an input method's composition is the method's, not a send.
    if (e.nativeEvent.isComposing) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape") {
      e.preventDefault();
      cancel();
    }
  };

  return (
    <>
      <textarea ref={area} className="ask-text" rows={2} value={p.text}
        placeholder={`${p.placeholder} Enter sends, Shift+Enter for a new line`}
        onChange={(e) => p.setText(e.target.value)} onKeyDown={onKeyDown} />
      <div className="ask-buttons">
        <button type="button" className="ask-send" onClick={cancel}>Cancel</button>
        <button type="button" className="ask-send allow" disabled={trimmed === ""} onClick={send}>{p.sendLabel}</button>
      </div>
    </>
  );
}
