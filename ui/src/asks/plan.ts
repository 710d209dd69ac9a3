// A small part of Markdown, enough for a plan: fenced code, headings, list
// items and paragraphs, and inline code and bold inside them. The result is
// plain data that the cards draw as React elements; nothing becomes HTML.

export interface PlanBlock {
  kind: "code" | "h" | "li" | "p";
  text: string;
  /** Heading level 1 to 6, or list nesting depth from 0; 0 otherwise. */
  level: number;
  /** A list item's bullet or number; empty otherwise. */
  mark: string;
}

export interface InlinePiece {
  kind: "code" | "bold" | "text";
  text: string;
}

const FENCE = /^\s*```/;
const HEADING = /^(#{1,6})\s+(.*)$/;
const ITEM = /^(\s*)([-*+]|\d+[.)])\s+(.*)$/;

export function parse_plan(text: string): PlanBlock[] {
  const lines = (typeof text === "string" ? text : "").split(/\r?\n/);
  const blocks: PlanBlock[] = [];
  let prevBlank = true;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (FENCE.test(line)) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i])) body.push(lines[i++]);
      blocks.push({ kind: "code", text: body.join("\n"), level: 0, mark: "" });
      prevBlank = false;
      continue;
    }
    const h = HEADING.exec(line);
    const li = h ? null : ITEM.exec(line);
    if (h) {
      blocks.push({ kind: "h", text: h[2], level: h[1].length, mark: "" });
    } else if (li) {
      const mark = /\d/.test(li[2]) ? li[2] : "•";
      blocks.push({ kind: "li", text: li[3], level: Math.floor(li[1].length / 2), mark });
    } else if (line.trim() !== "") {
      const last = blocks[blocks.length - 1];
      if (last?.kind === "p" && !prevBlank) last.text += " " + line.trim();
      else blocks.push({ kind: "p", text: line.trim(), level: 0, mark: "" });
    }
    prevBlank = line.trim() === "";
  }
  return blocks;
}

const SPAN = /`([^`]+)`|\*\*([^*]+)\*\*/g;

export function parse_inline(text: string): InlinePiece[] {
  const s = typeof text === "string" ? text : "";
  const out: InlinePiece[] = [];
  let at = 0;
  for (const m of s.matchAll(SPAN)) {
    if (m.index > at) out.push({ kind: "text", text: s.slice(at, m.index) });
    out.push(m[1] !== undefined ? { kind: "code", text: m[1] } : { kind: "bold", text: m[2] });
    at = m.index + m[0].length;
  }
  if (at < s.length) out.push({ kind: "text", text: s.slice(at) });
  return out;
}
