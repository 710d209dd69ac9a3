// The ask cards and the settings page in Chromium, on the same fake bridge and
// policy as the island checks in run.mjs, which calls this with its helpers.

import path from "node:path";
import { session } from "./fixtures.mjs";

const LONG_COMMAND = Array.from({ length: 40 }, (_, i) => `echo step-${i + 1}`).join("\n");

const PLAN = [
  "# Add a basket page", "", "The shop needs a basket before checkout.", "",
  "## Steps", "- Create `src/Basket.tsx` with the **line items**", "  - reuse the price formatter",
  "- Wire the route in `src/routes.ts`", "1) Add tests", "2) Run `npm test`", "", "```", "npm test -- basket", "```",
  "", "## Risks", "Prices are cached for **5 minutes**; the basket must read them fresh.",
].join("\n");

const QUESTIONS = [
  { question: "Which database should the basket use?", header: "Storage", multiSelect: false, options: [
    { label: "SQLite", description: "One file beside the app" }, { label: "Postgres", description: "The shop's server" }] },
  { question: "Which extras?", header: "Extras", multiSelect: true, options: [
    { label: "Coupons", description: "" }, { label: "Gift wrap", description: "Gift wrap" }] },
];

const STATE = {
  hide_when_idle: false, hide_in_fullscreen: true, auto_update: true, start_with_windows: false, monitor: "primary",
  style: "notch", exclude_from_capture: false, privacy: false, sound_done: true, sound_needs: false, check_usage: true,
  show_media: true, break_minutes: 50, long_tool_minutes: 7, quiet_until: 0, answer_keys: true,
  ping_url: "https://ntfy.sh/quellstow-0123456789abcdef01234567", ping_after_minutes: 5, show_prs: false,
  connected: true, problem: null, claude_settings: "/home/ana/.claude/settings.json", version: "0.5.0",
  update_ready: null, update_note: null, answer_keys_problem: null, ping_problem: null,
};

export async function check_asks_and_settings({ browser, url, artifacts, check, send, settle, openPage }) {
  const { page } = await openPage(browser, url, "island", "reduce");
  const sessions = (now) => [session(now, { needsYou: true, turnStartedMs: now - 20_000 }), session(now, { id: "s2", name: "blog" })];
  await page.evaluate(() => window.__EMIT__("hover", true));

  const showAsk = async (ask, name) => {
    await send(page, { sessions: sessions(Date.now()), asks: [ask] });
    await settle(page, "panel", 464, 388);
    await page.waitForTimeout(450); // the card's 400 ms lock
    await page.screenshot({ path: path.join(artifacts, `ask-${name}.png`) });
  };
  const inIsland = (selector) => page.evaluate((selector) => {
    const i = document.querySelector(".island").getBoundingClientRect();
    const b = document.querySelector(selector)?.getBoundingClientRect();
    return !!b && b.height > 0 && b.top >= i.top && b.bottom <= i.bottom && b.left >= i.left && b.right <= i.right;
  }, selector);

  // A long command: every line is there, in a block that scrolls, and the buttons stay in view.
  const bash = { nonce: "1".repeat(32), sessionId: "s1", tool: "Bash", input: { command: LONG_COMMAND, description: "Run the steps" },
    suggestions: [{ type: "addRules", destination: "localSettings", rules: [{ toolName: "Bash", ruleContent: "echo:*" }] }] };
  await showAsk(bash, "permission");
  const block = await page.evaluate(() => {
    const el = document.querySelector(".ask-change");
    const before = el.clientHeight;
    el.scrollTop = el.scrollHeight;
    const last = [...el.querySelectorAll("span")].at(-1).getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return { lines: el.querySelectorAll("span").length, scrolls: el.scrollHeight > el.clientHeight, height: before,
      lastVisible: last.top >= box.top - 1 && last.bottom <= box.bottom + 1 };
  });
  check("permission card keeps all 40 lines in a scrolling block", block.lines === 40 && block.scrolls &&
    block.height <= 150 && block.lastVisible, JSON.stringify(block));
  check("permission buttons are inside the island", await inIsland(".ask .ask-send.allow"));
  const weight = (selector) => page.$eval(selector, (el) => getComputedStyle(el).fontWeight).catch((e) => String(e));
  const allowWeight = await weight(".ask .ask-send.allow >> text=Allow");
  check("Allow is set in weight 600", allowWeight === "600", allowWeight);
  await page.screenshot({ path: path.join(artifacts, "ask-permission-scrolled.png") });
  await page.click(".ask-send.allow");
  await page.waitForFunction(() => window.__FAKE__.calls.some(([c]) => c === "decide"), null, { timeout: 5_000 }).catch(() => {});
  const decided = await page.evaluate(() => window.__FAKE__.calls.filter(([c]) => c === "decide").map(([, a]) => a));
  check("Allow sends its decision", JSON.stringify(decided) === JSON.stringify([{ nonce: "1".repeat(32), choice: "allow" }]),
    JSON.stringify(decided));

  // A plan takes most of the panel; the feedback box gets the keyboard.
  await showAsk({ nonce: "2".repeat(32), sessionId: "s1", tool: "ExitPlanMode", input: { plan: PLAN }, suggestions: [] }, "plan");
  const plan = await page.evaluate(() => ({
    card: document.querySelector(".ask.plan").getBoundingClientRect().height,
    rows: document.querySelector(".rows").getBoundingClientRect().height,
    code: document.querySelectorAll(".ask-plan code").length, strong: document.querySelectorAll(".ask-plan strong").length,
  }));
  check("plan card takes the larger share of the panel", plan.card > plan.rows * 2 && plan.code === 3 && plan.strong === 2,
    JSON.stringify(plan));
  check("plan buttons are inside the island", await inIsland(".ask.plan .ask-send.allow"));
  const approveWeight = await weight(".ask.plan .ask-send.allow >> text=/^Approve$/");
  check("Approve is set in weight 600", approveWeight === "600", approveWeight);
  await page.click("text=Change it…");
  await page.waitForFunction(() => document.activeElement?.classList.contains("ask-text"), null, { timeout: 5_000 }).catch(() => {});
  check("the feedback box has the keyboard", await page.evaluate(() => document.activeElement?.classList.contains("ask-text")));
  await page.keyboard.type("Keep the basket in local storage");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("and skip the coupons");
  await page.screenshot({ path: path.join(artifacts, "ask-plan-feedback.png") });
  const sendWeight = await weight(".ask-send.allow >> text=Send feedback");
  check("Send feedback is set in weight 600", sendWeight === "600", sendWeight);
  await page.keyboard.press("Enter");
  const feedback = await page.evaluate(() => window.__FAKE__.calls.filter(([c, a]) => c === "decide" && a.choice === "feedback").map(([, a]) => a.detail));
  check("Enter sends the feedback, Shift+Enter kept its line", feedback[0] === "Keep the basket in local storage\nand skip the coupons",
    JSON.stringify(feedback));

  // Questions, one at a time.
  await showAsk({ nonce: "3".repeat(32), sessionId: "s1", tool: "AskUserQuestion", input: { questions: QUESTIONS }, suggestions: [] }, "question");
  await page.click("text=SQLite");
  await page.click("text=Coupons");
  await page.screenshot({ path: path.join(artifacts, "ask-question-2.png") });
  await page.click(".ask-send >> text=Send");
  const answers = await page.evaluate(() => window.__FAKE__.calls.filter(([c, a]) => c === "decide" && a.choice === "answer").map(([, a]) => a.detail));
  check("a question ask sends both answers", JSON.stringify(answers[0]) ===
    JSON.stringify({ "Which database should the basket use?": "SQLite", "Which extras?": "Coupons" }), JSON.stringify(answers));
  const violations = await page.evaluate(() => window.__FAKE__.violations);
  check("ask cards cause no content-security-policy violations", violations.length === 0, violations.join(", "));

  // The settings page, light and dark.
  const s = await openPage(browser, url, "settings", "reduce");
  await s.page.setViewportSize({ width: 720, height: 995 });
  await s.page.evaluate((state) => window.__EMIT__("state", state), STATE);
  await s.page.waitForSelector("text=Quellstow 0.5.0");
  for (const scheme of ["light", "dark"]) {
    await s.page.emulateMedia({ colorScheme: scheme });
    const bg = await s.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    check(`settings page is ${scheme}`, bg === (scheme === "dark" ? "rgb(21, 22, 26)" : "rgb(255, 255, 255)"), bg);
    await s.page.screenshot({ path: path.join(artifacts, `settings-${scheme}.png`), fullPage: true });
  }
  // Taller than the window: the document scrolls to its last row.
  const bottom = await s.page.evaluate(() => {
    window.scrollTo(0, document.documentElement.scrollHeight);
    return document.querySelector(".s-page .s-row:last-of-type button:last-child").getBoundingClientRect().bottom;
  });
  check("the settings page scrolls to its last row", bottom <= 995, `${bottom}px`);
  await s.page.evaluate(() => window.scrollTo(0, 0));
  await s.page.click("text=Play a sound when a session needs you");
  const writes = await s.page.evaluate(() => window.__FAKE__.calls.filter(([c]) => c === "set_setting").map(([, a]) => a));
  check("a click on a row's text writes its setting", JSON.stringify(writes) === JSON.stringify([{ key: "sound_needs", value: true }]),
    JSON.stringify(writes));
  const selected = await s.page.$eval("select >> nth=1", (el) => [el.value, [...el.options].map((o) => o.text).join("|")]);
  check("a stored 7 minutes is offered and chosen", selected[0] === "7" &&
    selected[1] === "Never|5 minutes|7 minutes|10 minutes|20 minutes|30 minutes", JSON.stringify(selected));
  const sv = await s.page.evaluate(() => window.__FAKE__.violations);
  check("settings page causes no content-security-policy violations", sv.length === 0, sv.join(", "));
}
