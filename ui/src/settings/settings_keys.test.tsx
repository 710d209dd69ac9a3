/// <reference types="node" />
// The settings the program lets the page change against the settings page. The C++ test
// Config.WritesTheSettingsThePageChangesForThePage writes each of them with its default, from
// the program's key table, into the build folder; here the page's `Settings` type must take
// exactly those keys with those kinds of value, and the page must have a control that writes
// each boolean one.
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import path from "node:path";
import { SettingsPage } from "./SettingsPage";
import type { UiState } from "./notes";
import { installFake } from "../test/fake_bridge";
import { UI, from_src, read_program_sample, type_check } from "../test/type_check";

const SAMPLE = process.env.QS_PAGE_SETTINGS ?? path.join(UI, "..", "build", "page-settings.json");

describe("the settings the page may change", () => {
  // ctest sets QS_PAGE_SETTINGS and runs the C++ test first.
  const table = read_program_sample<Record<string, unknown>>(SAMPLE, "Config.WritesTheSettingsThePageChangesForThePage");

  it("are the page's Settings, each with its kind of value", () => {
    const source = `import type { Settings } from ${from_src("settings/notes")};\n` +
      `export const defaults: Settings = ${JSON.stringify(table, null, 2)};\n`;
    expect(type_check(path.join(path.dirname(SAMPLE), "page-settings-check"), source)).toBe("");
  });

  it("each boolean one has its control on the settings page", async () => {
    const state = {
      ...table, connected: true, problem: null, claude_settings: null, version: "0.5.0", update_ready: null,
      update_note: null, answer_keys_problem: null, ping_problem: null,
    } as unknown as UiState;
    const fake = installFake("settings", { state });
    render(<SettingsPage />);
    for (const box of await screen.findAllByRole("checkbox")) fireEvent.click(box);
    const written = new Set(fake.callsOf("set_setting").map((a) => a.key));
    const booleans = Object.keys(table).filter((k) => typeof table[k] === "boolean");
    expect(booleans.length).toBeGreaterThan(0);
    expect(booleans.filter((k) => !written.has(k))).toEqual([]);
  });
});
