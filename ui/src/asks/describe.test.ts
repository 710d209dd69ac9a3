import { describe, expect, it } from "vitest";
import { collect_answers, describe_permission, describe_suggestions } from "./describe";
import { map_hotkey } from "./hotkey";
import { parse_inline, parse_plan } from "./plan";
import { ask } from "../test/payloads";

const del = (text: string) => ({ kind: "del", text });
const add = (text: string) => ({ kind: "add", text });
const plain = (text: string) => ({ kind: "plain", text });

describe("describe_permission", () => {
  it.each([
    ["Bash with a description", "Bash", { command: "npm test", description: "Run the tests" },
      "Run the tests", [plain("npm test")]],
    ["Bash without one", "Bash", { command: "ls\nrm x" }, "Run a Bash command", [plain("ls"), plain("rm x")]],
    ["PowerShell, no command", "PowerShell", {}, "Run a PowerShell command", [plain("")]],
    ["Edit of 2 lines into 3", "Edit", { file_path: "/src/app/main.ts", old_string: "a\nb", new_string: "c\nd\ne" },
      "Edit main.ts", [del("a"), del("b"), add("c"), add("d"), add("e")]],
    ["Edit with no old text", "Edit", { file_path: "C:\\src\\x.rs", new_string: "y" }, "Edit x.rs", [del(""), add("y")]],
    ["Edit keeps a carriage return", "Edit", { file_path: "f", old_string: "a\r\nb", new_string: "" },
      "Edit f", [del("a\r"), del("b"), add("")]],
    ["MultiEdit joins its edits", "MultiEdit", { file_path: "a/b.txt", edits: [{ old_string: "1", new_string: "2" },
      { old_string: "3", new_string: "4" }] }, "Edit b.txt", [del("1"), add("2"), del("3"), add("4")]],
    ["MultiEdit without edits", "MultiEdit", { file_path: "b.txt" }, "Edit b.txt", []],
    ["Write of two ended lines counts three", "Write", { file_path: "/n.txt", content: "one\ntwo\n" },
      "Write n.txt · 3 lines", [add("one"), add("two"), add("")]],
    ["Write of one line", "Write", { file_path: "n.txt", content: "one" }, "Write n.txt · 1 line", [add("one")]],
    ["Write with no path", "Write", { content: "x" }, "Write  · 1 line", [add("x")]],
    ["WebFetch", "WebFetch", { url: "https://example.com", prompt: "p" }, "Fetch a page", [plain("https://example.com")]],
    ["an MCP tool", "mcp__github__create_issue", { title: "t" }, "github · create_issue",
      [plain("{"), plain('  "title": "t"'), plain("}")]],
    ["an MCP tool with more parts", "mcp__a__b__c", {}, "a · b__c", [plain("{}")]],
    ["any other tool", "Glob", { pattern: "*.ts" }, "Glob", [plain("{"), plain('  "pattern": "*.ts"'), plain("}")]],
    ["any other tool, null input", "Task", null, "Task", [plain("null")]],
  ])("%s", (_name, tool, input, title, lines) => {
    expect(describe_permission(tool, input)).toEqual({ title, lines });
  });

  it("keeps every line of a long command, so Allow never approves lines the card hid", () => {
    const command = Array.from({ length: 31 }, (_, i) => `echo ${i}`).join("\n");
    const s = describe_permission("Bash", { command });
    expect(s.lines).toHaveLength(31);
    expect(s.lines[30]).toEqual(plain("echo 30"));
  });
});

describe("describe_suggestions", () => {
  const rule = { type: "addRules", destination: "session", rules: [{ toolName: "Bash", ruleContent: "npm test" }] };
  const mode = { type: "setMode", destination: "localSettings", mode: "acceptEdits" };
  it.each([
    ["a rule for this session", [rule], "Allow Bash(npm test) in this session"],
    ["a mode for local settings", [mode], "Switch this project's local settings to accept edits"],
    ["two joined", [rule, mode], "Allow Bash(npm test) in this session; Switch this project's local settings to accept edits"],
    ["bare tool names, several rules", [{ type: "addRules", destination: "userSettings",
      rules: [{ toolName: "Read" }, { toolName: "Edit", ruleContent: "" }, { toolName: "Bash", ruleContent: "ls:*" }] }],
      "Allow Read, Edit, Bash(ls:*) in your settings"],
    ["unknown destination and mode", [{ type: "setMode", destination: "elsewhere", mode: "turbo" }],
      "Switch settings to turbo"],
    ["a destination named like an object member", [{ type: "setMode", destination: "constructor", mode: "plan" }],
      "Switch settings to plan mode"],
    ["project settings, missing rules", [{ type: "addRules", destination: "projectSettings" }],
      "Allow  in this project's settings"],
    ["only other types", [{ type: "removeRules" }, { type: "addDirectories" }], ""],
    ["an empty list", [], ""],
    ["null", null, ""],
    ["not a list", { type: "addRules" }, ""],
  ])("%s", (_name, suggestions, text) => {
    expect(describe_suggestions(suggestions)).toBe(text);
  });
});

describe("parse_plan", () => {
  const p = (text: string) => ({ kind: "p", text, level: 0, mark: "" });
  const h = (text: string, level: number) => ({ kind: "h", text, level, mark: "" });
  const li = (text: string, level: number, mark = "•") => ({ kind: "li", text, level, mark });
  const code = (text: string) => ({ kind: "code", text, level: 0, mark: "" });
  it.each([
    ["heading, items and a paragraph", "# Plan\n\n- one\n  - nested\n2) two\nfirst line\nsecond line",
      [h("Plan", 1), li("one", 0), li("nested", 1), li("two", 0, "2)"), p("first line second line")]],
    ["CRLF lines and other markers", "## Steps\r\n* a\r\n+ b\r\n10. c", [h("Steps", 2), li("a", 0), li("b", 0), li("c", 0, "10.")]],
    ["no space after the marks, or indented: paragraphs", "#Title\n  # Indented", [p("#Title # Indented")]],
    ["seven marks are a paragraph", "####### x", [p("####### x")]],
    ["a blank line ends a paragraph", "a\n\n   \nb", [p("a"), p("b")]],
    ["a paragraph after a heading starts anew", "# H\nbody", [h("H", 1), p("body")]],
    ["a code block keeps its text", "Do:\n```ts\n  let x = 1;\n\n# not a heading\n```\nafter",
      [p("Do:"), code("  let x = 1;\n\n# not a heading"), p("after")]],
    ["an indented fence", "  ```\ncode\n  ```", [code("code")]],
    ["a fence never closed runs to the end", "```\na\n- b", [code("a\n- b")]],
    ["bold at a line start is no list item", "**Note** this", [p("**Note** this")]],
    ["empty", "", []],
  ])("%s", (_name, text, blocks) => {
    expect(parse_plan(text)).toEqual(blocks);
  });
});

describe("parse_inline", () => {
  it.each([
    ["code and bold", "Run `npm test` and **check** it", [
      { kind: "text", text: "Run " }, { kind: "code", text: "npm test" }, { kind: "text", text: " and " },
      { kind: "bold", text: "check" }, { kind: "text", text: " it" }]],
    ["a lone backtick stays", "it's a ` tick", [{ kind: "text", text: "it's a ` tick" }]],
    ["empty spans stay text", "`` and ****", [{ kind: "text", text: "`` and ****" }]],
    ["leftmost wins, no nesting", "`**x**` **`y`**", [{ kind: "code", text: "**x**" }, { kind: "text", text: " " },
      { kind: "bold", text: "`y`" }]],
    ["only a span", "**all**", [{ kind: "bold", text: "all" }]],
    ["markup-looking text is text", "<img src=x onerror=alert(1)>", [{ kind: "text", text: "<img src=x onerror=alert(1)>" }]],
    ["empty", "", []],
  ])("%s", (_name, text, pieces) => {
    expect(parse_inline(text)).toEqual(pieces);
  });
});

describe("collect_answers", () => {
  const qs = [{ question: "Which?" }, { question: "And?" }];
  it.each([
    ["labels joined, empty when none", qs, [["A", "B"], []], { "Which?": "A, B", "And?": "" }],
    ["missing choices count as none", qs, [["A"]], { "Which?": "A", "And?": "" }],
    ["the same text twice keeps the later", [{ question: "Q" }, { question: "Q" }], [["1"], ["2"]], { Q: "2" }],
    ["a question named like an object member", [{ question: "__proto__" }], [["x"]], { ["__proto__"]: "x" }],
    ["no questions", undefined, [], {}],
  ])("%s", (_name, questions, chosen, answers) => {
    const got = collect_answers(questions, chosen as string[][]);
    expect(JSON.parse(JSON.stringify(got))).toEqual(answers);
  });
});

describe("map_hotkey", () => {
  const question = (over: object = {}) => ({ question: "Pick", header: "H", multiSelect: false,
    options: [{ label: "Red", description: "" }, { label: "Blue", description: "" }], ...over });
  const qa = (...questions: object[]) => ask({ tool: "AskUserQuestion", input: { questions } });
  const plan = ask({ tool: "ExitPlanMode", input: { plan: "x" } });
  it.each([
    ["plan, allow", plan, "allow", { choice: "allow" }],
    ["plan, deny", plan, "deny", null],
    ["plan, digit", plan, "1", null],
    ["question, second option", qa(question()), "2", { choice: "answer", detail: { Pick: "Blue" } }],
    ["question, digit past the options", qa(question()), "3", null],
    ["question, allow", qa(question()), "allow", null],
    ["multi-select question", qa(question({ multiSelect: true })), "1", null],
    ["two questions", qa(question(), question({ question: "Other" })), "1", null],
    ["question without options", qa(question({ options: undefined })), "1", null],
    ["Bash, allow", ask(), "allow", { choice: "allow" }],
    ["Bash, deny", ask(), "deny", { choice: "deny" }],
    ["Bash, digit", ask(), "1", null],
  ])("%s", (_name, a, payload, result) => {
    const got = map_hotkey(a, payload);
    expect(got === null ? null : JSON.parse(JSON.stringify(got))).toEqual(result);
  });
});
