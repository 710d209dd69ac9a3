/// <reference types="node" />
// The program's event payloads against the page's types. The C++ test
// PageEvents.WritesSamplesOfEachEventForThePage writes samples of each event, from the
// program's own writers, into the build folder; here the TypeScript compiler checks each one
// as an object literal of the type the page reads it as (PageEventPayloads in page_events.ts: a
// missing field, a field of another kind, or a field the page doesn't know fails), and every
// event must have its type there. PageEvents.EachEventIsSentByTheProgramToItsWindow writes the
// windows each event reached when the program sent it: each event a page listens for must
// reach that page's window.
import { createElement, type FunctionComponent } from "react";
import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import path from "node:path";
import { PAGE_EVENT_NAMES } from "./page_events";
import { IslandPage } from "./island/IslandPage";
import { SettingsPage } from "./settings/SettingsPage";
import { installFake } from "./test/fake_bridge";
import { UI, from_src, read_program_sample, type_check } from "./test/type_check";

const SAMPLES = process.env.QS_PAGE_EVENT_SAMPLES ?? path.join(UI, "..", "build", "page-event-samples.json");
const WINDOWS = process.env.QS_PAGE_EVENT_WINDOWS ?? path.join(UI, "..", "build", "page-event-windows.json");

/** Each window's page, by the label the program gives its window. */
const PAGES: Record<string, FunctionComponent> = { island: IslandPage, settings: SettingsPage };

/** The events a page listens for once mounted in the window of `label`. */
async function heard_by(label: string, page: FunctionComponent): Promise<string[]> {
  const fake = installFake(label, {});
  const r = render(createElement(page));
  await act(async () => {});
  const names = [...fake.live.keys()].filter((name) => fake.live.get(name)!.size > 0);
  r.unmount();
  return names;
}

function check_source(samples: Record<string, unknown[]>): string {
  const lines = [`import type { PageEventPayloads } from ${from_src("page_events")};`];
  for (const [event, list] of Object.entries(samples)) {
    list.forEach((sample, i) => {
      lines.push(`export const ${event}_${i}: PageEventPayloads[${JSON.stringify(event)}] = ${JSON.stringify(sample, null, 2)};`);
    });
  }
  return lines.join("\n") + "\n";
}

describe("page events", () => {
  // ctest sets QS_PAGE_EVENT_SAMPLES and runs the C++ test first.
  const samples = read_program_sample<Record<string, unknown[]>>(SAMPLES, "PageEvents.WritesSamplesOfEachEventForThePage");

  it("has a payload type for each event the program sends", () => {
    expect(Object.keys(samples).sort()).toEqual([...PAGE_EVENT_NAMES].sort());
  });

  it("each event a page listens for reaches that page's window", async () => {
    // ctest sets QS_PAGE_EVENT_WINDOWS and runs the C++ test first.
    const windows = read_program_sample<Record<string, string[]>>(WINDOWS, "PageEvents.EachEventIsSentByTheProgramToItsWindow");
    expect(Object.keys(windows).sort()).toEqual([...PAGE_EVENT_NAMES].sort());
    const unheard = new Set<string>(PAGE_EVENT_NAMES);
    for (const [label, page] of Object.entries(PAGES)) {
      for (const event of await heard_by(label, page)) {
        unheard.delete(event);
        // "": every window.
        expect(windows[event]?.some((w) => w === "" || w === label), `\`${event}\` to the ${label} window`).toBe(true);
      }
    }
    expect([...unheard], "events no page listens for").toEqual([]);
  });

  it("each sample is a value of its event's type", () => {
    const report = type_check(path.join(path.dirname(SAMPLES), "page-event-check"), check_source(samples));
    expect(report).toBe("");
  });
});
