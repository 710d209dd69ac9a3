// Allow or deny one tool call. The card shows every line of what Allow
// approves, in a block that scrolls.

import { memo, useMemo } from "react";
import type { AskView } from "../types";
import { describe_permission, describe_suggestions, type ChangeLine } from "./describe";
import { use_answer } from "./use_answer";

const PREFIX: Record<ChangeLine["kind"], string> = { plain: "", del: "- ", add: "+ " };

// Drawn once per ask: the panel re-renders with each event and a Write can be long.
const ChangeBlock = memo(function ChangeBlock({ lines }: { lines: ChangeLine[] }) {
  return (
    <pre className="ask-change">
      {lines.map((l, i) => (
        <span key={i} className={l.kind}>{PREFIX[l.kind]}{l.text}</span>
      ))}
    </pre>
  );
});

export function PermissionCard({ ask, name }: { ask: AskView; name: string }) {
  const { armed, error, decide } = use_answer(ask.nonce);
  const tool = typeof ask.tool === "string" ? ask.tool : "";
  const summary = useMemo(() => describe_permission(tool, ask.input), [tool, ask.input]);
  const always = describe_suggestions(ask.suggestions);
  return (
    <div className="ask">
      <div className="ask-head">
        <span className="strong">{name}</span>
        <span className="tag">{tool.startsWith("mcp__") ? "MCP" : tool}</span>
      </div>
      <div className="ask-question">{summary.title}</div>
      <ChangeBlock lines={summary.lines} />
      <div className="ask-buttons">
        <button type="button" className="ask-send" disabled={!armed} onClick={() => decide("deny")}>Deny</button>
        {always !== "" && (
          <button type="button" className="ask-send" disabled={!armed} title={always}
            onClick={() => decide("always")}>Always allow</button>
        )}
        <button type="button" className="ask-send allow" disabled={!armed} onClick={() => decide("allow")}>Allow</button>
      </div>
      {error && <div className="ask-error">{error}</div>}
    </div>
  );
}
