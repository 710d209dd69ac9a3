import { parse_inline } from "./plan";

/** A line of a plan with its inline code and bold drawn; everything else stays text (plain text nodes). */
export function InlineText({ text }: { text: string }) {
  return (
    <>
      {parse_inline(text).map((piece, i) =>
        piece.kind === "code" ? <code key={i}>{piece.text}</code>
          : piece.kind === "bold" ? <strong key={i}>{piece.text}</strong>
          : piece.text)}
    </>
  );
}
