/// <reference types="node" />
// The island shows each status a session can be in. LiveStatuses.WritesEachStatusForThePage
// writes the page's name of each status of the program into the build folder; each must have
// its row here, and the island, collapsed or open, must say it for a session in that status
// alone.
import { StrictMode } from "react";
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import path from "node:path";
import { IslandPage } from "./IslandPage";
import { installFake } from "../test/fake_bridge";
import { NOW, session } from "../test/payloads";
import { UI, read_program_sample } from "../test/type_check";
import type { Session } from "../types";

const STATUSES = process.env.QS_LIVE_STATUSES ?? path.join(UI, "..", "build", "live-statuses.json");

/** The flags of a session (each status of the program is one). */
type Flag = { [K in keyof Session]-?: Session[K] extends boolean ? K : never }[keyof Session];

/** What the island says of a session in each status alone (collapsed or open): a flag of
 *  Session without its row doesn't compile. */
const SHOWN: Record<Flag, string> = {
  working: "Thinking",
  needsYou: "Needs you",
  compacting: "compacting context",
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

/** The island's words with `s` the only session: collapsed, then with its panel open. */
async function island_text(s: Session): Promise<string> {
  const fake = installFake("island", { snapshot: [s] });
  const r = render(<StrictMode><IslandPage /></StrictMode>);
  await act(async () => {});
  const island = () => (document.querySelector(".island") as HTMLElement).textContent ?? "";
  const collapsed = island();
  await act(async () => fake.emit("hover", true));
  await act(async () => { vi.advanceTimersByTime(120); });
  const open = island();
  r.unmount();
  return `${collapsed}\n${open}`;
}

describe("the island shows each status", () => {
  // ctest sets QS_LIVE_STATUSES and runs the C++ test first.
  const statuses = read_program_sample<string[]>(STATUSES, "LiveStatuses.WritesEachStatusForThePage");
  const recent = { turnStartedMs: NOW - 5_000, lastEventMs: NOW - 1_000 };

  it("has a row for each status of the program", () => {
    expect([...statuses].sort()).toEqual(Object.keys(SHOWN).sort());
  });

  it.each(statuses)("%s", async (status) => {
    const words = SHOWN[status as Flag];
    expect(words, `no row for ${status}`).toBeDefined();
    expect(await island_text(session({ ...recent, [status]: true }))).toContain(words);
    expect(await island_text(session(recent))).not.toContain(words);
  });
});
