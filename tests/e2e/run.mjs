// The whole road with the real Claude Code CLI: quellstow on a private X display, Claude Code
// sessions run headless against the scripted fake API, checks through the embedded page
// (WebKitWebDriver) and the program's files. Meant to run inside a loopback-only network
// namespace, on a desktop of its own (run-isolated.sh gives both), so nothing can leave the
// machine nor reach the user's desktop.
//
//   scripts/desktop-session -- node run.mjs <build dir> <claude binary> <artifacts dir>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [buildDir, claudeBin, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const appBin = path.join(buildDir, 'quellstow');
const runBin = path.join(buildDir, 'quellstow-run');
fs.mkdirSync(artifacts, { recursive: true });

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qs-e2e-'));
const dirs = {};
for (const d of ['config', 'claude', 'home', 'tmp', 'work', 'cache', 'data']) {
  dirs[d] = path.join(root, d);
  fs.mkdirSync(dirs[d], { recursive: true });
}

const children = [];
// Whatever ends the run (the end below, an uncaught failure, a signal), what it started ends
// with it: the children, the tmux server of the terminals and any process a check left behind.
const leftovers = new Set();
let tmuxSocketInUse = null;
function endEverything() {
  if (tmuxSocketInUse) spawnSync('tmux', ['-L', tmuxSocketInUse, 'kill-server']);
  for (const pid of leftovers) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
}
process.on('exit', endEverything);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(1));
process.on('uncaughtException', (e) => { console.error(e); process.exit(1); });
process.on('unhandledRejection', (e) => { console.error(e); process.exit(1); });
function start(name, cmd, args, env = {}) {
  const out = fs.openSync(path.join(root, `${name}.log`), 'a');
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
  children.push(child);
  return child;
}
function log(name) {
  try { return fs.readFileSync(path.join(root, `${name}.log`), 'utf8'); } catch { return ''; }
}
// Whatever ends this run (a failed wait outside a check, an exception, Ctrl+C, ctest's time
// limit), everything it started ends with it: nothing is left running, orphaned.
function keepLogs() {
  for (const name of ['quellstow', 'webdriver', 'fake-api']) {
    try { fs.writeFileSync(path.join(artifacts, `${name}.log`), log(name)); } catch { /* nothing to keep */ }
  }
}
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  try { spawnSync('tmux', ['-L', `qs-e2e-${process.pid}`, 'kill-server']); } catch { /* none started */ }
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => { console.error(`e2e: ended by ${signal}`); keepLogs(); process.exit(1); });
}
for (const kind of ['uncaughtException', 'unhandledRejection']) {
  process.on(kind, (e) => {
    console.error(`e2e: stopped: ${e instanceof Error ? e.stack : e}`);
    keepLogs();
    process.exit(1);
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits for what a check looks for, never for a fixed time. Every wait allows at least a
// minute, which a machine ten times slower than a quiet one still meets; it ends as soon as
// the condition holds. How long a step really took is printed where it matters.
async function waitFor(what, fn, ms = 60000) {
  const end = Date.now() + Math.max(ms, 60000);
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
}
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// ---- The desktop --------------------------------------------------------------------------
// scripts/desktop-session started it and named it in DISPLAY and DBUS_SESSION_BUS_ADDRESS.
if (process.env.QS_DESKTOP_SESSION !== 'x,wm,compositor,bus') {
  console.error('run.mjs: run it on a desktop of its own: scripts/desktop-session -- node run.mjs ...');
  process.exit(2);
}

// ---- The fake API and quellstow ----------------------------------------------------------
const apiLog = path.join(root, 'api.jsonl');
const apiPortFile = path.join(root, 'api.port');
start('fake-api', process.execPath, [path.join(here, 'fake-api.mjs')], { FAKE_API_LOG: apiLog, FAKE_API_PORT_FILE: apiPortFile });
const apiPort = Number(await waitFor('fake API', () => fs.existsSync(apiPortFile) && fs.readFileSync(apiPortFile, 'utf8')));

const appEnv = {
  XDG_CONFIG_HOME: dirs.config, CLAUDE_CONFIG_DIR: dirs.claude, HOME: dirs.home,
  XDG_CACHE_HOME: dirs.cache, XDG_DATA_HOME: dirs.data,
};
const inspector = await freePort();
const captureDir = path.join(root, 'capture');
fs.mkdirSync(captureDir);
start('quellstow', appBin, ['--automation'],
  { ...appEnv, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`, QUELLSTOW_CAPTURE_DIR: captureDir });
const configFile = path.join(dirs.config, 'com.quellstow.app', 'config.json');
const config = await waitFor('config.json', () => fs.existsSync(configFile) && JSON.parse(fs.readFileSync(configFile, 'utf8')));

const driverPort = await freePort();
start('webdriver', 'WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`]);
const wd = `http://127.0.0.1:${driverPort}`;
async function wdCall(method, url, body) {
  const r = await fetch(wd + url, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
  const j = await r.json();
  if (j.value && j.value.error) throw new Error(`${j.value.error}: ${j.value.message}`);
  return j.value;
}
const session = await waitFor('WebDriver session', async () => (await wdCall('POST', '/session', { capabilities: {} })).sessionId, 30000);
const S = `/session/${session}`;

// Pick the island's page among the program's views.
const handles = await wdCall('GET', `${S}/window/handles`);
let islandFound = false;
for (const h of handles) {
  await wdCall('POST', `${S}/window`, { handle: h });
  const label = await wdCall('POST', `${S}/execute/sync`, { script: 'return window.__QUELLSTOW__ && window.__QUELLSTOW__.label', args: [] });
  if (label === 'island') { islandFound = true; break; }
}

await wdCall('POST', `${S}/execute/sync`, {
  script: 'window.__e2eSessions = []; window.__QUELLSTOW__.listen("sessions", (p) => window.__e2eSessions.push(p));', args: [] });
const sessionHistory = async (cwd) => (await wdCall('POST', `${S}/execute/sync`, { script: 'return window.__e2eSessions', args: [] }))
  .flatMap((list) => (Array.isArray(list) ? list : [])).filter((s) => s.cwd === cwd);

async function invoke(cmd, args = {}) {
  const r = await wdCall('POST', `${S}/execute/async`, {
    script: 'const done = arguments[arguments.length - 1];' +
      'window.__QUELLSTOW__.invoke(arguments[0], arguments[1]).then(v => done({ ok: v }), e => done({ error: String(e) }));',
    args: [cmd, args],
  });
  if (r && 'error' in r) throw new Error(`${cmd}: ${r.error}`);
  return r ? r.ok : r;
}
const pageText = () => wdCall('POST', `${S}/execute/sync`, { script: 'return document.body.innerText', args: [] });

// Clicks the first visible button whose text is `label` (hovering the island first opens its panel).
async function clickButton(label) {
  // The island takes the pointer only over its hit box: put the real pointer there.
  spawnSync('xdotool', ['mousemove', '960', '14']);
  const found = await waitFor(`a "${label}" button`, async () => {
    const els = await wdCall('POST', `${S}/elements`, { using: 'xpath', value: `//button[normalize-space(.)='${label}']` });
    for (const el of els) {
      const id = Object.values(el)[0];
      const enabled = await wdCall('GET', `${S}/element/${id}/enabled`);
      const shown = await wdCall('GET', `${S}/element/${id}/displayed`);
      if (enabled && shown) return id;
    }
    return null;
  }, 15000);
  await sleep(450); // answers are locked for the first 400 ms of a card
  await wdCall('POST', `${S}/element/${found}/click`, {});
}

async function screenshot(name) {
  try {
    const png = await wdCall('GET', `${S}/screenshot`);
    fs.writeFileSync(path.join(artifacts, `${name}.png`), Buffer.from(png, 'base64'));
  } catch { /* a missing screenshot is not a failure of the road */ }
}

// A screenshot that shows the island has more than one colour in it (ImageMagick counts them).
// WebKit's snapshot of a composited page can come back empty while a frame is still being
// drawn (on a busy machine, for seconds while the island changes), so a single-colour shot is
// taken again, for a minute as every wait, before it counts as a failure.
async function expectIslandShot(name) {
  const file = path.join(artifacts, `${name}.png`);
  let counted = null;
  for (const until = Date.now() + 60000; ;) {
    await screenshot(name);
    expect(fs.existsSync(file), `no screenshot ${name}.png`);
    counted = spawnSync('convert', [file, '-format', '%k', 'info:'], { encoding: 'utf8' });
    if (Number(counted.stdout.trim()) > 1 || Date.now() > until) break;
    await sleep(250);
  }
  const colours = Number(counted.stdout.trim());
  expect(colours > 1, `${name}.png is a single colour (${counted.stdout.trim() || counted.stderr.trim()})`);
}

// ---- Claude Code --------------------------------------------------------------------------
// Interactive sessions start without questions: onboarding done, the API key approved (Claude
// Code keeps its last 20 characters), every project folder trusted.
const apiKey = 'sk-e2e-test-0123456789abcdef';
const projectNames = ['idle', 'plan', 'question', 'killed', 'background', 'interrupt', 'deny', 'escape', 'yes', 'apierror', 'xdg',
  'allowed', 'quoted', 'sigkill', 'disconnect', 'allowkill', 'backtick', 'twoasks'];
const projectDir = (name) => path.join(dirs.work, `tty-${name}`);
fs.writeFileSync(path.join(dirs.claude, '.claude.json'), JSON.stringify({
  hasCompletedOnboarding: true, theme: 'dark', numStartups: 5,
  customApiKeyResponses: { approved: [apiKey.slice(-20)], rejected: [] },
  projects: Object.fromEntries(projectNames.map((n) => [projectDir(n), { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true }])),
}));
const claudeEnv = {
  HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, CLAUDE_CONFIG_DIR: dirs.claude, TMPDIR: dirs.tmp,
  ANTHROPIC_BASE_URL: `http://127.0.0.1:${apiPort}`, ANTHROPIC_API_KEY: apiKey,
  DISABLE_TELEMETRY: '1', DISABLE_ERROR_REPORTING: '1', DISABLE_AUTOUPDATER: '1',
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL: '1',
  PATH: process.env.PATH,
};
function claude(scenario, cwd) {
  fs.mkdirSync(cwd, { recursive: true });
  const child = spawn(claudeBin, ['-p', `scenario:${scenario} please`, '--output-format', 'json', '--permission-mode', scenario === 'plan' ? 'plan' : 'default'],
    { cwd, env: claudeEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const done = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, out })));
  return { child, done };
}
const apiRequests = () => (fs.existsSync(apiLog) ? fs.readFileSync(apiLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
function toolResultsFor(scenario) {
  const results = [];
  for (const r of apiRequests()) {
    const msgs = (r.body && r.body.messages) || [];
    const first = msgs.find((m) => m.role === 'user');
    const text = first && JSON.stringify(first.content);
    if (!text || !text.includes(`scenario:${scenario} please`)) continue;
    for (const m of msgs) for (const b of Array.isArray(m.content) ? m.content : []) if (b.type === 'tool_result') results.push(b);
  }
  return results;
}
// The hook payloads the program received (QUELLSTOW_CAPTURE_DIR), in arrival order.
const captured = () => fs.readdirSync(captureDir).sort().map((f) => {
  try { return JSON.parse(fs.readFileSync(path.join(captureDir, f), 'utf8')); } catch { return null; }
}).filter(Boolean);
const sessionFor = async (cwd) => (await invoke('snapshot')).find((s) => s.cwd === cwd);
const firstAsk = async (tool) => (await invoke('asks')).find((a) => a.tool === tool);

// ---- The checks ---------------------------------------------------------------------------
const results = [];
async function check(name, fn) {
  // QS_E2E_ONLY=<regular expression> runs only the matching checks (and the connection).
  const only = process.env.QS_E2E_ONLY;
  if (only && !new RegExp(only).test(name) && !name.startsWith('connecting') && !name.startsWith('the island page')) return;
  const t0 = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
    await screenshot(`failed-${name.replace(/\W+/g, '-')}`);
  }
}
function expect(cond, what) { if (!cond) throw new Error(what); }

await check('the island page is driven by WebDriver', async () => {
  expect(islandFound, `no island page among ${handles.length} views`);
});

await check('connecting writes both hook entries into Claude Code\'s settings.json', async () => {
  await invoke('set_connected', { on: true });
  const state = await invoke('state');
  expect(state.connected === true, `not connected: ${JSON.stringify(state.problem)}`);
  const settings = JSON.parse(fs.readFileSync(path.join(dirs.claude, 'settings.json'), 'utf8'));
  const text = JSON.stringify(settings.hooks);
  expect(text.includes('quellstow-run') && text.includes('--decide'), 'no permission hook');
  expect(text.includes('quellstow-run') && text.includes('--event') && !text.includes('curl'), 'no event hook through quellstow-run');
  expect(!text.includes(config.token), 'the token shows on a command line');
});

const textDir = path.join(dirs.work, 'textproj');
await check('a text turn shows working then done, with tokens and stats', async () => {
  // A headless session ends the hooks still running in the background with its turn; it waits
  // for the Stop line, whose payload the program takes in before it replies: when Claude Code
  // has exited, the Stop is in.
  const plainDir = path.join(dirs.work, 'textplain');
  const plain = await claude('text', plainDir).done;
  expect(plain.code === 0, `claude exited ${plain.code}: ${plain.out.slice(-400)}`);
  const events = captured().filter((p) => p.cwd === plainDir).map((p) => p.hook_event_name);
  expect(events.includes('Stop'), `the Stop never reached the program: ${events.join(', ')}`);

  // A headless session ends with its turn: its SessionEnd comes a moment after the Stop, and the
  // page, which takes the newest state when it is slower than the events, may never be sent the
  // done one. A Stop hook of the project's own holds the turn's end (Claude Code waits for its
  // Stop hooks) until the page has been seen done, or for two minutes at most.
  const seenFile = path.join(root, 'text-turn-seen');
  fs.mkdirSync(path.join(textDir, '.claude'), { recursive: true });
  fs.writeFileSync(path.join(textDir, '.claude', 'settings.json'), JSON.stringify({ hooks: { Stop: [{ hooks: [{
    type: 'command', timeout: 180,
    command: `i=0; while [ ! -e '${seenFile}' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done`,
  }] }] } }));
  const run = claude('text', textDir);
  let seen = [];
  const s = await waitFor('done session', async () => {
    seen = await sessionHistory(textDir);
    return seen.find((x) => !x.working && x.doneAtMs && x.tokens);
  }).catch(() => undefined);
  fs.writeFileSync(seenFile, '');
  const r = await run.done;
  expect(r.code === 0, `claude exited ${r.code}: ${r.out.slice(-400)}`);
  const stops = captured().filter((p) => p.cwd === textDir && p.hook_event_name === 'Stop').length;
  expect(s, `never shown done (${stops} Stop received): ${JSON.stringify(seen).slice(0, 600)}`);
  expect(seen.some((x) => x.working), 'never shown working');
  expect(s.name === 'textproj', `name ${s.name}`);
  expect(s.snippet === 'scenario:text please', `snippet ${s.snippet}`);
  expect(s.lastMessage === 'All done here.', `lastMessage ${s.lastMessage}`);
  // One model call: 100 input + 20 cache creation + 30 cache read, 7 output.
  expect(s.tokens.input === 150 && s.tokens.output === 7, `tokens ${JSON.stringify(s.tokens)}`);
  const stats = JSON.parse(fs.readFileSync(path.join(dirs.config, 'com.quellstow.app', 'stats.json'), 'utf8'));
  expect(stats.turns >= 1 && stats.input >= 150 && stats.output >= 7, `stats ${JSON.stringify(stats)}`);
  const text = await pageText();
  await expectIslandShot('island-after-text-turn');
  expect(typeof text === 'string', 'no page text');
});

const bashDir = path.join(dirs.work, 'bashproj');
await check('a Bash permission request appears as a card and "Allow" lets the tool run', async () => {
  const run = claude('bash', bashDir);
  const ask = await waitFor('Bash ask', () => firstAsk('Bash'), 30000);
  expect(ask.input && ask.input.command === 'touch made-by-bash.txt', `input ${JSON.stringify(ask.input)}`);
  const s = await sessionFor(bashDir);
  expect(s && s.needsYou && s.tool && s.tool.name === 'Bash', `session ${JSON.stringify(s)}`);
  await expectIslandShot('island-bash-ask');
  await clickButton('Allow');
  const r = await run.done;
  expect(r.code === 0, `claude exited ${r.code}: ${r.out.slice(-400)}`);
  expect(fs.existsSync(path.join(bashDir, 'made-by-bash.txt')), 'the tool did not run');
  const tr = toolResultsFor('bash');
  expect(tr.length >= 1 && !tr[0].is_error, `tool results ${JSON.stringify(tr).slice(0, 300)}`);
  expect((await invoke('asks')).length === 0, 'the ask stayed');
});

const denyDir = path.join(dirs.work, 'denyproj');
await check('"Deny" on the card stops the tool', async () => {
  const run = claude('bash', denyDir);
  await waitFor('Bash ask', () => firstAsk('Bash'), 30000);
  await clickButton('Deny');
  await run.done;
  expect(!fs.existsSync(path.join(denyDir, 'made-by-bash.txt')), 'the tool ran after Deny');
});

// ExitPlanMode and AskUserQuestion are disabled in headless (-p) sessions of Claude Code
// ("No such tool available … disabled for this session"): plan reviews and questions are driven
// in the interactive sessions below.

await check('a wrapped command appears and ends with its code', async () => {
  const wrapped = spawnSync(runBin, ['sh', '-c', 'exit 3'], { env: { ...process.env, XDG_CONFIG_HOME: dirs.config, HOME: dirs.home }, cwd: dirs.work });
  expect(wrapped.status === 3, `quellstow-run exited ${wrapped.status}`);
  const acts = await waitFor('finished run', async () => (await invoke('activities')).find((a) => a.exitCode === 3));
  expect(acts.command === 'sh -c \'exit 3\'', `command ${acts.command}`);
});

const quitDir = path.join(dirs.work, 'quitproj');
await check('quitting Claude Code releases a held ask', async () => {
  const run = claude('bash', quitDir);
  await waitFor('Bash ask', () => firstAsk('Bash'), 30000);
  run.child.kill('SIGTERM');
  await run.done;
  await waitFor('asks released', async () => (await invoke('asks')).length === 0, 15000);
});

// ---- Interactive sessions in a terminal ---------------------------------------------------
// Claude Code in tmux (a server of this run's own) with --permission-mode default, as a user
// runs it: the terminal shows its own permission dialog while the island holds the ask.
const tmuxSocket = `qs-e2e-${process.pid}`;
tmuxSocketInUse = tmuxSocket;
const tmux = (...args) => spawnSync('tmux', ['-L', tmuxSocket, ...args], { encoding: 'utf8' });
const screen = (name) => tmux('capture-pane', '-p', '-t', name).stdout || '';
const keys = (name, ...k) => tmux('send-keys', '-t', name, ...k);
// `args` go after the prompt: an option such as --allowedTools takes every word that follows it.
function terminal(name, scenario, { env = {}, mode = 'default', args = [] } = {}) {
  const cwd = projectDir(name);
  fs.mkdirSync(cwd, { recursive: true });
  const vars = { ...claudeEnv, TERM: 'xterm-256color', ...env };
  const r = tmux('new-session', '-d', '-s', name, '-x', '160', '-y', '50', '-c', cwd, '--',
    'env', '-i', ...Object.entries(vars).map(([k, v]) => `${k}=${v}`),
    claudeBin, '--permission-mode', mode, `scenario:${scenario} please`, ...args);
  if (r.status !== 0) throw new Error(`tmux: ${r.stderr}`);
  const pid = Number(tmux('display-message', '-p', '-t', name, '#{pane_pid}').stdout.trim());
  return { name, cwd, pid };
}
const stopTerminal = (t) => tmux('kill-session', '-t', t.name);
const askOf = async (cwd, tool) => {
  const s = await sessionFor(cwd);
  return s && (await invoke('asks')).find((a) => a.sessionId === s.id && (!tool || a.tool === tool));
};
const pidAlive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };
const processes = () => spawnSync('ps', ['-eo', 'pid=,ppid=,args='], { encoding: 'utf8' }).stdout.trim().split('\n')
  .map((l) => l.trim().match(/^(\d+)\s+(\d+)\s+(.*)$/)).filter(Boolean)
  .map(([, p, pp, args]) => ({ pid: Number(p), ppid: Number(pp), args }));
// Every process below `pid`.
function descendantsOf(pid) {
  const all = processes();
  const found = [];
  for (let frontier = [pid]; frontier.length;) {
    const next = all.filter((p) => frontier.includes(p.ppid));
    found.push(...next);
    frontier = next.map((p) => p.pid);
  }
  return found;
}
// The quellstow-run processes in decide mode that are children of children of `pid`.
function wrappersOf(pid) {
  const out = processes();
  const kids = new Set(out.filter((p) => p.ppid === pid).map((p) => p.pid));
  return out.filter((p) => (kids.has(p.ppid) || kids.has(p.pid)) && !p.args.startsWith('/bin/sh') &&
    p.args.includes('quellstow-run') && p.args.includes('--decide'));
}

// Started first: its idle_prompt notification comes 60 s after its turn, while the others run.
const idleTty = terminal('idle', 'text');

await check('terminal: a Bash ask shows permission_prompt and needs you; the idle session gets idle_prompt later', async () => {
  const t = terminal('deny', 'slow');
  await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  const s = await sessionFor(t.cwd);
  expect(s.needsYou && s.tool && s.tool.name === 'Bash', `session ${JSON.stringify(s)}`);
  await waitFor('permission_prompt', () => captured().some((p) => p.session_id === s.id &&
    p.hook_event_name === 'Notification' && p.notification_type === 'permission_prompt'), 15000);
  t.sessionId = s.id;
  globalThis.denyTty = t;
});

await check('fault 4: "Deny" on the island: the session stops needing you and its turn ends', async () => {
  const t = globalThis.denyTty;
  expect(t, 'no session from the check before');
  const ask = await askOf(t.cwd, 'Bash');
  await invoke('decide', { nonce: ask.nonce, choice: 'deny' });
  await waitFor('needs-you cleared', async () => { const s = await sessionFor(t.cwd); return s && !s.needsYou; }, 3000);
  await waitFor('turn ended', async () => { const s = await sessionFor(t.cwd); return s && !s.working; }, 5000);
  expect(!fs.existsSync(path.join(t.cwd, 'slow-finished.txt')), 'the tool ran after Deny');
  stopTerminal(t);
});

await check('fault 4: Escape in the terminal: the ask goes and the session stops needing you', async () => {
  const t = terminal('escape', 'slow');
  await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  keys(t.name, 'Escape');
  await waitFor('ask released', async () => !(await askOf(t.cwd)), 3000);
  await waitFor('needs-you cleared and turn ended', async () => {
    const s = await sessionFor(t.cwd); return s && !s.needsYou && !s.working;
  }, 5000);
  stopTerminal(t);
});

await check('fault 1: Claude Code killed while an ask is held: the ask goes within seconds', async () => {
  const t = terminal('killed', 'bash');
  await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  const wrappers = wrappersOf(t.pid);
  expect(wrappers.length === 1, `wrappers ${JSON.stringify(wrappers)}`);
  const s = await sessionFor(t.cwd);
  process.kill(t.pid, 'SIGKILL');
  const killedAt = Date.now();
  await waitFor('ask released', async () => !(await askOf(t.cwd)), 4000);
  // The session goes with its process, as it would at a SessionEnd.
  await waitFor('the session ended', async () => !(await invoke('snapshot')).some((x) => x.id === s.id), 4000);
  await waitFor('the wrapper gone', () => !pidAlive(wrappers[0].pid), 2000);
  console.log(`     ask released and session ended ${Date.now() - killedAt} ms after the kill`);
  stopTerminal(t);
});

await check('fault 2: a background subagent\'s ask survives the main turn\'s Stop and "Allow" lets it run', async () => {
  const t = terminal('background', 'background');
  const ask = await waitFor('the subagent\'s Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  expect(ask.input.command === 'touch made-by-agent.txt', `input ${JSON.stringify(ask.input)}`);
  const s = await sessionFor(t.cwd);
  // The main turn's Stop (listing the agent as running) comes right after the ask.
  await waitFor('the main Stop', () => captured().some((p) => p.session_id === s.id && p.hook_event_name === 'Stop'), 10000);
  await sleep(500);
  expect(await askOf(t.cwd, 'Bash'), 'the Stop released the subagent\'s ask');
  const after = await sessionFor(t.cwd);
  expect(after.needsYou, `session after Stop ${JSON.stringify(after)}`);
  await invoke('decide', { nonce: ask.nonce, choice: 'allow' });
  await waitFor('the agent\'s file', () => fs.existsSync(path.join(t.cwd, 'made-by-agent.txt')), 15000);
  stopTerminal(t);
});

// The main agent and a background subagent ask for the same command. The island's Allow on one
// card starts that command: its run is that card's alone, so the other card stays while it
// runs, and the other card's own Allow then reaches Claude Code.
await check('main agent and subagent ask the same command: Allow on one card, the other stays and its Allow reaches Claude Code', async () => {
  const t = terminal('twoasks', 'twoasks');
  const command = 'sleep 8; echo one >> tests-ran.txt';
  const bashAsks = async () => {
    const s = await sessionFor(t.cwd);
    return s ? (await invoke('asks')).filter((a) => a.sessionId === s.id && a.tool === 'Bash') : [];
  };
  const both = await waitFor('two Bash asks', async () => { const a = await bashAsks(); return a.length === 2 && a; }, 30000);
  expect(both.every((a) => a.input.command === command), `inputs ${JSON.stringify(both.map((a) => a.input))}`);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  await clickButton('Allow');
  const [other] = await waitFor('one card answered', async () => { const a = await bashAsks(); return a.length === 1 && a; }, 5000);
  await waitFor('the allowed command running', () => descendantsOf(t.pid).some((p) => p.args === 'sleep 8'), 10000);
  const runningAt = Date.now();
  // For as long as the first command runs, the other card is there (the program looks at the
  // running commands 4 times a second).
  const ran = path.join(t.cwd, 'tests-ran.txt');
  const lines = () => (fs.existsSync(ran) ? fs.readFileSync(ran, 'utf8').split('\n').filter(Boolean).length : 0);
  while (lines() === 0) {
    const still = (await invoke('asks')).some((a) => a.nonce === other.nonce);
    expect(still, `the other card went ${Date.now() - runningAt} ms after the allowed command started`);
    expect(Date.now() - runningAt < 120000, 'the allowed command never finished');
    await sleep(100);
  }
  console.log(`     the other card stayed for the ${Date.now() - runningAt} ms the first command ran`);
  await clickButton('Allow');
  await waitFor('the other card answered', async () => (await bashAsks()).length === 0, 5000);
  await waitFor('both commands ran', () => lines() === 2, 30000);
  // Claude Code took both answers: each conversation got its command's result, none an error.
  const got = await waitFor('both tool results', () => {
    const main = toolResultsFor('twoasks');
    const sub = toolResultsFor('twoaskssub');
    return main.length >= 2 && sub.length >= 1 && [...main, ...sub];
  }, 30000);
  expect(got.every((r) => !r.is_error), `tool results ${JSON.stringify(got).slice(0, 600)}`);
  stopTerminal(t);
});

await check('fault 3: Ctrl+C during a tool ends the turn', async () => {
  const t = terminal('interrupt', 'slow');
  await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  keys(t.name, 'Enter');  // "Yes" in the terminal
  await waitFor('the tool running', () => !screen(t.name).includes('Do you want to proceed?') &&
    descendantsOf(t.pid).some((p) => p.args === 'sleep 20'), 5000);
  keys(t.name, 'C-c');
  await waitFor('the interruption in the terminal', () => screen(t.name).includes('Interrupted'), 5000);
  await waitFor('turn ended', async () => { const s = await sessionFor(t.cwd); return s && !s.working && !s.tool && !s.needsYou; }, 4000);
  expect(!(await askOf(t.cwd)), 'the ask stayed');
  stopTerminal(t);
});

await check('fault 5: "Yes" in the terminal: the wrapper is left running; the card goes when the tool ends', async () => {
  const t = terminal('yes', 'bash');
  await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  const wrappers = wrappersOf(t.pid);
  keys(t.name, 'Enter');
  await waitFor('the tool ran', () => fs.existsSync(path.join(t.cwd, 'made-by-bash.txt')), 10000);
  await waitFor('ask released', async () => !(await askOf(t.cwd)), 5000);
  await waitFor('needs-you cleared', async () => { const s = await sessionFor(t.cwd); return s && !s.needsYou; }, 3000);
  // Claude Code leaves the hook running after an answer in the terminal; the released ask
  // answered it, so it is gone too.
  await waitFor('the wrapper gone', () => wrappers.every((w) => !pidAlive(w.pid)), 3000);
  stopTerminal(t);
});

// "Yes" in the terminal tells the hook nothing; Claude Code would still read an answer from it,
// and a denial would stop the command the user allowed. The ask must go once the command runs.
await check('"Yes" in the terminal: the card goes while the command runs and a Deny can\'t reach it', async () => {
  const t = terminal('allowed', 'long');
  const ask = await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  keys(t.name, 'Enter');
  await waitFor('the command running', () => descendantsOf(t.pid).some((p) => p.args === 'sleep 8'), 5000);
  const runningAt = Date.now();
  await waitFor('ask released', async () => !(await askOf(t.cwd)), 2500);
  const s = await waitFor('needs-you cleared', async () => { const x = await sessionFor(t.cwd); return x && !x.needsYou && x; }, 1000);
  expect(s.working && s.tool && s.tool.name === 'Bash', `session ${JSON.stringify(s)}`);
  console.log(`     card gone ${Date.now() - runningAt} ms after the command started`);
  // The island's Deny (a click or Ctrl+Alt+N both end in this command) finds nothing to answer.
  let refused = false;
  try { await invoke('decide', { nonce: ask.nonce, choice: 'deny' }); } catch { refused = true; }
  expect(refused, 'a decision was sent for an ask answered in the terminal');
  await waitFor('the command finished', () => fs.existsSync(path.join(t.cwd, 'done.txt')), 20000);
  await waitFor('the turn ended', async () => { const x = await sessionFor(t.cwd); return x && !x.working; }, 10000);
  const results = toolResultsFor('long');
  expect(results.length >= 1 && !results[0].is_error, `tool results ${JSON.stringify(results).slice(0, 300)}`);
  stopTerminal(t);
});

// "Yes" in the terminal for a command that runs 6 s (sleep 6) then writes `file`: the card goes
// and the island's Deny (sent at once, or once the card is gone) can't reach the command, which
// runs to its end and writes `written`.
async function yesInTheTerminal(scenario, { shows, file, written, denyAtOnce }) {
  const t = terminal(scenario, scenario);
  const ask = await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  expect(ask.input.command.includes(shows), `input ${JSON.stringify(ask.input)}`);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  keys(t.name, 'Enter');
  await waitFor('the command running', () => descendantsOf(t.pid).some((p) => p.args === 'sleep 6'), 5000);
  const runningAt = Date.now();
  const deny = async () => {
    let refused = false;
    try { await invoke('decide', { nonce: ask.nonce, choice: 'deny' }); } catch { refused = true; }
    expect(refused, 'a decision was sent for an ask answered in the terminal');
  };
  if (denyAtOnce) await deny();
  await waitFor('ask released', async () => !(await askOf(t.cwd)), 2500);
  console.log(`     card gone ${Date.now() - runningAt} ms after the command started`);
  if (!denyAtOnce) await deny();
  const out = path.join(t.cwd, file);
  await waitFor('the command finished', () => fs.existsSync(out) && fs.readFileSync(out, 'utf8').length > 0, 20000);
  const got = fs.readFileSync(out, 'utf8');
  expect(got === written, `${file} ${JSON.stringify(got)}`);
  const results = await waitFor('the tool result', () => { const r = toolResultsFor(scenario); return r.length && r; }, 10000);
  expect(!results[0].is_error, `tool results ${JSON.stringify(results).slice(0, 300)}`);
  stopTerminal(t);
}

// A commit message holding backticks: Claude Code's script checks the shell's version before
// its eval. The island's Deny after the terminal's "Yes" must not reach the running command.
await check('"Yes" in the terminal for a commit message with backticks: a Deny after it doesn\'t stop the command',
  () => yesInTheTerminal('backtick', { shows: '`parse_args`', file: 'message.txt', written: 'fix  crash' }));

// The island's Deny at once, card gone or not: it must not reach the command that runs.
await check('"Yes" in the terminal for a command with quotes: the card goes and the command runs to its end',
  () => yesInTheTerminal('quoted', { shows: "'quoted'", file: 'quoted.txt', written: `QUOTED IT'S $HOME\n`, denyAtOnce: true }));

await check('Claude Code killed while its command runs: the session ends within seconds', async () => {
  const t = terminal('sigkill', 'slow');
  await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  keys(t.name, 'Enter');
  await waitFor('the command running', () => descendantsOf(t.pid).some((p) => p.args === 'sleep 20'), 5000);
  const s = await waitFor('working session', async () => { const x = await sessionFor(t.cwd); return x && x.working && x; }, 5000);
  for (const p of descendantsOf(t.pid)) leftovers.add(p.pid);
  process.kill(t.pid, 'SIGKILL');
  const killedAt = Date.now();
  await waitFor('the session ended', async () => !(await invoke('snapshot')).some((x) => x.id === s.id), 4000);
  console.log(`     session ended ${Date.now() - killedAt} ms after the kill`);
  stopTerminal(t);
  for (const pid of leftovers) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
});

// A Claude Code that never asks (an allow rule) is known by its process from its first event,
// though each event line has ended long before: killed mid-command, its row ends at once.
async function checkKilledWithoutAsk() {
  await check('Claude Code with an allow rule, killed while its command runs: the row ends within 2 s', async () => {
    const t = terminal('allowkill', 'slow', { args: ['--allowedTools', 'Bash'] });
    await waitFor('the command running', () => descendantsOf(t.pid).some((p) => p.args === 'sleep 20'), 30000);
    const s = await waitFor('working session', async () => { const x = await sessionFor(t.cwd); return x && x.working && x; }, 10000);
    expect(!(await askOf(t.cwd)), 'the allowed command asked');
    // Every event line has ended by now: none of them holds a connection the server could trace.
    await waitFor('no event line left', () => !descendantsOf(t.pid).some((p) => p.args.includes('--event')), 10000);
    // The page notes when the row leaves its list, by its own clock (the machine's wall clock).
    await wdCall('POST', `${S}/execute/sync`, {
      script: 'const id = arguments[0]; window.__e2eRowGone = null;' +
        'window.__QUELLSTOW__.listen("sessions", (p) => { if (window.__e2eRowGone === null && Array.isArray(p) && ' +
        '!p.some((x) => x.id === id)) window.__e2eRowGone = Date.now(); });', args: [s.id] });
    for (const p of descendantsOf(t.pid)) leftovers.add(p.pid);
    const killedAt = Date.now();
    process.kill(t.pid, 'SIGKILL');
    const goneAt = await waitFor('the row gone', () => wdCall('POST', `${S}/execute/sync`, { script: 'return window.__e2eRowGone', args: [] }), 30000);
    const took = goneAt - killedAt;
    console.log(`     row ended ${took} ms after the kill`);
    expect(took <= 2000, `the row ended ${took} ms after the kill`);
    stopTerminal(t);
    for (const pid of leftovers) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
  });
}
await checkKilledWithoutAsk();

await check('fault 6: a failed turn shows Claude Code\'s error text, also in the panel\'s row', async () => {
  const t = terminal('apierror', 'apierror');
  const s = await waitFor('failed turn', async () => { const x = await sessionFor(t.cwd); return x && x.error && x.error.name === 'Turn failed' && x; }, 30000);
  expect(s.error.detail.startsWith('API Error: 400'), `error ${JSON.stringify(s.error)}`);
  spawnSync('xdotool', ['mousemove', '960', '14']);
  await waitFor('the row', async () => (await pageText()).includes(`Turn failed · ${s.error.detail}`), 5000);
  await screenshot('island-turn-failed');
  spawnSync('xdotool', ['mousemove', '960', '700']);
  stopTerminal(t);
});

await check('fault 7: the decide line works for a Claude Code with another XDG_CONFIG_HOME and HOME', async () => {
  const other = path.join(root, 'other-home');
  fs.mkdirSync(other, { recursive: true });
  const t = terminal('xdg', 'bash', { env: { XDG_CONFIG_HOME: path.join(other, 'config'), HOME: other } });
  const ask = await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  await invoke('decide', { nonce: ask.nonce, choice: 'allow' });
  await waitFor('the tool ran', () => fs.existsSync(path.join(t.cwd, 'made-by-bash.txt')), 10000);
  stopTerminal(t);
});

await check('terminal: a 40 KB plan approved from the island', async () => {
  const t = terminal('plan', 'plan', { mode: 'plan' });
  const ask = await waitFor('plan ask', () => askOf(t.cwd, 'ExitPlanMode'), 30000);
  expect(ask.input.plan.length > 40000, `plan of ${ask.input.plan.length}`);
  await invoke('decide', { nonce: ask.nonce, choice: 'allow' });
  await waitFor('the plan approved', () => toolResultsFor('plan').some((r) => !r.is_error), 15000);
  await waitFor('asks gone', async () => !(await askOf(t.cwd)), 5000);
  stopTerminal(t);
});

await check('terminal: two questions answered from the island', async () => {
  const t = terminal('question', 'question');
  const ask = await waitFor('question ask', () => askOf(t.cwd, 'AskUserQuestion'), 30000);
  expect(ask.input.questions.length === 2, `questions ${JSON.stringify(ask.input)}`);
  await invoke('decide', { nonce: ask.nonce, choice: 'answer', detail: { 'Which colour?': 'Blue', 'Which size?': 'Large' } });
  await waitFor('the answers reached the model', () => toolResultsFor('question').some((r) => {
    const text = JSON.stringify(r.content);
    return text.includes('Blue') && text.includes('Large');
  }), 15000);
  stopTerminal(t);
});

await check('terminal: idle_prompt 60 s after the turn', async () => {
  const s = await waitFor('idle session', () => sessionFor(idleTty.cwd), 30000);
  await waitFor('idle_prompt', () => captured().some((p) => p.session_id === s.id &&
    p.hook_event_name === 'Notification' && p.notification_type === 'idle_prompt'), 90000);
  const after = await sessionFor(idleTty.cwd);
  expect(after && !after.working && !after.needsYou, `session ${JSON.stringify(after)}`);
  stopTerminal(idleTty);
});

// Last of the terminal checks: after it, Claude Code calls no hook of this program.
await check('Disconnect while a command runs: no session stays working, and the exit still ends it', async () => {
  const t = terminal('disconnect', 'slow');
  await waitFor('Bash ask', () => askOf(t.cwd, 'Bash'), 30000);
  await waitFor('the terminal dialog', () => screen(t.name).includes('Do you want to proceed?'));
  keys(t.name, 'Enter');
  await waitFor('the command running', () => descendantsOf(t.pid).some((p) => p.args === 'sleep 20'), 5000);
  const s = await waitFor('working session', async () => { const x = await sessionFor(t.cwd); return x && x.working && x; }, 5000);
  await invoke('set_connected', { on: false });
  const after = await waitFor('the live state ended', async () => {
    const x = await sessionFor(t.cwd); return x && !x.working && !x.tool && !x.needsYou && x;
  }, 2000);
  expect(after.id === s.id && after.snippet === s.snippet, `session after the disconnect ${JSON.stringify(after)}`);
  for (const p of descendantsOf(t.pid)) leftovers.add(p.pid);
  process.kill(t.pid, 'SIGTERM');
  await waitFor('the session ended with its process', async () => !(await invoke('snapshot')).some((x) => x.id === s.id), 6000);
  stopTerminal(t);
  await invoke('set_connected', { on: true });
});
tmux('kill-server');

await check('the island\'s last screenshot shows the island', async () => {
  await expectIslandShot('island-end');
});

// ---- The end ------------------------------------------------------------------------------
try { await wdCall('DELETE', S); } catch { /* ending anyway */ }
// Each child is ended and waited for, so nothing still writes into the folder removed below.
await Promise.all(children.map((c) => new Promise((resolve) => {
  if (c.exitCode !== null || c.signalCode !== null) return resolve();
  const hard = setTimeout(() => c.kill('SIGKILL'), 5000);
  c.once('exit', () => { clearTimeout(hard); resolve(); });
  c.kill('SIGTERM');
})));
const failed = results.filter((r) => !r.ok).length;
if (failed) {
  for (const name of ['quellstow', 'webdriver', 'fake-api']) {
    fs.writeFileSync(path.join(artifacts, `${name}.log`), log(name));
  }
}
// Claude Code may still be writing its last files into its folder as it exits: the removal
// tries again while a folder fills under it.
if (!process.env.QS_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
else console.log(`kept ${root}`);
console.log(`e2e: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
