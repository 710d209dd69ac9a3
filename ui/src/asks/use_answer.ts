// The answering half of every ask card: disarmed for its first 400 ms, then
// `decide` with the card's nonce, keeping the last rejection as the card's error.

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";

export const ARM_MS = 400;

export interface Answer {
  armed: boolean;
  error: string | null;
  decide: (choice: string, detail?: unknown) => Promise<boolean>;
}

export function use_answer(nonce: string): Answer {
  const [armed, setArmed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    setArmed(false);
    const t = setTimeout(() => setArmed(true), ARM_MS);
    return () => {
      live.current = false;
      clearTimeout(t);
    };
  }, [nonce]);

  const decide = useCallback(async (choice: string, detail?: unknown) => {
    const args: Record<string, unknown> = { nonce, choice };
    if (detail !== undefined) args.detail = detail;
    try {
      await invoke("decide", args);
      return true;
    } catch (e) {
      if (live.current) setError(String(e));
      return false;
    }
  }, [nonce]);

  return { armed, error, decide };
}
