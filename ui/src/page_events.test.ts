/// <reference types="node" />
// The program's event payloads against the page's types. The C++ test
// PageEvents.WritesSamplesOfEachEventForThePage writes samples of each event, from the
// program's own writers, into the build folder; here the TypeScript compiler checks each one
// as an object literal of the type the page reads it as (a missing field, a field of another
// kind, or a field the page doesn't know fails), and every event must have a type here.
import { describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const SAMPLES = process.env.QS_PAGE_EVENT_SAMPLES ?? path.join(UI, "..", "build", "page-event-samples.json");

/** The type each event's payload is read as, by the event's name. */
const PAYLOAD_TYPES: Record<string, string> = {
  state: "UiState & IslandConfig",
  usage: "Usage",
  sessions: "Session[]",
  activities: "Activity[]",
  asks: "AskView[]",
  windows: "string[]",
  stats: "Stats",
  reminder: "Reminder | null",
  prs: "PrMap",
  media: "Media | null",
  keys: "AnswerKeys",
  hotkey: "string",
  hover: "boolean",
  seen: "boolean",
};

function check_source(samples: Record<string, unknown[]>): string {
  const from = (file: string) => JSON.stringify(path.join(UI, "src", file));
  const lines = [
    `import type { Activity, AskView, IslandConfig, Media, PrMap, Reminder, Session, Stats, Usage } from ${from("types")};`,
    `import type { UiState } from ${from("settings/notes")};`,
    `import type { AnswerKeys } from ${from("island/view")};`,
  ];
  for (const [event, list] of Object.entries(samples)) {
    list.forEach((sample, i) => {
      lines.push(`export const ${event}_${i}: ${PAYLOAD_TYPES[event]} = ${JSON.stringify(sample, null, 2)};`);
    });
  }
  return lines.join("\n") + "\n";
}

// ctest sets QS_PAGE_EVENT_SAMPLES and runs the C++ test first; a run without its file fails
// and says so.
function read_samples(): Record<string, unknown[]> {
  if (!existsSync(SAMPLES))
    throw new Error(`no event samples at ${SAMPLES}: run PageEvents.WritesSamplesOfEachEventForThePage first (ctest does)`);
  return JSON.parse(readFileSync(SAMPLES, "utf8")) as Record<string, unknown[]>;
}

describe("page events", () => {
  const samples = read_samples();

  it("has a payload type for each event the program sends", () => {
    expect(Object.keys(samples).sort()).toEqual(Object.keys(PAYLOAD_TYPES).sort());
  });

  it("each sample is a value of its event's type", () => {
    const dir = path.join(path.dirname(SAMPLES), "page-event-check");
    mkdirSync(dir, { recursive: true });
    const file = path.join(dir, "samples.ts");
    writeFileSync(file, check_source(samples));
    writeFileSync(path.join(dir, "tsconfig.json"), JSON.stringify({
      compilerOptions: {
        target: "ES2022", lib: ["ES2022", "DOM"], module: "ESNext", moduleResolution: "bundler",
        strict: true, noEmit: true, skipLibCheck: true,
      },
      files: [file],
    }));
    let report = "";
    try {
      execFileSync(path.join(UI, "node_modules", ".bin", "tsc"), ["-p", dir], { encoding: "utf8", stdio: "pipe" });
    } catch (e: any) {
      report = `${e.stdout ?? ""}${e.stderr ?? ""}` || String(e);
    }
    expect(report).toBe("");
  });
});
