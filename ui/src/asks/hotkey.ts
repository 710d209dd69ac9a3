// Turning a global answer key into a decision for the first ask.

import type { AskView } from "../types";
import { collect_answers } from "./describe";

export interface HotkeyChoice {
  choice: string;
  detail?: unknown;
}

/** The decision an answer key makes for this ask, or null when it makes none. */
export function map_hotkey(ask: AskView, payload: string): HotkeyChoice | null {
  if (ask.tool === "ExitPlanMode") return payload === "allow" ? { choice: "allow" } : null;
  if (ask.tool === "AskUserQuestion") {
    const questions = ask.input?.questions;
    if (!Array.isArray(questions) || questions.length !== 1 || questions[0]?.multiSelect === true) return null;
    if (!/^[1-9]$/.test(payload)) return null;
    const options = Array.isArray(questions[0]?.options) ? questions[0].options : [];
    const option = options[Number(payload) - 1];
    if (option === undefined) return null;
    return { choice: "answer", detail: collect_answers(questions, [[String(option?.label ?? "")]]) };
  }
  return payload === "allow" || payload === "deny" ? { choice: payload } : null;
}
