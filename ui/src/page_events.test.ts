/// <reference types="node" />
// The program's event payloads against the page's types. The C++ test
// PageEvents.WritesSamplesOfEachEventForThePage writes samples of each event, from the
// program's own writers, into the build folder; here the TypeScript compiler checks each one
// as an object literal of the type the page reads it as (PageEventPayloads in page_events.ts: a
// missing field, a field of another kind, or a field the page doesn't know fails), and every
// event must have its type there.
import { describe, expect, it } from "vitest";
import path from "node:path";
import { PAGE_EVENT_NAMES } from "./page_events";
import { UI, from_src, read_program_sample, type_check } from "./test/type_check";

const SAMPLES = process.env.QS_PAGE_EVENT_SAMPLES ?? path.join(UI, "..", "build", "page-event-samples.json");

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

  it("each sample is a value of its event's type", () => {
    const report = type_check(path.join(path.dirname(SAMPLES), "page-event-check"), check_source(samples));
    expect(report).toBe("");
  });
});
