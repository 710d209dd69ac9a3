// The panel's slot for the first waiting ask. The full cards (permission,
// plan review, questions) replace this; for now it names the request.

import type { AskView, Typing } from "../types";
import { summarize_ask } from "../island/view";

export interface AskCardProps {
  ask: AskView;
  name: string;
  typing: Typing;
  privacy: boolean;
}

export function AskCard({ ask, name, privacy }: AskCardProps) {
  return (
    <div className="ask" data-nonce={ask.nonce}>
      <div className="ask-head">
        <span className="strong">{name}</span>
        <span className="tag">Needs you</span>
      </div>
      <div className="mono ask-line">{summarize_ask(ask, privacy)}</div>
    </div>
  );
}
