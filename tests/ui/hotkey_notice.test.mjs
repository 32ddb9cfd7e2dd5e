// The hot-key row with what the desktop's shortcut service says about itself: in a Wayland
// session the Linux backend sends these lines (Escape, a missing portal); the browser tests run
// the headless desktop, so its state answer gets them added on the way.
import test from "node:test";
import assert from "node:assert/strict";
import { shot, closeBrowser, openMain } from "./harness.mjs";

test.after(closeBrowser);

const LINES = [
  "Wayland: Der Desktop bietet keine Fernsteuerung (Portal RemoteDesktop); Wendrova fügt nur in X11-Fenster ein.",
  "Esc verwirft hier nur, solange ein X11-Fenster vorn ist; sonst verwirft „Diktat verwerfen“ im Menü des Wendrova-Symbols, wo der Desktop einen Infobereich hat.",
  "<img src=x onerror=\"window.hit=1\">",
];

function withNotice(notice) {
  return async (tab) => {
    await tab.route("**/_bridge/invoke", async (route) => {
      if (route.request().postDataJSON().command !== "get_state") return route.continue();
      const response = await route.fetch();
      const answer = await response.json();
      answer.value.hotkeyNotice = notice;
      await route.fulfill({ response, json: answer });
    });
  };
}

test("each notice line shows as its own plain-text line in the hot-key row", async (t) => {
  const { main } = await openMain(t, { before: withNotice(LINES.join("\n")) });
  await main.waitForFunction(() => !document.getElementById("hotkeyNotice").hidden);
  const shown = await main.$$eval("#hotkeyNotice > span", (rows) => rows.map((r) => r.textContent));
  assert.deepEqual(shown, LINES);
  assert.equal(await main.evaluate(() => window.hit), undefined);
  assert.equal(await main.isVisible("#hotkeyProblem"), false, "a notice is no problem of the key");
  assert.equal(await main.textContent("#hotkeyBtn"), "Strg+Alt+Leertaste");
  await shot(main, "main-hotkey-notice");
});

test("without a notice the row shows none", async (t) => {
  const { main } = await openMain(t, { before: withNotice(null) });
  assert.equal(await main.isHidden("#hotkeyNotice"), true);
  assert.equal(await main.$$eval("#hotkeyNotice > span", (rows) => rows.length), 0);
  assert.deepEqual(main.problems, []);
});
