// Long texts in real layout: what gives way, with an ellipsis, and what stays
// whole, in the collapsed views, the ask cards' heads, the panel's rows under a
// card and the lines of a change. run.mjs calls this with its helpers.

import path from "node:path";
import { media, session, BASH_ASK } from "./fixtures.mjs";

const LONG = "a-session-whose-name-is-far-too-long-for-the-island-strip-or-a-card-head";
const LONG_TOOL = "mcp__a-very-long-server-name__and_an_even_longer_tool_name";

/** The box of each element matched by a selector, and whether its text is cut. */
function measure(page, selectors) {
  return page.evaluate((selectors) => {
    const island = document.querySelector(".island").getBoundingClientRect();
    const out = {};
    for (const [name, sel] of Object.entries(selectors)) {
      const el = document.querySelector(sel);
      if (!el) { out[name] = null; continue; }
      const b = el.getBoundingClientRect();
      const st = getComputedStyle(el);
      out[name] = {
        w: Math.round(b.width), left: b.left, right: b.right, text: el.textContent,
        cut: el.scrollWidth > el.clientWidth + 1, ellipsis: st.textOverflow === "ellipsis" && st.overflowX === "hidden",
        inside: b.width > 0 && b.left >= island.left - 0.5 && b.right <= island.right + 0.5,
      };
    }
    return out;
  }, selectors);
}

export async function check_long_texts({ browser, url, artifacts, check, send, settle, openPage }) {
  const { page } = await openPage(browser, url, "island", "reduce");
  const busy = (now) => ({ working: true, turnStartedMs: now - 65_000, lastEventMs: now - 1_000 });

  // [view, pieces at `now`, { element: selector }, what must hold of the measures]; each view's
  // pieces are made when it is sent, as its alert lasts from then on (1.5 s for an error).
  const collapsed = [
    ["done", (now) => ({ sessions: [session(now, { name: LONG, doneAtMs: now - 500, lastTurnMs: 42_000 })] }),
      { name: ".content > .strong", rest: ".content > .muted" },
      (m) => m.name.cut && m.name.ellipsis && !m.rest.cut && m.rest.inside],
    ["compacting", (now) => ({ sessions: [session(now, { name: LONG, compacting: true, lastEventMs: now - 1_000 })] }),
      { name: ".content > .strong", rest: ".content > .muted" },
      (m) => m.name.cut && m.name.ellipsis && !m.rest.cut && m.rest.inside],
    ["ci", (now) => ({ sessions: [session(now, { name: LONG })], prs: { s1: { branch: "b", number: 42, url: "https://example.com/pr/42",
      state: "OPEN", passed: 1, failed: 1, pending: 0, finishedAtMs: now - 500 } } }),
      { number: ".content > .strong", status: ".content > .red", rest: ".content > .muted:last-child" },
      (m) => !m.number.cut && !m.status.cut && m.status.inside && m.rest.cut && m.rest.ellipsis && m.rest.inside],
    ["error", (now) => ({ sessions: [session(now, { error: { name: `API error: ${LONG}`, detail: `overloaded ${LONG}` },
      errorAtMs: now - 200 })] }),
      { name: ".content > .strong", rest: ".content > .muted" },
      (m) => m.name.cut && m.name.ellipsis && m.rest.cut && m.rest.ellipsis && m.rest.w >= 80 && m.rest.inside],
    ["working", (now) => ({ sessions: [session(now, { ...busy(now), name: LONG, tool: { name: LONG_TOOL, detail: "" },
      toolStartedMs: now - 5_000 })] }),
      { name: ".content > .strong", rest: ".content > .muted", clock: ".clock" },
      (m) => m.name.cut && m.name.ellipsis && m.rest.ellipsis && m.rest.w >= 80 && !m.clock.cut && m.clock.inside],
    ["playing", (now) => ({ media: media(now, { title: `The title ${LONG}`, artist: `The artist ${LONG}` }) }),
      { title: ".content > .strong.track", artist: ".content > .muted.track" },
      (m) => m.title.cut && m.title.ellipsis && m.artist.cut && m.artist.ellipsis && m.artist.w >= 40 &&
        m.title.w >= 2.5 * m.artist.w && m.artist.inside],
    ["playing", (now) => ({ media: media(now, { title: "Hoppípolla", artist: `The artist ${LONG}` }) }),
      { title: ".content > .strong.track", artist: ".content > .muted.track" },
      (m) => !m.title.cut && m.artist.cut && m.artist.ellipsis && m.artist.inside],
    // The answer-key hint gives way to the name, never cut: whole beside a short name, compact
    // (both keys) beside a longer one, and only beside the compact hint does a long name give way.
    ...[
      ["api", "whole", /^Ctrl\+Alt\+Y allow · N deny$/i],
      ["a-really-long-project-name", "compact", /^⌃⌥Y · N$/],
      ["a-really-long-project-name-for-the-strip", "cut", /^⌃⌥Y · N$/],
      [LONG, "cut", /^⌃⌥Y · N$/],
    ].map(([name, how, tag]) => ["needs", (now) => ({ sessions: [session(now, { name, needsYou: true })],
      asks: [{ ...BASH_ASK, input: { command: `npm run build -- --filter ${LONG}` } }], keys: true }),
      { name: ".stack > .strong", line: ".stack > .orange", tag: ".stack > .tag:not(.measure)" },
      (m) => m.name.cut === (how === "cut") && m.name.text === name && (!m.name.cut || m.name.ellipsis) &&
        !m.tag.cut && m.tag.inside && tag.test(m.tag.text) && m.name.right <= m.tag.left &&
        m.line.w >= 300 && m.line.inside]),
  ];
  for (const [i, [kind, pieces_at, selectors, holds]] of collapsed.entries()) {
    const { keys, ...rest } = pieces_at(Date.now());
    await send(page, rest);
    // The answer keys as the program reports them: Y and N held.
    await page.evaluate((on) => window.__EMIT__("keys", on ? { held: ["allow", "deny"], taken: [] } : { held: [], taken: [] }),
      !!keys);
    await page.waitForFunction((kind) => document.querySelector(".island").dataset.view === kind, kind,
      { timeout: 5_000 }).catch(() => {});
    const m = await measure(page, selectors);
    const found = Object.values(m).every((x) => x);
    check(`long texts fit the ${kind} view`, found && holds(m), JSON.stringify(m));
    await page.screenshot({ path: path.join(artifacts, `long-${i}-${kind}.png`), clip: { x: 0, y: 0, width: 480, height: 80 } });
  }
  await page.evaluate(() => window.__EMIT__("keys", { held: [], taken: [] }));

  // The ask cards' heads: a long session name gives way to the tag.
  const sessions = (now) => [session(now, { name: LONG, needsYou: true }), ...["b", "c", "d"].map((id) =>
    session(now, { id, name: `project-${id}` }))];
  await page.evaluate(() => window.__EMIT__("hover", true));
  const heads = [
    ["Bash", { ...BASH_ASK, input: { command: `printf '%s\\n' ${"the quick brown fox jumps over the lazy dog ".repeat(4)}`,
      description: "" } }],
    ["Plan", { nonce: "2".repeat(32), sessionId: "s1", tool: "ExitPlanMode", input: { plan: "# A plan\n\nSteps." }, suggestions: [] }],
    ["Storage · 1 of 2", { nonce: "3".repeat(32), sessionId: "s1", tool: "AskUserQuestion", input: { questions: [
      { question: "Which database?", header: "Storage", multiSelect: false, options: [{ label: "SQLite", description: "" }] },
      { question: "Which extras?", header: "Extras", multiSelect: true, options: [{ label: "Coupons", description: "" }] },
    ] }, suggestions: [] }],
  ];
  for (const [tag, ask] of heads) {
    await send(page, { sessions: sessions(Date.now()), asks: [ask] });
    await settle(page, "panel", 464, 388);
    const m = await page.evaluate(() => {
      const head = document.querySelector(".ask-head").getBoundingClientRect();
      const name = document.querySelector(".ask-head > .strong");
      const tag = document.querySelector(".ask-head > .tag");
      const t = tag.getBoundingClientRect();
      return { tag: tag.textContent, tagWhole: tag.scrollWidth <= tag.clientWidth && t.width > 0 && t.right <= head.right + 0.5,
        nameCut: name.scrollWidth > name.clientWidth, nameEllipsis: getComputedStyle(name).textOverflow === "ellipsis" };
    });
    check(`a long name in the ${tag} card's head leaves its tag whole`,
      m.tag.toUpperCase() === tag.toUpperCase() && m.tagWhole && m.nameCut && m.nameEllipsis, JSON.stringify(m));
  }
  await page.screenshot({ path: path.join(artifacts, "long-ask-head.png") });

  // Rows cut by the card's edge fade out there; rows that fit do not.
  const fades = [
    ["rows under a card", (now) => ({ sessions: sessions(now), asks: [BASH_ASK] }), 388, true],
    ["rows that fit", (now) => ({ sessions: [session(now)] }), 116, false],
  ];
  for (const [name, pieces_at, height, fade] of fades) {
    await send(page, pieces_at(Date.now()));
    await settle(page, "panel", 464, height);
    const m = await page.evaluate(() => {
      const rows = document.querySelector(".rows");
      const st = getComputedStyle(rows);
      return { over: rows.scrollHeight > rows.clientHeight, mask: st.maskImage || st.webkitMaskImage };
    });
    check(`${name} ${fade ? "fade at the edge" : "do not fade"}`,
      m.over === fade && (fade ? m.mask.includes("linear-gradient") : m.mask === "none"), JSON.stringify(m));
    if (fade) {
      await page.screenshot({ path: path.join(artifacts, "long-rows-fade.png") });
      await page.evaluate(() => { const r = document.querySelector(".rows"); r.scrollTop = r.scrollHeight; });
      await page.waitForFunction(() => document.querySelector(".rows").hasAttribute("data-more-above"), null,
        { timeout: 5_000 }).catch(() => {});
      const scrolled = await page.evaluate(() => {
        const r = document.querySelector(".rows");
        return { above: r.hasAttribute("data-more-above"), below: r.hasAttribute("data-more-below") };
      });
      check("rows scrolled to the end fade at the top only", scrolled.above && !scrolled.below, JSON.stringify(scrolled));
    }
  }

  // Privacy mode's note takes its room in the panel: every row stays whole, and the note ends
  // in an ellipsis rather than running past the island's edge.
  for (const [i, n] of [1, 3].entries()) {
    const now = Date.now();
    const rows = [session(now, { name: LONG, needsYou: true }), ...["b", "c"].slice(0, n - 1).map((id) =>
      session(now, { id, name: `project-${id}` }))];
    await send(page, { sessions: rows, state: { privacy: true } });
    await settle(page, "panel", 464, 56 + 60 * n + 36);
    const m = await page.evaluate(() => {
      const island = document.querySelector(".island").getBoundingClientRect();
      const list = document.querySelector(".rows").getBoundingClientRect();
      const note = document.querySelector(".privacy-note");
      const b = note.getBoundingClientRect();
      const st = getComputedStyle(note);
      return {
        rows: [...document.querySelectorAll(".rows .row")].map((r) => {
          const x = r.getBoundingClientRect();
          return x.top >= list.top - 0.5 && x.bottom <= list.bottom + 0.5;
        }),
        note: { inside: b.left >= island.left && b.right <= island.right && b.bottom <= list.top + 0.5,
          wide: note.scrollWidth <= note.clientWidth + 1, lines: Math.round(b.height / parseFloat(st.lineHeight)),
          ellipsis: st.textOverflow === "ellipsis" && st.overflow === "hidden", sh: note.scrollHeight, ch: note.clientHeight },
      };
    });
    check(`privacy's note leaves ${n} row${n > 1 ? "s" : ""} whole and fits the panel`,
      m.rows.length === n && m.rows.every((r) => r) && m.note.inside && m.note.wide && m.note.lines === 2 &&
        m.note.ellipsis,
      JSON.stringify(m));
    await page.screenshot({ path: path.join(artifacts, `long-privacy-note-${i}.png`) });
  }
  await send(page, { sessions: sessions(Date.now()) });

  // A long line of a change wraps between words, and its continuation rows carry a mark.
  const words = "the quick brown fox jumps over the lazy dog ".repeat(4).trim();
  await send(page, { sessions: sessions(Date.now()), asks: [{ ...BASH_ASK, input: { command: `echo ${words}\nls`, description: "Say it" } }] });
  await settle(page, "panel", 464, 388);
  const line = await page.evaluate(() => {
    const span = document.querySelector(".ask-change > span");
    const text = span.firstChild;
    const range = document.createRange();
    const split = [];
    for (const m of text.data.matchAll(/\S+/g)) {
      range.setStart(text, m.index);
      range.setEnd(text, m.index + m[0].length);
      if (range.getClientRects().length > 1) split.push(m[0]);
    }
    const st = getComputedStyle(span);
    const lineHeight = parseFloat(st.lineHeight);
    const rows = Math.round(span.getBoundingClientRect().height / lineHeight);
    // Where each visual row starts: the first in the gutter, the others indented past it.
    range.selectNodeContents(span);
    const starts = [...range.getClientRects()].map((r) => Math.round(r.left - span.getBoundingClientRect().left));
    return { rows, split, starts, indent: st.textIndent, pad: st.paddingLeft, mark: st.backgroundImage.includes("svg") };
  });
  check("a long line of a change wraps between words, with its rows after the first marked and indented",
    line.rows >= 2 && line.split.length === 0 && line.mark && parseFloat(line.pad) > 0 &&
      parseFloat(line.indent) === -parseFloat(line.pad) && line.starts[0] === 0 && line.starts.slice(1).every((s) => s > 0),
    JSON.stringify(line));
  await page.screenshot({ path: path.join(artifacts, "long-change-line.png") });
  await page.evaluate(() => window.__EMIT__("hover", false));
}
