// The panel's slot for the first waiting ask: the card that fits its tool.
// The cards show the request in full whatever the privacy setting: the user
// has to see what they are answering (the backend holds no new ask in privacy mode).

import type { AskView, Typing } from "../types";
import { PermissionCard } from "./PermissionCard";
import { PlanCard } from "./PlanCard";
import { QuestionCard } from "./QuestionCard";
import "./asks.css";

export interface AskCardProps {
  ask: AskView;
  name: string;
  typing: Typing;
  privacy: boolean;
}

export function AskCard({ ask, name, typing }: AskCardProps) {
  const typed = { ask, name, draft: typing.draft, setDraft: typing.setDraft, onTyping: typing.onTyping };
  if (ask.tool === "ExitPlanMode") return <PlanCard {...typed} />;
  if (ask.tool === "AskUserQuestion") return <QuestionCard {...typed} />;
  return <PermissionCard ask={ask} name={name} />;
}
