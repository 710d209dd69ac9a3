// The cards inside the real island page: drafts outlive the panel, typing
// keeps it open, and answer keys go through map_hotkey.

import { StrictMode } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { IslandPage } from "../island/IslandPage";
import { installFake, type FakeBridge } from "../test/fake_bridge";
import { ask, session } from "../test/payloads";

let fake: FakeBridge;
beforeEach(() => {
  vi.useFakeTimers();
  fake = installFake("island", {});
});
afterEach(() => vi.useRealTimers());

const advance = (ms: number) => act(async () => { vi.advanceTimersByTime(ms); });
const emit = (event: string, payload: unknown) => act(async () => fake.emit(event, payload));
const view = () => (document.querySelector(".island") as HTMLElement).dataset.view;
const click = (name: string | RegExp) => act(async () => { fireEvent.click(screen.getByRole("button", { name })); });

async function mount(asks: unknown[]) {
  fake.answers.snapshot = [session({ needsYou: true })];
  fake.answers.asks = asks;
  render(<StrictMode><IslandPage /></StrictMode>);
  await act(async () => {});
}

describe("ask cards on the island", () => {
  it("keeps a typed plan draft across closing and reopening the panel", async () => {
    await mount([ask({ tool: "ExitPlanMode", input: { plan: "# Plan" } })]);
    await emit("hover", true);
    await advance(120);
    expect(view()).toBe("panel");
    await advance(400);
    await click("Change it…");
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "use SQLite" } });
    // Typing holds the panel open after the pointer leaves.
    await emit("hover", false);
    await advance(1_000);
    expect(view()).toBe("panel");
    await act(async () => { fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" }); });
    await emit("hover", true);
    await emit("hover", false);
    await advance(1_000);
    expect(view()).not.toBe("panel");

    await emit("hover", true);
    await advance(120);
    expect(screen.getByRole("button", { name: "Feedback…" })).toBeTruthy();
    await advance(400);
    await click("Feedback…");
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("use SQLite");
  });

  it("answers a single question with its digit key once the ask has been first for 400 ms", async () => {
    const a = ask({ tool: "AskUserQuestion", input: { questions: [{ question: "Which DB?", header: "DB",
      multiSelect: false, options: [{ label: "SQLite", description: "" }, { label: "Postgres", description: "" }] }] } });
    await mount([a]);
    await emit("hotkey", "2");
    expect(fake.callsOf("decide")).toEqual([]);
    await advance(400);
    await emit("hotkey", "3");
    await emit("hotkey", "allow");
    await emit("hotkey", "2");
    expect(fake.callsOf("decide")).toEqual([{ nonce: a.nonce, choice: "answer", detail: { "Which DB?": "Postgres" } }]);
  });
});
