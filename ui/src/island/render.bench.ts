// The view choice, panel height and row descriptions run on every render,
// with every event and every change the clock brings: their cost with a crowded island.
import { bench } from "vitest";
import { DEFAULT_CONFIG, EMPTY_USAGE } from "../types";
import { choose_view, panel_height } from "./view";
import { list_sub_rows, order_sessions } from "./describe";
import { format_today } from "../shared/format";
import { NOW, pr, run, session } from "../test/payloads";

const agent = (i: number) => ({ id: `a${i}`, kind: "Explore", description: "Look around", startedMs: NOW - i, tool: null });
const task = (i: number) => ({ id: `t${i}`, status: "running", description: "server", command: "npm run dev" });
const sessions = Array.from({ length: 50 }, (_, i) =>
  session({ id: `s${i}`, working: i % 3 === 0, lastEventMs: NOW - i * 1000, agents: [agent(i)], tasks: [task(i)] }));
const runs = Array.from({ length: 20 }, (_, i) => run({ id: `r${i}`, endedMs: i % 2 ? NOW - i : null, exitCode: i % 2 }));
const prs = Object.fromEntries(sessions.map((s) => [s.id, pr()]));

bench("one render's logic, 50 sessions and 20 runs", () => {
  choose_view(sessions, runs, NOW, DEFAULT_CONFIG, [], null, null, prs);
  panel_height(sessions, runs, [], prs, EMPTY_USAGE, format_today(null, NOW, false), null, null, NOW);
  for (const { s } of order_sessions(sessions, NOW, false, DEFAULT_CONFIG)) list_sub_rows(s, NOW, false, prs[s.id]);
}, { time: 1000 });
