// What the ask cards show: a tool call's input as a title and change lines,
// the permission suggestions as one sentence, and the answers of a question
// ask in the shape Claude Code takes them.

export interface ChangeLine {
  kind: "plain" | "del" | "add";
  text: string;
}

/** Every line of what the user is asked to allow: the card scrolls, it never cuts. */
export interface PermissionSummary {
  title: string;
  lines: ChangeLine[];
}

function text_of(v: unknown): string {
  return typeof v === "string" ? v : v == null ? "" : String(v);
}

function lines_of(v: unknown, kind: ChangeLine["kind"]): ChangeLine[] {
  return text_of(v).split("\n").map((text) => ({ kind, text }));
}

function change(edit: any): ChangeLine[] {
  return [...lines_of(edit?.old_string, "del"), ...lines_of(edit?.new_string, "add")];
}

function file_name(path: unknown): string {
  const p = text_of(path);
  const cut = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return cut < 0 ? p : p.slice(cut + 1);
}

function as_json(input: unknown): string {
  return JSON.stringify(input, null, 2) ?? "null";
}

export function describe_permission(tool: string, input: any): PermissionSummary {
  const inp = input && typeof input === "object" ? input : {};
  switch (tool) {
    case "Bash":
    case "PowerShell": {
      const d = text_of(inp.description);
      return { title: d !== "" ? d : `Run a ${tool} command`, lines: lines_of(inp.command, "plain") };
    }
    case "Edit":
      return { title: `Edit ${file_name(inp.file_path)}`, lines: change(inp) };
    case "MultiEdit": {
      const edits = Array.isArray(inp.edits) ? inp.edits : [];
      return { title: `Edit ${file_name(inp.file_path)}`, lines: edits.flatMap(change) };
    }
    case "Write": {
      const lines = lines_of(inp.content, "add");
      const n = lines.length;
      return { title: `Write ${file_name(inp.file_path)} · ${n} ${n === 1 ? "line" : "lines"}`, lines };
    }
    case "WebFetch":
      return { title: "Fetch a page", lines: lines_of(inp.url, "plain") };
  }
  const title = tool.startsWith("mcp__") ? tool.slice(5).replace("__", " · ") : tool;
  return { title, lines: lines_of(as_json(input), "plain") };
}

const DESTINATIONS: Record<string, string> = {
  localSettings: "this project's local settings",
  projectSettings: "this project's settings",
  userSettings: "your settings",
  session: "this session",
};

const MODES: Record<string, string> = {
  acceptEdits: "accept edits",
  default: "ask each time",
  plan: "plan mode",
  auto: "auto mode",
  bypassPermissions: "bypass permissions",
};

function own(table: Record<string, string>, key: unknown): string | undefined {
  return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : undefined;
}

/** One sentence for "Always allow"'s tooltip; empty when nothing would be remembered. */
export function describe_suggestions(suggestions: unknown): string {
  if (!Array.isArray(suggestions)) return "";
  const parts: string[] = [];
  for (const s of suggestions) {
    if (!s || typeof s !== "object") continue;
    const where = own(DESTINATIONS, s.destination) ?? "settings";
    if (s.type === "addRules") {
      const rules = (Array.isArray(s.rules) ? s.rules : []).map((r: any) => {
        const name = text_of(r?.toolName);
        const content = text_of(r?.ruleContent);
        return content === "" ? name : `${name}(${content})`;
      });
      parts.push(`Allow ${rules.join(", ")} in ${where}`);
    } else if (s.type === "setMode") {
      parts.push(`Switch ${where} to ${own(MODES, s.mode) ?? text_of(s.mode)}`);
    }
  }
  return parts.join("; ");
}

/** Each question's text mapped to its chosen labels, joined with ", ". */
export function collect_answers(questions: unknown, chosen: string[][]): Record<string, string> {
  // No prototype: a question that reads "__proto__" is a key like any other.
  const out: Record<string, string> = Object.create(null);
  (Array.isArray(questions) ? questions : []).forEach((q: any, i: number) => {
    out[text_of(q?.question)] = (chosen[i] ?? []).join(", ");
  });
  return out;
}
