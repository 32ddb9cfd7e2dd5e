// The recording bar page in the window "overlay": every state the core sends, the clock, the
// discard question and the button rectangles it reports.
import test from "node:test";
import assert from "node:assert/strict";
import { startApp, shot, closeBrowser, until } from "./harness.mjs";

test.after(closeBrowser);

const NOW = new Date("2026-03-02T10:00:00+01:00").getTime();

function barState(over) {
  return Object.assign({
    kind: "rec", label: "Hört zu", startedAt: NOW, action: null, formulate: null,
    controls: false, paused: false, allow: false, offer: false, id: "",
  }, over);
}

async function openBar(t, opts = {}) {
  const app = await startApp(t);
  const bar = await app.open("overlay", "overlay.html", {
    width: 760, height: 80, ...opts,
    before: (tab) => tab.clock.install({ time: NOW - 60000 }),
    after: (tab) => tab.clock.pauseAt(NOW),
  });
  // Every drawing of the bar reports its buttons, so a new report shows that the page has taken
  // the event in. A state always draws; the discard question only while a recording shows, so
  // waiting for it is the caller's choice.
  const send = async (event, payload, { drawn = event === "overlay" } = {}) => {
    const before = bar.calls.length;
    const r = await app.desktop("emit", { window: "overlay", event, payload: payload ?? null });
    assert.equal(r.ok, true, JSON.stringify(r));
    if (drawn) await until("the bar's drawing after " + event, () => bar.calls.length > before);
  };
  const visibleButtons = () => bar.evaluate(() =>
    [...document.querySelectorAll("button")].filter((b) => b.getClientRects().length > 0).map((b) => b.id));
  const lastRects = () => {
    const calls = bar.calls.filter((c) => c.command === "bar_buttons");
    return calls.length ? calls[calls.length - 1].args.rects : null;
  };
  return { app, bar, send, visibleButtons, lastRects };
}

test("before the first state the bar is the plain pill and reports no buttons", async (t) => {
  const { bar, visibleButtons } = await openBar(t);
  assert.equal(await bar.textContent("#label"), "Hört zu");
  assert.deepEqual(await visibleButtons(), []);
  assert.equal(bar.calls.filter((c) => c.command === "bar_buttons").length, 0);
  assert.equal(await bar.evaluate(() => document.documentElement.className), "dark");
  assert.deepEqual(bar.problems, []);
});

test("a recording shows its clock, controls and rewrite switch and reports exactly the visible buttons", async (t) => {
  const { bar, send, visibleButtons, lastRects } = await openBar(t);
  await send("overlay", barState({ label: "Hört zu · Mail", controls: true, formulate: false, id: "r1", startedAt: NOW - 754000 }));
  assert.equal(await bar.textContent("#label"), "Hört zu · Mail");
  assert.equal(await bar.textContent("#time"), "12:34");
  assert.deepEqual(await visibleButtons(), ["formulate", "pause", "finish", "discard"]);
  assert.equal(await bar.getAttribute("#formulate", "aria-pressed"), "false");
  assert.equal(await bar.textContent("#formulate"), "Ausformulieren");
  assert.equal(await bar.getAttribute("#pill", "class"), "pill rec with-controls");
  const rects = lastRects();
  const expected = await bar.evaluate(() =>
    ["formulate", "pause", "finish", "discard"].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    }));
  assert.deepEqual(rects, expected);
  await shot(bar, "bar-rec-light");

  await bar.clock.runFor(3000);
  assert.equal(await bar.textContent("#time"), "12:37");

  await send("overlay", barState({ label: "Hört zu · Mail", controls: true, formulate: true, id: "r1", startedAt: NOW - 754000 }));
  assert.equal(await bar.textContent("#formulate"), "\u2713 Ausformulieren");
  assert.equal(await bar.getAttribute("#formulate", "aria-pressed"), "true");

  await bar.click("#formulate");
  await bar.click("#finish");
  // The buttons' commands, without the reports of their places and the bridge's subscriptions.
  const sent = bar.calls.filter((c) => c.command !== "bar_buttons" && !c.command.startsWith("shell:"));
  assert.deepEqual(sent, [
    { command: "toggle_formulate", args: {} },
    { command: "bar_control", args: { action: "finish" } },
  ]);
});

test("the clock counts whole seconds and never shows a future start", async (t) => {
  const { bar, send } = await openBar(t);
  const cases = [[0, "0:00"], [59, "0:59"], [3599, "59:59"], [3600, "1:00:00"], [3723, "1:02:03"], [-20, "0:00"]];
  for (const [seconds, text] of cases) {
    await send("overlay", barState({ id: "r" + seconds, startedAt: NOW - seconds * 1000 }));
    assert.equal(await bar.textContent("#time"), text, seconds + " s");
  }
});

test("a paused recording freezes the clock, dims the dot and offers to continue", async (t) => {
  const { bar, send } = await openBar(t);
  await send("overlay", barState({ controls: true, paused: true, id: "r1", startedAt: NOW - 5000 }));
  assert.equal(await bar.textContent("#time"), "0:05");
  await bar.clock.runFor(4000);
  assert.equal(await bar.textContent("#time"), "0:05");
  assert.equal(await bar.getAttribute("#pause", "title"), "Fortsetzen");
  assert.equal(await bar.getAttribute("#pause", "aria-label"), "Fortsetzen");
  assert.equal(await bar.isVisible("#resumeIcon"), true);
  assert.equal(await bar.isVisible("#pauseIcon"), false);
  const dot = await bar.evaluate(() => getComputedStyle(document.querySelector(".dot")).backgroundColor);
  assert.equal(dot, "rgb(171, 164, 154)");
  await bar.click("#pause");
  assert.deepEqual(bar.calls.at(-1), { command: "bar_control", args: { action: "resume" } });

  await send("overlay", barState({ controls: true, paused: false, id: "r1", startedAt: NOW - 5000 }));
  await bar.clock.runFor(2000);
  assert.equal(await bar.textContent("#time"), "0:11");
  assert.equal(await bar.getAttribute("#pause", "title"), "Pausieren");
});

test("a hidden bar runs no clock and no animation and is current again when it shows", async (t) => {
  const { bar, send } = await openBar(t);
  const setHidden = (hidden) => bar.evaluate((h) => {
    Object.defineProperty(document, "hidden", { value: h, configurable: true });
    Object.defineProperty(document, "visibilityState", { value: h ? "hidden" : "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
  const dotAnimation = () => bar.evaluate(() => getComputedStyle(document.querySelector(".dot")).animationName);
  await send("overlay", barState({ id: "r1", startedAt: NOW - 5000 }));
  assert.equal(await dotAnimation(), "pulse");
  await setHidden(true);
  assert.equal(await dotAnimation(), "none");
  await bar.clock.runFor(4000);
  assert.equal(await bar.textContent("#time"), "0:05");
  // A state that comes while hidden is drawn, but starts no clock.
  await send("overlay", barState({ id: "r1", startedAt: NOW - 5000 }));
  assert.equal(await bar.textContent("#time"), "0:09");
  await bar.clock.runFor(3000);
  assert.equal(await bar.textContent("#time"), "0:09");
  await setHidden(false);
  assert.equal(await bar.textContent("#time"), "0:12");
  assert.equal(await dotAnimation(), "pulse");
  await bar.clock.runFor(2000);
  assert.equal(await bar.textContent("#time"), "0:14");
});

test("the discard question waits five seconds, sends the remembered id and ends with another recording", async (t) => {
  const { bar, send, visibleButtons, lastRects } = await openBar(t);
  await send("overlay", barState({ controls: true, id: "r1", startedAt: NOW - 8000 }));
  await bar.click("#discard");
  assert.equal(await bar.textContent("#label"), "Wirklich löschen?");
  assert.deepEqual(await visibleButtons(), ["yes", "no"]);
  assert.equal(await bar.isVisible("#time"), false);
  assert.equal(lastRects().length, 2);
  await shot(bar, "bar-question-light");

  await bar.clock.runFor(4000);
  await send("overlay", barState({ label: "Hört zu · Chat", controls: true, id: "r1", startedAt: NOW - 8000 }));
  assert.equal(await bar.textContent("#label"), "Wirklich löschen?", "the same recording keeps the question");
  await bar.clock.runFor(1100);
  assert.equal(await bar.textContent("#label"), "Hört zu · Chat");
  assert.equal(await bar.isVisible("#time"), true);

  await bar.click("#discard");
  await bar.clock.runFor(3000);
  await send("overlay-confirm", null, { drawn: true });
  await bar.clock.runFor(3000);
  assert.equal(await bar.textContent("#label"), "Wirklich löschen?", "a second opening starts the wait anew");
  await bar.click("#yes");
  assert.deepEqual(bar.calls.at(-1), { command: "bar_control", args: { action: "discard", id: "r1" } });
  assert.equal(await bar.textContent("#label"), "Wirklich löschen?", "stays until the next state");

  await send("overlay", barState({ controls: true, id: "r2" }));
  await bar.click("#discard");
  await send("overlay", barState({ controls: true, id: "r3" }));
  assert.notEqual(await bar.textContent("#label"), "Wirklich löschen?");
});

test("the tray's discard item opens the question only while a recording shows", async (t) => {
  const { bar, send } = await openBar(t);
  for (const kind of ["work", "info", "error", "offer"]) {
    await send("overlay", barState({ kind, label: "Text", id: "" }));
    await send("overlay-confirm");
    await bar.waitForTimeout(100);
    assert.equal(await bar.textContent("#label"), "Text", kind);
  }
  await send("overlay", barState({ kind: "meeting", label: "Meeting läuft", controls: true, id: "m1" }));
  await send("overlay-confirm");
  await bar.waitForFunction(() => document.getElementById("label").textContent === "Wirklich löschen?");
});

test("each kind has its look: notices without buttons, the take-back offer, the call offer at the right edge", async (t) => {
  const { bar, send, visibleButtons, lastRects } = await openBar(t);
  await send("overlay", barState({ kind: "work", label: "Wird geschrieben …" }));
  assert.deepEqual(await visibleButtons(), []);
  assert.deepEqual(lastRects(), []);
  assert.equal(await bar.isVisible("#time"), false);
  await shot(bar, "bar-work-light");

  await send("overlay", barState({ kind: "rewrite", label: "Ausformuliert", action: "Original" }));
  assert.deepEqual(await visibleButtons(), ["original"]);
  assert.equal(await bar.getAttribute("#pill", "class"), "pill rewrite");
  const padding = await bar.evaluate(() => getComputedStyle(document.getElementById("pill")).paddingRight);
  assert.equal(padding, "20px");
  await bar.click("#original");
  assert.deepEqual(bar.calls.at(-1), { command: "use_original", args: {} });
  await shot(bar, "bar-rewrite-light");

  await send("overlay", barState({ kind: "rewrite", label: "Ausformuliert", action: "" }));
  assert.deepEqual(await visibleButtons(), []);

  await send("overlay", barState({ kind: "offer", label: "Anruf erkannt: aufnehmen?", offer: true }));
  assert.equal(await bar.evaluate(() => document.body.className), "right");
  assert.deepEqual(await visibleButtons(), ["offerStart", "offerNotice", "offerNo"]);
  const pill = await bar.evaluate(() => document.getElementById("pill").getBoundingClientRect().right);
  assert.ok(Math.abs(pill - (760 - 8)) < 1, "8 px from the right edge, got " + pill);
  await bar.click("#offerNotice");
  assert.deepEqual(bar.calls.at(-1), { command: "bar_control", args: { action: "offer-notice" } });
  await shot(bar, "bar-offer-light");

  await send("overlay", barState({ kind: "error", label: "Mikrofon fehlt." }));
  assert.equal(await bar.evaluate(() => document.body.className), "");
  const dot = await bar.evaluate(() => getComputedStyle(document.querySelector(".dot")).backgroundColor);
  assert.equal(dot, "rgb(255, 91, 35)");
  await shot(bar, "bar-error-light");
});

test("a call offer wraps its label between words and the meeting's buttons stay put when its label changes", async (t) => {
  const { bar, send } = await openBar(t);
  const label = "\u201eW\u00f6chentliche Abstimmung Vertrieb und Marketing Nord\u201c l\u00e4uft. Aufnehmen? Sag vorher Bescheid.";
  await send("overlay", barState({ kind: "offer", label, offer: true }));
  // Where a line ends inside the label: each break must fall at a blank.
  const breaks = await bar.evaluate(() => {
    const node = document.getElementById("label").firstChild;
    const text = node.textContent;
    const range = document.createRange();
    const out = [];
    let top = null;
    for (let i = 0; i < text.length; i++) {
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getClientRects()[0];
      if (!r || r.width === 0) continue;
      if (top !== null && r.top > top + 1) out.push(text.slice(Math.max(0, i - 6), i) + "|" + text.slice(i, i + 6));
      top = r.top;
    }
    return out;
  });
  assert.ok(breaks.length >= 1, "the label fits one line, so the test shows nothing: " + label);
  for (const at of breaks) assert.match(at, /( \||\| )/, "a line breaks inside a word: " + at);
  await shot(bar, "bar-offer-wrapped-light");

  const finishAt = () => bar.evaluate(() => {
    const r = document.getElementById("finish").getBoundingClientRect();
    return [r.left, r.top];
  });
  await send("overlay", barState({ kind: "meeting", label: "Meeting l\u00e4uft", controls: true, id: "m1" }));
  const before = await finishAt();
  for (const other of ["Kein Ton vom Mikrofon. Ist es erlaubt?", "Pausiert, der Computer hat geschlafen", "Call vorbei? Dann hier beenden"]) {
    await send("overlay", barState({ kind: "meeting", label: other, controls: true, id: "m1" }));
    assert.deepEqual(await finishAt(), before, other);
  }
  await shot(bar, "bar-meeting-light");
});

test("a label holding markup shows as text", async (t) => {
  const { bar, send } = await openBar(t);
  await send("overlay", barState({ kind: "error", label: "<img src=x onerror=\"window.hit=1\">" }));
  assert.equal(await bar.textContent("#label"), "<img src=x onerror=\"window.hit=1\">");
  assert.equal(await bar.evaluate(() => document.querySelectorAll("#label img").length), 0);
  assert.equal(await bar.evaluate(() => window.hit), undefined);
});

test("the bar's own style applies with the nonce of its load and a style without it does not", async (t) => {
  const { bar } = await openBar(t, { dark: true });
  const radius = await bar.evaluate(() => getComputedStyle(document.getElementById("pill")).borderRadius);
  assert.equal(radius, "23px");
  const nonce = await bar.evaluate(() => document.querySelector("style").nonce);
  assert.match(nonce, /^[0-9a-f]{32}$/);
  const blocked = await bar.evaluate(() => {
    const s = document.createElement("style");
    s.textContent = "#pill{border-radius:3px}";
    document.head.append(s);
    return getComputedStyle(document.getElementById("pill")).borderRadius;
  });
  assert.equal(blocked, "23px");
  const again = await bar.evaluate(async () => (await fetch(location.href)).text());
  assert.doesNotMatch(again, new RegExp(nonce));
  await shot(bar, "bar-plain-dark");
});
