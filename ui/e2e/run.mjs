// The built page in Chromium: a fake bridge stands in for the shell, the page
// is served with the app's content-security policy, and each collapsed view,
// the panel's height rule and the hit box are checked against real layout.
// Usage: node e2e/run.mjs <dist dir> <artifacts dir> <page_policy tool>

import http from "node:http";
import fs from "node:fs";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { chromium } from "playwright-core";
import { panel_scenario, view_scenarios, session, media, run, BASH_ASK } from "./fixtures.mjs";
import { check_asks_and_settings } from "./asks_settings.mjs";
import { check_long_texts } from "./long_texts.mjs";

const dist = path.resolve(process.argv[2] ?? "dist");
const artifacts = path.resolve(process.argv[3] ?? "test-artifacts");
fs.mkdirSync(artifacts, { recursive: true });

// The policy exactly as the program sends it (the build's page_policy tool prints it).
if (!process.argv[4]) {
  console.error("usage: node e2e/run.mjs <dist dir> <artifacts dir> <page_policy tool>");
  process.exit(2);
}
const CSP = execFileSync(process.argv[4], { encoding: "utf8" }).trim();

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

function serve() {
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (p === "/") p = "/index.html";
    const file = path.join(dist, path.normalize(p));
    if (!file.startsWith(dist) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    const ext = path.extname(file);
    const headers = { "Content-Type": TYPES[ext] ?? "application/octet-stream" };
    if (ext === ".html") headers["Content-Security-Policy"] = CSP;
    res.writeHead(200, headers).end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Runs in the page before its script: the shell's bridge, faked.
function fakeBridge({ label, data }) {
  const listeners = {};
  const fake = { data, calls: [], violations: [] };
  window.__FAKE__ = fake;
  window.__EMIT__ = (event, payload) => { for (const cb of [...(listeners[event] ?? [])]) cb(payload); };
  window.__QUELLSTOW__ = {
    label,
    invoke(cmd, args) {
      fake.calls.push([cmd, args ?? null]);
      return Promise.resolve(cmd in fake.data ? fake.data[cmd] : null);
    },
    listen(event, cb) {
      (listeners[event] ??= new Set()).add(cb);
      return () => listeners[event].delete(cb);
    },
  };
  document.addEventListener("securitypolicyviolation", (e) => {
    fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

const EXPECTED_SIZES = {
  hidden: [0, 0], idle: [120, 28], playing: [300, 36], break: [360, 40], ci: [340, 40], working: [300, 36],
  long: [340, 36], several: [240, 36], compacting: [280, 36], needs: [400, 56], error: [300, 36], done: [320, 40],
  run: [320, 36], runDone: [360, 40], runFailed: [360, 36],
};

const EMPTY = {
  sessions: [], activities: [], asks: [], media: null, reminder: null, prs: {}, windows: [], stats: null,
  usage: { plan: null, fiveHour: null, sevenDay: null },
  state: { hide_when_idle: false, style: "notch", privacy: false, connected: true, long_tool_minutes: 10, quiet_until: 0 },
};

const LONG_NAME = "a-project-whose-folder-name-is-far-too-long-for-one-row-of-the-panel";

const START = Date.now();
let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed++;
  else failed++;
  console.log(`${process.env.QS_E2E_TIMES ? `[${Date.now() - START}ms] ` : ""}${ok ? "ok  " : "FAIL"} ${name}${ok || !detail ? "" : `: ${detail}`}`);
}

async function send(page, pieces) {
  const all = { ...EMPTY, ...pieces, state: { ...EMPTY.state, ...(pieces.state ?? {}) } };
  await page.evaluate((all) => { for (const [k, v] of Object.entries(all)) window.__EMIT__(k, v); }, all);
}

// Waits (up to a limit) until the island shows `view` at w x h and the last
// reported box matches; the checks after it say what went wrong if it never does.
async function settle(page, view, w, h, y = null) {
  await page.waitForFunction(({ view, w, h, y }) => {
    const el = document.querySelector(".island");
    const b = el.getBoundingClientRect();
    const hits = window.__FAKE__.calls.filter(([c]) => c === "set_hit_rect");
    const hit = hits.length ? hits[hits.length - 1][1].rect : null;
    return el.dataset.view === view && b.width === w && b.height === h && (y === null || b.y === y) &&
      !!hit && hit.w === w && hit.h === h && hit.y === b.y;
  }, { view, w, h, y }, { timeout: 5_000, polling: 20 }).catch(() => {});
}

async function islandBox(page) {
  return page.evaluate(() => {
    const b = document.querySelector(".island").getBoundingClientRect();
    const hits = window.__FAKE__.calls.filter(([c]) => c === "set_hit_rect");
    return { x: b.x, y: b.y, w: b.width, h: b.height, view: document.querySelector(".island").dataset.view,
      hit: hits.length ? hits[hits.length - 1][1].rect : null };
  });
}

async function openPage(browser, url, label, reducedMotion) {
  const context = await browser.newContext({ viewport: { width: 480, height: 400 }, deviceScaleFactor: 1, reducedMotion });
  const page = await context.newPage();
  page.on("pageerror", (e) => check(`no page error (${label})`, false, String(e)));
  await page.addInitScript(fakeBridge, { label, data: { ...EMPTY, snapshot: [] } });
  const response = await page.goto(url);
  await page.waitForSelector(label === "settings" ? ".s-page" : ".island");
  return { page, context, response };
}

const server = await serve();
const url = `http://127.0.0.1:${server.address().port}/`;
const browser = await chromium.launch({
  executablePath: process.env.QS_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run"],
});

try {
  const { page, response } = await openPage(browser, url, "island", "reduce");
  check("page is served with the policy", (await response.allHeaders())["content-security-policy"] === CSP);
  check("root carries the window label", (await page.getAttribute("html", "data-window")) === "island");

  // Every collapsed view at its real size, with its hit box reported.
  for (const kind of Object.keys(view_scenarios(Date.now()))) {
    const pieces = view_scenarios(Date.now())[kind];
    await send(page, pieces);
    let [w, h] = EXPECTED_SIZES[kind];
    if (pieces.media && kind !== "playing") w += 32;
    await settle(page, kind, w, h);
    const box = await islandBox(page);
    check(`view ${kind} is ${w}x${h}`, box.view === kind && box.w === w && box.h === h,
      `${box.view} ${box.w}x${box.h}`);
    check(`view ${kind} reports its box`, !!box.hit && box.hit.w === w && box.hit.h === h && box.hit.x === box.x,
      JSON.stringify(box.hit));
    await page.screenshot({ path: path.join(artifacts, `view-${kind}.png`), clip: { x: 0, y: 0, width: 480, height: 80 } });
  }

  // The needs view with media behind it shows the mini cover: the widest collapsed island.
  await send(page, { ...view_scenarios(Date.now()).needs, media: media(Date.now()) });
  await settle(page, "needs", 432, 56);
  let box = await islandBox(page);
  check("needs view with the mini cover is 432 wide", box.view === "needs" && box.w === 432, `${box.view} ${box.w}`);

  // Switching island/notch only moves the box; the move is reported too.
  await send(page, { ...view_scenarios(Date.now()).working, state: { style: "island" } });
  await settle(page, "working", 300, 36, 10);
  box = await islandBox(page);
  check("island style hangs 10 px down and reports it", box.y === 10 && box.hit?.y === 10, JSON.stringify(box));
  await page.screenshot({ path: path.join(artifacts, "view-working-island-style.png"), clip: { x: 0, y: 0, width: 480, height: 80 } });
  await send(page, { ...view_scenarios(Date.now()).working, state: { style: "notch" } });
  await settle(page, "working", 300, 36, 0);
  box = await islandBox(page);
  check("notch style sits at the top and reports it", box.y === 0 && box.hit?.y === 0, JSON.stringify(box));

  // The open panel and its height rule.
  const panels = [
    ["panel-busy", (now) => panel_scenario(now), 324],
    ["panel-full", (now) => ({
      sessions: Array.from({ length: 8 }, (_, i) => session(now, { id: `s${i}`,
        name: i === 0 ? LONG_NAME : `project-${i}`, lastEventMs: now - i * 60_000 })),
      reminder: { sinceMs: now - 100 * 60_000, atMs: now - 60_000 },
      media: media(now),
      usage: { plan: "Max", fiveHour: { used: 42, resetsAt: new Date(now + 3_600_000).toISOString() },
        sevenDay: { used: 81.6, resetsAt: null } },
    }), 390],
    ["panel-ask", (now) => ({ ...panel_scenario(now), asks: [BASH_ASK, { ...BASH_ASK, nonce: "f".repeat(32) }],
      media: media(now) }), 388],
    ["panel-empty", () => ({ stats: null, usage: { plan: "Pro", fiveHour: { used: 12, resetsAt: null }, sevenDay: null } }), 178],
    ["panel-not-connected", () => ({ state: { connected: false } }), 150],
    ["panel-runs", (now) => ({ activities: [run(now), run(now, { id: "r2", command: "make test", endedMs: now - 9_000, exitCode: 1 })] }), 176],
  ];
  await page.evaluate(() => window.__EMIT__("hover", true));
  await page.waitForFunction(() => document.querySelector(".island").dataset.view === "panel", null, { timeout: 5_000 }).catch(() => {});
  // Each panel's pieces are made when it is sent (rows that end after a time: done, failed runs).
  for (const [name, pieces_at, height] of panels) {
    await send(page, pieces_at(Date.now()));
    await settle(page, "panel", 464, height);
    box = await islandBox(page);
    check(`${name} is 464x${height}`, box.view === "panel" && box.w === 464 && box.h === height,
      `${box.view} ${box.w}x${box.h}`);
    check(`${name} reports its box`, box.hit?.h === height && box.hit?.w === 464, JSON.stringify(box.hit));
    const overflow = await page.evaluate(() => {
      const p = document.querySelector(".panel");
      return p.scrollHeight - p.clientHeight;
    });
    check(`${name} content fits the island`, overflow <= 0, `${overflow}px over`);
    if (name === "panel-full") {
      // A long name ends in an ellipsis on one line, cut at a whole letter.
      const row = await page.evaluate((long) => {
        const el = [...document.querySelectorAll(".row-name")].find((e) => e.textContent === long);
        if (!el) return null;
        const st = getComputedStyle(el);
        return { display: st.display, whiteSpace: st.whiteSpace, textOverflow: st.textOverflow, overflow: st.overflowX,
          cut: el.scrollWidth > el.clientWidth };
      }, LONG_NAME);
      check("a long session name ends in an ellipsis", !!row && row.display === "block" && row.whiteSpace === "nowrap" &&
        row.textOverflow === "ellipsis" && row.overflow === "hidden" && row.cut, JSON.stringify(row));
    }
    if (name === "panel-not-connected") {
      const connect = await page.$eval(".connect", (el) => getComputedStyle(el).fontWeight).catch((e) => String(e));
      check("Connect Claude Code is set in weight 600", connect === "600", connect);
    }
    await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
  }
  await send(page, {});
  await settle(page, "panel", 464, 150);
  const typed = await page.evaluate(() => {
    const t = getComputedStyle(document.querySelector(".typed"));
    return { animation: t.animationName, width: t.width, caret: getComputedStyle(document.querySelector(".caret")).animationName };
  });
  check("reduced motion shows the typed word whole and still", typed.animation === "none" && typed.caret === "none" &&
    parseFloat(typed.width) > 0, JSON.stringify(typed));
  await page.evaluate(() => window.__EMIT__("hover", false));
  await page.waitForFunction(() => document.querySelector(".island").dataset.view !== "panel", null, { timeout: 5_000 }).catch(() => {});
  check("panel closes after the pointer leaves", (await islandBox(page)).view !== "panel");

  // The policy holds: nothing the page does was refused, and refusals are seen.
  const violations = await page.evaluate(() => window.__FAKE__.violations);
  check("no content-security-policy violations", violations.length === 0, violations.join(", "));
  await page.evaluate(() => {
    const img = document.createElement("img");
    img.src = "https://example.invalid/x.png";
    document.body.append(img);
  });
  await page.waitForFunction(() => window.__FAKE__.violations.length > 0, null, { timeout: 5_000 }).catch(() => {});
  check("a foreign image would be refused (the check works)",
    (await page.evaluate(() => window.__FAKE__.violations.length)) === 1);

  // With motion on, the reported box follows the animation to its end.
  // While it moves, the box reported at its start holds the island on every frame (the curve's
  // overshoot too), and the page reports no box a frame.
  const moving = await openPage(browser, url, "island", "no-preference");
  await moving.page.evaluate(() => {
    const m = (window.__MOTION__ = { frames: 0, uncovered: [], reports: 0 });
    const start = window.__FAKE__.calls.length;
    const step = () => {
      const b = document.querySelector(".island").getBoundingClientRect();
      const hits = window.__FAKE__.calls.filter(([c]) => c === "set_hit_rect");
      const hit = hits.length ? hits[hits.length - 1][1].rect : null;
      m.frames++;
      if (!hit || b.left < hit.x - 0.5 || b.top < hit.y - 0.5 || b.right > hit.x + hit.w + 0.5 || b.bottom > hit.y + hit.h + 0.5) {
        m.uncovered.push(`${b.width}x${b.height} outside ${JSON.stringify(hit)}`);
      }
      m.reports = window.__FAKE__.calls.slice(start).filter(([c]) => c === "set_hit_rect").length;
      if (m.frames < 60) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  await send(moving.page, view_scenarios(Date.now()).needs);
  await settle(moving.page, "needs", 400, 56);
  await moving.page.waitForFunction(() => window.__MOTION__.frames >= 60, null, { timeout: 5_000 }).catch(() => {});
  const motion = await moving.page.evaluate(() => window.__MOTION__);
  check("the box reported while the island grows holds it on every frame", motion.frames >= 60 &&
    motion.uncovered.length === 0, JSON.stringify(motion.uncovered.slice(0, 3)));
  check("a motion is reported at its start and its end, not each frame", motion.reports <= 2, `${motion.reports} reports`);
  box = await islandBox(moving.page);
  check("after the size animation the last box is the final one", box.hit?.w === 400 && box.hit?.h === 56, JSON.stringify(box.hit));
  await send(moving.page, { ...view_scenarios(Date.now()).needs, state: { style: "island" } });
  await settle(moving.page, "needs", 400, 56, 10);
  box = await islandBox(moving.page);
  check("after the style animation the last box is the final one", box.y === 10 && box.hit?.y === 10, JSON.stringify(box.hit));
  await moving.page.screenshot({ path: path.join(artifacts, "view-needs-motion.png"), clip: { x: 0, y: 0, width: 480, height: 80 } });

  // The pulses step on the 200 ms beat the clock's seconds fall on: every change of the
  // needs icon and of a working icon's two arcs starts on it, so they share frames.
  const pulses = () => moving.page.evaluate(() => document.getAnimations()
    .filter((a) => ["w1", "w2", "slow"].includes(a.animationName))
    .map((a) => ({ name: a.animationName, start: a.startTime, period: a.effect.getTiming().duration,
      delay: a.effect.getTiming().delay, easing: a.effect.getKeyframes().map((k) => k.easing).join("|") })));
  const onBeat = (list) => list.every((p) => typeof p.start === "number" && Math.abs(p.start % 200) < 0.01 && p.delay === 0 &&
    p.easing.split("|").every((e) => e.startsWith("steps(1")));
  let list = await pulses();
  check("the needs icon pulses every 2.2 s on the beat", list.length === 1 && list[0].name === "slow" &&
    list[0].period === 2_200 && onBeat(list), JSON.stringify(list));
  await send(moving.page, view_scenarios(Date.now()).working);
  await settle(moving.page, "working", 300, 36);
  list = await pulses();
  check("a working icon's two arcs pulse every 1.4 s on the beat, in steps", list.length === 2 &&
    list.map((p) => p.name).sort().join() === "w1,w2" && list.every((p) => p.period === 1_400) && onBeat(list),
    JSON.stringify(list));

  // The settings window gets the settings page.
  const settings = await openPage(browser, url, "settings", "reduce");
  check("settings window shows the settings page",
    (await settings.page.getAttribute("html", "data-window")) === "settings" && (await settings.page.$(".island")) === null);

  await check_asks_and_settings({ browser, url, artifacts, check, send, settle, openPage });
  await check_long_texts({ browser, url, artifacts, check, send, settle, openPage });
} catch (e) {
  check("page test ran to the end", false, e.stack ?? String(e));
} finally {
  await browser.close();
  server.close();
}

console.log(`\n${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
