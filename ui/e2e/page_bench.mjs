// Two figures of the built page in Chromium, on a fake bridge:
// - the idle island: timer callbacks and DOM changes over 3 s with nothing on
//   screen that shows time (target: none);
// - the page's work between receiving an ask and its card being laid out:
//   script, style and layout until the card is in the document and measured,
//   for a Bash ask and for a 40 KB plan (target: the plan within 50 ms).
// Usage: node e2e/page_bench.mjs <dist dir>

import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { session } from "./fixtures.mjs";

const dist = path.resolve(process.argv[2] ?? "dist");
const RUNS = 9;
const PLAN_TARGET_MS = 50;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = http.createServer((req, res) => {
  let p = new URL(req.url, "http://x").pathname;
  if (p === "/") p = "/index.html";
  const file = path.join(dist, path.normalize(p));
  if (!file.startsWith(dist) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" }).end(fs.readFileSync(file));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

// Runs before the page's script: the shell's bridge, faked, and timers counted as they fire.
function fakeBridge() {
  const listeners = {};
  window.__EMIT__ = (event, payload) => { for (const cb of [...(listeners[event] ?? [])]) cb(payload); };
  window.__QUELLSTOW__ = {
    label: "island",
    invoke: (cmd) => Promise.resolve(["snapshot", "activities", "asks", "windows"].includes(cmd) ? [] : null),
    listen(event, cb) {
      (listeners[event] ??= new Set()).add(cb);
      return () => listeners[event].delete(cb);
    },
  };
  window.__FIRED__ = 0;
  for (const name of ["setTimeout", "setInterval"]) {
    const real = window[name];
    window[name] = (fn, ...rest) => real((...a) => { window.__FIRED__++; return fn(...a); }, ...rest);
  }
}

/** A plan of about `kb` KB in the shape Claude Code writes them: headings, prose, lists and code. */
function plan(kb) {
  const out = [];
  let size = 0;
  for (let i = 0; size < kb * 1024; i++) {
    const step = [
      `## Step ${i}: keep the **basket** across reloads`, "",
      `The \`Basket\` component in \`src/basket/Basket${i}.tsx\` loses its items when the page reloads; it should read`,
      "them from local storage at start and write them back on every change.", "",
      `- Change \`src/basket/store${i}.ts\` so that **add** and **remove** persist`, "  - keep `load()` for the tests",
      `1. Run \`npm test -- basket${i}\``, "", "```ts", `export function load${i}() {`,
      `  return JSON.parse(localStorage.getItem("basket${i}") ?? "[]");`, "}", "```", "",
    ].join("\n");
    out.push(step);
    size += step.length + 1;
  }
  return out.join("\n");
}

const browser = await chromium.launch({
  executablePath: process.env.QS_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run"],
});
try {
  const context = await browser.newContext({ viewport: { width: 480, height: 400 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.on("pageerror", (e) => { console.error(String(e)); process.exitCode = 1; });
  await page.addInitScript(fakeBridge);
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForSelector(".island[data-view=idle]");

  // Idle: nothing shows time, so nothing should tick.
  await page.waitForTimeout(1_000);
  const idle = await page.evaluate(() => new Promise((resolve) => {
    let changes = 0;
    const seen = new MutationObserver((list) => { changes += list.length; });
    seen.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const fired = window.__FIRED__;
    const start = performance.now();
    const wait = () => {
      if (performance.now() - start < 3_000) { requestAnimationFrame(wait); return; }
      seen.disconnect();
      resolve({ timers: window.__FIRED__ - fired, changes });
    };
    requestAnimationFrame(wait);
  }));

  // The open panel of a session that needs the user, then its ask arrives.
  const now = Date.now();
  await page.evaluate((s) => { window.__EMIT__("sessions", [s]); window.__EMIT__("hover", true); },
    session(now, { needsYou: true, turnStartedMs: now - 20_000, lastEventMs: now }));
  await page.waitForSelector(".island[data-view=panel]");
  const measure = (ask) => page.evaluate((ask) => new Promise((resolve) => {
    const t0 = performance.now();
    const seen = new MutationObserver(() => {
      const card = document.querySelector(".ask");
      if (!card) return;
      seen.disconnect();
      card.getBoundingClientRect();
      document.body.offsetHeight; // style and layout of the frame that shows it
      resolve(performance.now() - t0);
    });
    seen.observe(document.querySelector(".island"), { subtree: true, childList: true });
    window.__EMIT__("asks", [ask]);
  }), ask);
  const median = async (ask) => {
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      await page.evaluate(() => window.__EMIT__("asks", []));
      await page.waitForFunction(() => !document.querySelector(".ask"));
      await page.waitForTimeout(300);
      times.push(await measure({ ...ask, nonce: String(i).repeat(32).slice(0, 32) }));
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  };
  const bash = await median({ sessionId: "s1", tool: "Bash", input: { command: "npm test", description: "Run the tests" },
    suggestions: [] });
  const text = plan(40);
  const big = await median({ sessionId: "s1", tool: "ExitPlanMode", input: { plan: text }, suggestions: [] });

  console.log(`idle island over 3 s: ${idle.timers} timer callbacks, ${idle.changes} DOM changes (target 0)`);
  console.log(`ask to card laid out, Bash ask: ${bash.toFixed(1)} ms (median of ${RUNS})`);
  console.log(`ask to card laid out, ${(text.length / 1024).toFixed(0)} KB plan: ${big.toFixed(1)} ms (median of ${RUNS}; ` +
    `target ≤ ${PLAN_TARGET_MS} ms)`);
} finally {
  await browser.close();
  server.close();
}
