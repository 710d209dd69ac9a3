import { StrictMode, useRef, useState } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AskCard } from "./AskCard";
import { installFake, type FakeBridge } from "../test/fake_bridge";
import { ask } from "../test/payloads";
import type { AskView, Typing } from "../types";

let fake: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  fake = installFake("island", {});
});
afterEach(() => {
  vi.useRealTimers();
});

const advance = (ms: number) => act(async () => { vi.advanceTimersByTime(ms); });
const flush = () => act(async () => {});
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const click = (name: string | RegExp) => act(async () => { fireEvent.click(button(name)); });
const decides = () => fake.callsOf("decide");
const typingCalls = () => fake.callsOf("set_typing");

/** The page's drafts and typing flag, as the island page keeps them. */
function Host({ asks, log }: { asks: AskView; log?: string[] }) {
  const drafts = useRef(new Map<string, string>());
  const [, bump] = useState(0);
  const typing: Typing = {
    draft: (k) => drafts.current.get(k) ?? "",
    setDraft: (k, t) => { drafts.current.set(k, t); bump((n) => n + 1); },
    onTyping: (on) => { log?.push(`onTyping ${on}`); },
  };
  return <AskCard key={asks.nonce} ask={asks} name="shop" typing={typing} privacy={false} />;
}

async function mount(a: AskView, log?: string[]) {
  const r = render(<StrictMode><Host asks={a} log={log} /></StrictMode>);
  await flush();
  return { ...r, swap: async (b: AskView) => { r.rerender(<StrictMode><Host asks={b} log={log} /></StrictMode>); await flush(); } };
}

const plan = (text: string, nonce = "p".repeat(32)) => ask({ nonce, tool: "ExitPlanMode", input: { plan: text } });
const questions = (nonce: string, ...qs: object[]) => ask({ nonce, tool: "AskUserQuestion", input: { questions: qs } });
const q = (question: string, labels: string[], over: object = {}) => ({
  question, header: "", multiSelect: false, options: labels.map((label) => ({ label, description: "" })), ...over,
});

describe("PermissionCard", () => {
  it("is disarmed for 400 ms, and a new first ask disarms it again", async () => {
    const { swap } = await mount(ask({ suggestions: [{ type: "setMode", destination: "session", mode: "acceptEdits" }] }));
    const names = ["Deny", "Always allow", "Allow"];
    expect(names.map((n) => button(n).disabled)).toEqual([true, true, true]);
    await advance(399);
    expect(button("Allow").disabled).toBe(true);
    await advance(1);
    expect(names.map((n) => button(n).disabled)).toEqual([false, false, false]);

    await swap(ask({ nonce: "b".repeat(32), suggestions: [] }));
    expect(button("Allow").disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Always allow" })).toBeNull();
    await click("Allow");
    expect(decides()).toEqual([]);
    await advance(400);
    await click("Allow");
    expect(decides()).toEqual([{ nonce: "b".repeat(32), choice: "allow" }]);
  });

  it.each([
    ["Deny", "deny"],
    ["Always allow", "always"],
    ["Allow", "allow"],
  ])("%s sends %s with no detail", async (label, choice) => {
    await mount(ask({ suggestions: [{ type: "addRules", destination: "session", rules: [{ toolName: "Bash", ruleContent: "ls" }] }] }));
    await advance(400);
    expect(button("Always allow").title).toBe("Allow Bash(ls) in this session");
    await click(label);
    expect(decides()).toEqual([{ nonce: "a".repeat(32), choice }]);
  });

  it("shows every line of the change, marked, with nothing cut", async () => {
    const command = Array.from({ length: 40 }, (_, i) => `echo ${i}`).join("\n");
    const { unmount } = await mount(ask({ tool: "mcp__github__create_issue", input: { title: "<b>x</b>" } }));
    expect(screen.getByText("MCP")).toBeTruthy();
    expect(screen.getByText("github · create_issue")).toBeTruthy();
    expect(document.querySelector(".ask-change b")).toBeNull();
    expect(document.querySelector(".ask-change")!.textContent).toContain('"title": "<b>x</b>"');
    unmount();

    const { container, swap } = await mount(ask({ tool: "Bash", input: { command } }));
    expect(container.querySelectorAll(".ask-change .plain")).toHaveLength(40);
    expect(container.querySelector(".ask-change")!.textContent).toMatch(/echo 39$/);
    await swap(ask({ nonce: "e".repeat(32), tool: "Edit", input: { file_path: "/a/b.ts", old_string: "x\ny", new_string: "z" } }));
    const spans = [...container.querySelectorAll(".ask-change span")].map((s) => `${s.className}|${s.textContent}`);
    expect(spans).toEqual(["del|- x", "del|- y", "add|+ z"]);
    expect(screen.getByText("Edit b.ts")).toBeTruthy();
  });

  it("keeps a rejection on the card, stays usable, and a retry goes out again", async () => {
    await mount(ask());
    await advance(400);
    fake.failures.decide = "Claude isn't waiting for this any more";
    await click("Allow");
    expect(screen.getByText("Claude isn't waiting for this any more").className).toBe("ask-error");
    expect(button("Allow").disabled).toBe(false);
    fake.failures.decide = "Can't allow a Bash request";
    await click("Deny");
    expect(screen.getByText("Can't allow a Bash request")).toBeTruthy();
    delete fake.failures.decide;
    await click("Allow");
    expect(decides().map((d) => d.choice)).toEqual(["allow", "deny", "allow"]);
    // A later success leaves the last error in place; the next asks list removes the card.
    expect(screen.getByText("Can't allow a Bash request")).toBeTruthy();
  });
});

describe("PlanCard", () => {
  const PLAN = "# Basket page\n\nSteps:\n- add `Basket.tsx`\n  - wire **routes**\n1) test it\n```\nnpm test\n```\n<img src=x onerror=alert(1)>";

  it("draws the plan as elements, never as markup", async () => {
    const { container } = await mount(plan(PLAN));
    expect(container.querySelector(".plan-h.h1")!.textContent).toBe("Basket page");
    const items = [...container.querySelectorAll(".plan-li")] as HTMLElement[];
    expect(items.map((i) => [i.style.paddingLeft, i.querySelector(".plan-mark")!.textContent])).toEqual([
      ["4px", "•"], ["18px", "•"], ["4px", "1)"]]);
    expect(container.querySelector(".plan-li code")!.textContent).toBe("Basket.tsx");
    expect(container.querySelector(".plan-li strong")!.textContent).toBe("routes");
    expect(container.querySelector(".ask-plan pre")!.textContent).toBe("npm test");
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getByText("<img src=x onerror=alert(1)>").tagName).toBe("P");
    expect(screen.getByText("Plan").className).toBe("tag");
  });

  it("draws a long plan whole and in order: its top with the card, the rest right after", async () => {
    const lines = Array.from({ length: 400 }, (_, i) => `Step ${i} of the long plan.\n`);
    const { container } = await mount(plan(lines.join("\n")));
    const shown = () => [...container.querySelectorAll(".ask-plan p")].map((p) => p.textContent);
    expect(shown()[0]).toBe("Step 0 of the long plan.");
    await advance(100);
    expect(shown()).toEqual(lines.map((l) => l.trim()));
    expect(container.querySelectorAll(".plan-part").length).toBeGreaterThan(1);
  });

  it("approves with or without edits once armed", async () => {
    await mount(plan("x"));
    expect(["Change it…", "Approve, accept edits", "Approve"].every((n) => button(n).disabled)).toBe(true);
    await advance(400);
    expect(button("Approve, accept edits").title).toBe(
      "Approve, and let Claude make its edits without asking for the rest of this session");
    await click("Approve, accept edits");
    await click("Approve");
    expect(decides().map((d) => d.choice)).toEqual(["always", "allow"]);
  });

  it("sends trimmed feedback on Enter; Shift+Enter and blank text send nothing", async () => {
    const nonce = "p".repeat(32);
    await mount(plan("x"));
    await advance(400);
    await click("Change it…");
    const box = screen.getByRole("textbox") as HTMLTextAreaElement;
    expect(box.placeholder).toBe("What should Claude change? Enter sends, Shift+Enter for a new line");
    expect(button("Send feedback").disabled).toBe(true);
    fireEvent.change(box, { target: { value: "   " } });
    expect(fireEvent.keyDown(box, { key: "Enter" })).toBe(false); // its new line is suppressed
    fireEvent.change(box, { target: { value: "  keep the old API\nplease " } });
    expect(fireEvent.keyDown(box, { key: "Enter", shiftKey: true })).toBe(true); // the text area adds the line
    fireEvent.keyDown(box, { key: "Enter", isComposing: true });
    await flush();
    expect(decides()).toEqual([]);
    await act(async () => { fireEvent.keyDown(box, { key: "Enter" }); });
    expect(decides()).toEqual([{ nonce, choice: "feedback", detail: "keep the old API\nplease" }]);
    // The box stays open after a send until the ask goes away; the draft is cleared.
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("");
  });

  it("keeps the draft after a failed feedback and offers it back", async () => {
    await mount(plan("x"));
    await advance(400);
    await click("Change it…");
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "smaller steps" } });
    fake.failures.decide = "Claude isn't waiting for this any more";
    await click("Send feedback");
    expect(screen.getByText("Claude isn't waiting for this any more")).toBeTruthy();
    await act(async () => { fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" }); });
    expect(screen.queryByRole("textbox")).toBeNull();
    await click("Feedback…");
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("smaller steps");
  });
});

describe("AnswerBox", () => {
  it("takes the keyboard on open, focuses once that is granted, and gives it back on Escape", async () => {
    let grant!: () => void;
    fake.answers.set_typing = new Promise<void>((r) => { grant = r; });
    const log: string[] = [];
    await mount(plan("x"), log);
    await advance(400);
    log.length = 0;
    await act(async () => { fireEvent.click(button("Change it…")); });
    const box = screen.getByRole("textbox");
    expect(log[log.length - 1]).toBe("onTyping true");
    expect(typingCalls().at(-1)).toEqual({ on: true });
    expect(document.activeElement).not.toBe(box);
    await act(async () => { grant(); });
    expect(document.activeElement).toBe(box);

    const before = typingCalls().length;
    await act(async () => { fireEvent.keyDown(box, { key: "Escape" }); });
    expect(typingCalls().slice(before)).toEqual([{ on: false, giveBack: true }, { on: false }]);
    expect(log.at(-1)).toBe("onTyping false");
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(button("Change it…")).toBeTruthy();
  });

  it("closes when the window loses focus, without giving the focus back", async () => {
    await mount(plan("x"));
    await advance(400);
    await click("Change it…");
    const before = typingCalls().length;
    await act(async () => { window.dispatchEvent(new Event("blur")); });
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(typingCalls().slice(before)).toEqual([{ on: false }]);
    // A later blur reaches no closed box.
    await act(async () => { window.dispatchEvent(new Event("blur")); });
    expect(typingCalls().slice(before)).toEqual([{ on: false }]);
  });

  it("lets go of the keyboard when its card goes away", async () => {
    const log: string[] = [];
    const { swap } = await mount(plan("x"), log);
    await advance(400);
    await click("Change it…");
    const before = typingCalls().length;
    await swap(ask());
    expect(typingCalls().slice(before)).toEqual([{ on: false }]);
    expect(log.at(-1)).toBe("onTyping false");
  });
});

describe("QuestionCard", () => {
  const N = "q".repeat(32);

  it("steps through single-choice questions and sends every answer from the last", async () => {
    await mount(questions(N, q("Colour?", ["Red", "Blue"], { header: "Colour" }), q("Size?", ["S", "M"])));
    expect(screen.getByText("Colour · 1 of 2")).toBeTruthy();
    await advance(400);
    await click(/Blue/);
    expect(screen.getByText("Question · 2 of 2")).toBeTruthy();
    expect(screen.getByText("Size?")).toBeTruthy();
    expect(decides()).toEqual([]);
    await click(/M$/);
    expect(decides()).toEqual([{ nonce: N, choice: "answer", detail: { "Colour?": "Blue", "Size?": "M" } }]);
    // It stays on the last question, so a failed send can be repeated.
    expect(screen.getByText("Size?")).toBeTruthy();
  });

  it("toggles multi-select options, keeps their order, and sends with the button", async () => {
    await mount(questions(N, q("Which?", ["A", "B", "C"], { multiSelect: true })));
    await advance(400);
    expect(button("Send").disabled).toBe(true);
    await click(/^1A/);
    await click(/^3C/);
    await click(/^1A/);
    await click(/^2B/);
    expect(button(/^3C/).className).toBe("ask-option on");
    expect(button(/^1A/).className).toBe("ask-option");
    await click("Send");
    expect(decides()).toEqual([{ nonce: N, choice: "answer", detail: { "Which?": "C, B" } }]);
  });

  it("adds a typed answer after the chosen options and keeps the typing draft per question", async () => {
    await mount(questions(N, q("Which?", ["A", "B"], { multiSelect: true }), q("Why?", ["X"])));
    await advance(400);
    expect(button("Next").disabled).toBe(true);
    await click(/^1A/);
    await click(/Type an answer…/);
    const box = screen.getByRole("textbox") as HTMLTextAreaElement;
    expect(box.placeholder).toBe("Your answer. Enter sends, Shift+Enter for a new line");
    fireEvent.change(box, { target: { value: " mine " } });
    await click("Next");
    expect(screen.getByText("Why?")).toBeTruthy();
    // The second question has its own, empty, draft.
    expect(screen.getByText("Type an answer…")).toBeTruthy();
    await click(/Type an answer…/);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "because" } });
    await act(async () => { fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" }); });
    expect(screen.getByText("“because”…")).toBeTruthy();
    await click(/^1X/);
    expect(decides()).toEqual([{ nonce: N, choice: "answer", detail: { "Which?": "A, mine", "Why?": "X" } }]);
  });

  it("shows a description only when it says more than the label, and copes with no options", async () => {
    const { unmount } = await mount(questions(N, { question: "Q", options: [
      { label: "Fast", description: "Skips the tests" }, { label: "Same", description: "Same" }] }));
    expect(screen.getByText("Skips the tests").tagName).toBe("SMALL");
    expect(document.querySelectorAll(".ask-label small")).toHaveLength(1);
    unmount();
    await mount(questions(N, { question: "Free text?" }));
    await advance(400);
    expect(screen.getByText("Question")).toBeTruthy();
    await click(/^1Type an answer…/);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "ok" } });
    await click("Send");
    expect(decides()).toEqual([{ nonce: N, choice: "answer", detail: { "Free text?": "ok" } }]);
  });
});
