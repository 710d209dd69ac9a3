// Answer Claude's multiple-choice questions, one at a time, by option or by
// typed text; the last question sends every answer at once.

import { useState } from "react";
import { AnswerBox } from "./AnswerBox";
import { collect_answers } from "./describe";
import type { TypedCardProps } from "./PlanCard";
import { use_answer } from "./use_answer";

export function QuestionCard({ ask, name, draft, setDraft, onTyping }: TypedCardProps) {
  const { armed, error, decide } = use_answer(ask.nonce);
  const questions: any[] = Array.isArray(ask.input?.questions) ? ask.input.questions : [];
  const [index, setIndex] = useState(0);
  const [chosen, setChosen] = useState<string[][]>(() => questions.map(() => []));
  const [boxOpen, setBoxOpen] = useState(false);

  const q = questions[index] ?? {};
  const options: any[] = Array.isArray(q.options) ? q.options : [];
  const multi = q.multiSelect === true;
  const mine = chosen[index] ?? [];
  const key = `${ask.nonce}:${index}`;
  const last = index >= questions.length - 1;
  const header = typeof q.header === "string" && q.header !== "" ? q.header : "Question";
  const typed = draft(key);

  const finish = (all: string[][]) => {
    if (last) void decide("answer", collect_answers(questions, all));
    else setIndex(index + 1);
  };
  const put = (labels: string[]) => {
    const all = questions.map((_, i) => chosen[i] ?? []);
    all[index] = labels;
    setChosen(all);
    return all;
  };
  const pick = (label: string) => {
    if (!multi) finish(put([label]));
    else put(mine.includes(label) ? mine.filter((l) => l !== label) : [...mine, label]);
  };
  const sendTyped = (text: string) => {
    const all = put(multi ? [...mine, text] : [text]);
    setBoxOpen(false);
    finish(all);
  };

  return (
    <div className="ask">
      <div className="ask-head">
        <span className="strong">{name}</span>
        <span className="tag">{questions.length > 1 ? `${header} · ${index + 1} of ${questions.length}` : header}</span>
      </div>
      <div className="ask-question">{typeof q.question === "string" ? q.question : ""}</div>
      {boxOpen ? (
        <AnswerBox key={key} text={typed} setText={(t) => setDraft(key, t)} placeholder="Your answer."
          sendLabel={last ? "Send" : "Next"} send={sendTyped} close={() => setBoxOpen(false)} onTyping={onTyping} />
      ) : (
        <>
          <div className="ask-options">
            {options.map((o, i) => {
              const label = typeof o?.label === "string" ? o.label : String(o?.label ?? "");
              const description = typeof o?.description === "string" ? o.description : "";
              return (
                <button key={i} type="button" className={mine.includes(label) ? "ask-option on" : "ask-option"}
                  disabled={!armed} onClick={() => pick(label)}>
                  <span className="ask-key">{i + 1}</span>
                  <span className="ask-label">
                    <span>{label}</span>
                    {description !== "" && description !== label && <small>{description}</small>}
                  </span>
                </button>
              );
            })}
            <button type="button" className="ask-option" disabled={!armed} onClick={() => setBoxOpen(true)}>
              <span className="ask-key">{options.length + 1}</span>
              <span className="ask-label"><span>{typed !== "" ? `“${typed}”…` : "Type an answer…"}</span></span>
            </button>
          </div>
          {multi && (
            <div className="ask-buttons">
              <button type="button" className="ask-send" disabled={!armed || mine.length === 0}
                onClick={() => finish(questions.map((_, i) => chosen[i] ?? []))}>{last ? "Send" : "Next"}</button>
            </div>
          )}
        </>
      )}
      {error && <div className="ask-error">{error}</div>}
    </div>
  );
}
