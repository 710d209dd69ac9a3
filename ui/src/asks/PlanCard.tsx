// Review a plan: approve it, approve and let Claude edit without asking, or
// send feedback typed in the answer box.

import { memo, startTransition, useEffect, useMemo, useState } from "react";
import type { AskView } from "../types";
import { AnswerBox } from "./AnswerBox";
import { InlineText } from "./InlineText";
import { parse_plan, type PlanBlock } from "./plan";
import { use_answer } from "./use_answer";

export interface TypedCardProps {
  ask: AskView;
  name: string;
  draft: (key: string) => string;
  setDraft: (key: string, text: string) => void;
  onTyping: (on: boolean) => void;
}

function Block({ b }: { b: PlanBlock }) {
  switch (b.kind) {
    case "code":
      return <pre>{b.text}</pre>;
    case "h":
      return <div className={`plan-h h${Math.min(b.level, 3)}`}><InlineText text={b.text} /></div>;
    case "li":
      return (
        <div className="plan-li" style={{ paddingLeft: 4 + 14 * b.level }}>
          <span className="plan-mark">{b.mark}</span>
          <span><InlineText text={b.text} /></span>
        </div>
      );
    default:
      return <p><InlineText text={b.text} /></p>;
  }
}

/** A part of a plan's body ends after this many blocks or characters. */
const PART_BLOCKS = 24;
const PART_CHARS = 2_000;

/** The blocks in parts: a part out of view is neither laid out nor painted (see .plan-part). */
export function split_parts(blocks: PlanBlock[]): PlanBlock[][] {
  const parts: PlanBlock[][] = [];
  let part: PlanBlock[] = [];
  let chars = 0;
  for (const b of blocks) {
    part.push(b);
    chars += b.text.length;
    if (part.length >= PART_BLOCKS || chars >= PART_CHARS) {
      parts.push(part);
      part = [];
      chars = 0;
    }
  }
  if (part.length > 0) parts.push(part);
  return parts;
}

// Drawn once per plan, not at every tick of the island's clock. The first part
// comes with the card; the rest follows once the card is on screen, as a
// transition that gives way to anything more urgent.
const PlanBody = memo(function PlanBody({ blocks }: { blocks: PlanBlock[] }) {
  const parts = useMemo(() => split_parts(blocks), [blocks]);
  const [shown, setShown] = useState(1);
  useEffect(() => {
    if (shown >= parts.length) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => startTransition(() => setShown(parts.length)));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [shown, parts.length]);
  return (
    <div className="ask-plan">
      {parts.slice(0, shown).map((part, n) => (
        <div key={n} className="plan-part">
          {part.map((b, i) => <Block key={i} b={b} />)}
        </div>
      ))}
    </div>
  );
});

export function PlanCard({ ask, name, draft, setDraft, onTyping }: TypedCardProps) {
  const { armed, error, decide } = use_answer(ask.nonce);
  const [boxOpen, setBoxOpen] = useState(false);
  const plan = typeof ask.input?.plan === "string" ? ask.input.plan : "";
  const blocks = useMemo(() => parse_plan(plan), [plan]);
  const key = ask.nonce;
  const text = draft(key);

  const sendFeedback = async (t: string) => {
    if (await decide("feedback", t)) setDraft(key, "");
  };

  return (
    <div className="ask plan">
      <div className="ask-head">
        <span className="strong">{name}</span>
        <span className="tag">Plan</span>
      </div>
      <PlanBody blocks={blocks} />
      {boxOpen ? (
        <AnswerBox text={text} setText={(t) => setDraft(key, t)} placeholder="What should Claude change?"
          sendLabel="Send feedback" send={sendFeedback} close={() => setBoxOpen(false)} onTyping={onTyping} />
      ) : (
        <div className="ask-buttons">
          <button type="button" className="ask-send" disabled={!armed} onClick={() => setBoxOpen(true)}>
            {text !== "" ? "Feedback…" : "Change it…"}
          </button>
          <button type="button" className="ask-send" disabled={!armed}
            title="Approve, and let Claude make its edits without asking for the rest of this session"
            onClick={() => decide("always")}>Approve, accept edits</button>
          <button type="button" className="ask-send allow" disabled={!armed} onClick={() => decide("allow")}>Approve</button>
        </div>
      )}
      {error && <div className="ask-error">{error}</div>}
    </div>
  );
}
