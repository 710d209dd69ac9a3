// What an ask card derives from its ask: a long plan parsed, and a long Write
// turned into change lines (the card keeps every line, so its size matters).
import { bench } from "vitest";
import { describe_permission } from "./describe";
import { parse_plan } from "./plan";

const PLAN = Array.from({ length: 500 }, (_, i) => [
  `## Step ${i}`, `- change \`src/file${i}.ts\` so the **basket** holds item ${i}`, `  - and its test`,
  `A paragraph about step ${i} that runs`, `over two lines.`, "", "```", `npm test -- ${i}`, "```", "",
].join("\n")).join("\n");
const CONTENT = Array.from({ length: 10_000 }, (_, i) => `export const line${i} = ${i}; // ${"x".repeat(40)}`).join("\n");

bench("parse_plan, 5,000 lines", () => {
  parse_plan(PLAN);
}, { time: 1000 });

bench("describe_permission, a Write of 10,000 lines", () => {
  describe_permission("Write", { file_path: "/src/big.ts", content: CONTENT });
}, { time: 1000 });
