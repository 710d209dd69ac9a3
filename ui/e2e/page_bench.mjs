// Two figures of the built page in WebKitGTK, the program's own engine (its
// MiniBrowser, driven by WebKitWebDriver), on a fake bridge:
// - the idle island: timer callbacks and DOM changes over 3 s with nothing on
//   screen that shows time (target: none);
// - the page's work between receiving an ask and its card being laid out:
//   script, style and layout until the card is in the document and measured,
//   for a Bash ask and for a 40 KB plan (target: the plan within 50 ms).
// Needs a display: bench/page.sh runs it under scripts/desktop-session.
// Usage: node e2e/page_bench.mjs <dist dir>

import http from "node:http";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { spawn } from "node:child_process";
import { session } from "./fixtures.mjs";

const dist = path.resolve(process.argv[2] ?? "dist");
const RUNS = 9;
const PLAN_TARGET_MS = 50;
const MINIBROWSER = process.env.QS_MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

// Runs before the page's script: the shell's bridge, faked, and timers counted as they fire.
const FAKE_BRIDGE = `<script>
  const listeners = {};
  window.__EMIT__ = (event, payload) => { for (const cb of [...(listeners[event] ?? [])]) cb(payload); };
  window.__QUELLSTOW__ = {
    label: "island",
    invoke: (cmd) => Promise.resolve(["snapshot", "activities", "asks", "windows"].includes(cmd) ? [] : null),
    listen(event, cb) { (listeners[event] ??= new Set()).add(cb); return () => listeners[event].delete(cb); },
  };
  window.__FIRED__ = 0;
  for (const name of ["setTimeout", "setInterval"]) {
    const real = window[name];
    window[name] = (fn, ...rest) => real((...a) => { window.__FIRED__++; return fn(...a); }, ...rest);
  }
</script>`;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = http.createServer((req, res) => {
  let p = new URL(req.url, "http://x").pathname;
  if (p === "/") p = "/index.html";
  const file = path.join(dist, path.normalize(p));
  if (!file.startsWith(dist) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  let body = fs.readFileSync(file);
  if (p === "/index.html") body = body.toString().replace("<head>", `<head>${FAKE_BRIDGE}`);
  res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" }).end(body);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const port = await new Promise((resolve) => {
  const probe = net.createServer().listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
async function wd(method, route, body) {
  const r = await fetch(`http://127.0.0.1:${port}${route}`, {
    method, body: body && JSON.stringify(body), headers: { "content-type": "application/json" },
  });
  const { value } = await r.json();
  if (!r.ok) throw new Error(`${method} ${route}: ${value?.message ?? r.status}`);
  return value;
}

let sid = null;
try {
  const capabilities = { alwaysMatch: { "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation"] } } };
  for (const start = Date.now(); !sid; await sleep(200)) {
    try {
      sid = (await wd("POST", "/session", { capabilities })).sessionId;
    } catch (e) {
      if (Date.now() - start > 60_000) throw e;
    }
  }
  const run = (script, args = []) => wd("POST", `/session/${sid}/execute/sync`, { script, args });
  const runAsync = (script, args = []) => wd("POST", `/session/${sid}/execute/async`, { script, args });
  const waitFor = async (what, script) => {
    for (const start = Date.now(); !(await run(script)); await sleep(50)) {
      if (Date.now() - start > 60_000) throw new Error(`no ${what} after 60 s`);
    }
  };

  await wd("POST", `/session/${sid}/window/rect`, { width: 480, height: 400 });
  await wd("POST", `/session/${sid}/url`, { url: `http://127.0.0.1:${server.address().port}/` });
  // The island's page is 400 px tall in its window, and opens its panel only when the window
  // holds it: the window manager's frame comes off the window's height, so it grows by that.
  const inner = await run("return window.innerHeight");
  if (inner < 400) await wd("POST", `/session/${sid}/window/rect`, { width: 480, height: 800 - inner });
  await waitFor("idle island", `return !!document.querySelector(".island[data-view=idle]")`);

  // Idle: nothing shows time, so nothing should tick.
  await sleep(1_000);
  const idle = await runAsync(`
    const done = arguments[0];
    let changes = 0;
    const seen = new MutationObserver((list) => { changes += list.length; });
    seen.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const fired = window.__FIRED__;
    const start = performance.now();
    const wait = () => {
      if (performance.now() - start < 3000) { requestAnimationFrame(wait); return; }
      seen.disconnect();
      done({ timers: window.__FIRED__ - fired, changes });
    };
    requestAnimationFrame(wait);`);

  // The open panel of a session that needs the user, then its ask arrives.
  const now = Date.now();
  await run(`window.__EMIT__("sessions", [arguments[0]]); window.__EMIT__("hover", true);`,
    [session(now, { needsYou: true, turnStartedMs: now - 20_000, lastEventMs: now })]);
  await waitFor("open panel", `return !!document.querySelector(".island[data-view=panel]")`);
  const median = async (ask) => {
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      await run(`window.__EMIT__("asks", [])`);
      await waitFor("card gone", `return !document.querySelector(".ask")`);
      await sleep(300);
      times.push(await runAsync(`
        const [ask, done] = arguments;
        const t0 = performance.now();
        const seen = new MutationObserver(() => {
          const card = document.querySelector(".ask");
          if (!card) return;
          seen.disconnect();
          card.getBoundingClientRect();
          document.body.offsetHeight; // style and layout of the frame that shows it
          done(performance.now() - t0);
        });
        seen.observe(document.querySelector(".island"), { subtree: true, childList: true });
        window.__EMIT__("asks", [ask]);`, [{ ...ask, nonce: String(i).repeat(32).slice(0, 32) }]));
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  };
  const bash = await median({ sessionId: "s1", tool: "Bash", input: { command: "npm test", description: "Run the tests" },
    suggestions: [] });
  const text = plan(40);
  const big = await median({ sessionId: "s1", tool: "ExitPlanMode", input: { plan: text }, suggestions: [] });

  console.log(`WebKitGTK, idle island over 3 s: ${idle.timers} timer callbacks, ${idle.changes} DOM changes (target 0)`);
  console.log(`WebKitGTK, ask to card laid out, Bash ask: ${bash.toFixed(1)} ms (median of ${RUNS})`);
  console.log(`WebKitGTK, ask to card laid out, ${(text.length / 1024).toFixed(0)} KB plan: ${big.toFixed(1)} ms ` +
    `(median of ${RUNS}; target ≤ ${PLAN_TARGET_MS} ms)`);
} finally {
  if (sid) await wd("DELETE", `/session/${sid}`).catch(() => {});
  driver.kill();
  server.close();
}
