// The help panel with the support form, the review request and its rules, the news banner and
// the footer's links, against the real core and the stand-in's ticket desk and news feed.
import test from "node:test";
import assert from "node:assert/strict";
import { shot, closeBrowser, until, openMain, standin, signIn } from "./harness.mjs";

test.after(closeBrowser);

const XSS = "<img src=x onerror=\"window.hit=1\">";
const HOUR = 3600000;
const DAY = 24 * HOUR;
const REVIEW_PAGE = "https://bewertungen.example/wendrova";

// A user the review request is due for: 25 dictations, the first 8 days ago, none failed.
function dueUser(now = Date.now()) {
  return {
    files: { "review.json": { firstOkAt: now - 8 * DAY, ok: 25, lastErrorAt: 0, lastOk: true } },
    me: { swissOffered: false, askReview: true, reviewUrl: REVIEW_PAGE },
  };
}

test("when the review request is due, as review-ask.js decides it in the browser", async (t) => {
  const { main } = await openMain(t);
  const now = Date.UTC(2026, 0, 15, 12);
  const counts = { firstOkAt: now - 7 * DAY - 60000, ok: 20, lastErrorAt: 0, lastOk: true };
  const offer = { url: null };
  const cases = [
    ["twenty dictations over seven days and a minute", {}, null, offer, true],
    ["nineteen dictations", { ok: 19 }, null, offer, false],
    ["the first six days ago", { firstOkAt: now - 6 * DAY }, null, offer, false],
    ["no first dictation", { firstOkAt: 0 }, null, offer, false],
    ["the last dictation failed", { lastOk: false }, null, offer, false],
    ["an error 47 hours ago", { lastErrorAt: now - 47 * HOUR }, null, offer, false],
    ["an error 49 hours ago", { lastErrorAt: now - 49 * HOUR }, null, offer, true],
    ["no offer of the server", {}, null, null, false],
    ["an offer with a public page", {}, null, { url: REVIEW_PAGE }, true],
    ["asked for good", {}, { done: true }, offer, false],
    ["put off until later", {}, { done: false, laterUntil: now + 1 }, offer, false],
    ["put off until a moment passed", {}, { done: false, laterUntil: now }, offer, true],
  ];
  for (const [name, change, asked, given, expected] of cases) {
    const due = await main.evaluate(([c, a, o, n]) => window.ReviewAsk.due(c, a, o, n),
      [Object.assign({}, counts, change), asked, given, now]);
    assert.equal(due, expected, name);
  }
  assert.equal(await main.evaluate((n) => window.ReviewAsk.due(null, null, { url: null }, n), now), false);
  assert.deepEqual(await main.evaluate((n) => window.ReviewAsk.later(n), now), { done: false, laterUntil: now + 14 * DAY });
  assert.deepEqual(await main.evaluate(() => [1, 2, 3, 4, 5].map(window.ReviewAsk.happy)), [false, false, false, true, true]);
  assert.deepEqual(await main.evaluate(() => window.ReviewAsk.words(3, true)),
    ["Danke, dass du ehrlich bist.", "Was sollen wir besser machen? Wir lesen jede Nachricht."]);
  assert.deepEqual(await main.evaluate(() => window.ReviewAsk.words(5, false)), [
    "Danke, das freut uns!",
    "Magst du uns ein paar Sätze schreiben? Mit deiner Erlaubnis zeigen wir sie auf unserer Website.",
  ]);
});

test("Später hides the review request for 14 days, then it comes back while still due", async (t) => {
  const start = Date.now();
  const { app, main, visible } = await openMain(t, Object.assign(dueUser(start), {
    before: (tab) => tab.clock.install({ time: start }),
  }));
  // The offer comes with the account summary the program fetches at start.
  await until("the review offer", async () => (await app.invoke("get_state")).value.reviewOffer !== null);
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await visible("reviewCard");
  assert.equal(await main.textContent("#reviewAsk .question"), "Wie gefällt dir Wendrova bisher?");
  assert.deepEqual(await main.$$eval("#stars button", (b) => b.map((x) => x.getAttribute("aria-label"))),
    ["1 von 5 Sternen", "2 von 5 Sternen", "3 von 5 Sternen", "4 von 5 Sternen", "5 von 5 Sternen"]);
  await main.hover("#stars button:nth-child(3)");
  assert.equal(await main.locator("#stars .lit").count(), 3);
  await shot(main, "hilfe-review-light");

  await main.click("#reviewLater");
  assert.equal(await main.isVisible("#reviewCard"), false);
  const stored = JSON.parse(await main.evaluate(() => localStorage.getItem("parlendo.reviewAsk")));
  assert.equal(stored.done, false);
  assert.ok(Math.abs(stored.laterUntil - (start + 14 * DAY)) < 60000, JSON.stringify(stored));

  const reloaded = async () => {
    const answered = main.waitForResponse((r) =>
      r.url().endsWith("/_bridge/invoke") && r.request().postDataJSON().command === "get_state");
    await app.desktop("emit", { window: "main", event: "changed", payload: null });
    await answered;
    await main.evaluate(() => new Promise((done) => setTimeout(done, 0)));
  };
  await main.clock.setSystemTime(stored.laterUntil - 60000);
  await reloaded();
  assert.equal(await main.isVisible("#reviewCard"), false, "a minute before the end of the 14 days");
  await main.clock.setSystemTime(stored.laterUntil + 60000);
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await until("the card a minute after", () => main.isVisible("#reviewCard"));
});

test("five stars with consent: Senden waits for a first name, and the request is not asked again", async (t) => {
  const { app, main, calls, visible } = await openMain(t, dueUser());
  await until("the review offer", async () => (await app.invoke("get_state")).value.reviewOffer !== null);
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await visible("reviewCard");
  await main.click("#stars button:nth-child(5)");
  assert.equal(JSON.parse(await main.evaluate(() => localStorage.getItem("parlendo.reviewAsk"))).done, true);
  assert.equal(await main.textContent("#reviewThanks"), "Danke, das freut uns!");
  assert.equal(await main.textContent("#reviewLead"),
    "Magst du es weitersagen? Eine öffentliche Bewertung hilft anderen, Wendrova zu finden. Oder schreib uns ein paar Sätze für unsere Website.");
  assert.equal(await main.textContent("#reviewPublic"), "Öffentlich bewerten");
  assert.equal(await main.evaluate(() => document.getElementById("reviewPublic").classList.contains("primary")), true);
  assert.equal(await main.isVisible("#reviewForm"), false);
  assert.equal(await main.locator("#stars .lit").count(), 5);

  await main.click("#reviewWrite");
  assert.equal(await main.evaluate(() => document.activeElement.id), "reviewText");
  assert.equal(await main.isVisible("#reviewWrite"), false);
  assert.equal(await main.isVisible("#reviewConsentRow"), true);
  await main.fill("#reviewText", " a  b ");
  assert.equal(await main.isDisabled("#reviewSend"), true);
  await main.fill("#reviewText", "Spart mir jeden Tag eine Stunde.");
  assert.equal(await main.isDisabled("#reviewSend"), false);
  await main.check("#reviewConsent");
  assert.equal(await main.isVisible("#reviewPerson"), true);
  assert.equal(await main.isDisabled("#reviewSend"), true, "publishing needs a first name");
  await main.fill("#reviewName", "   ");
  assert.equal(await main.isDisabled("#reviewSend"), true);
  await main.fill("#reviewName", "Lena");
  await main.fill("#reviewRole", "Ärztin");
  await main.fill("#reviewCity", "Köln");
  await main.fill("#reviewEmail", " lena@praxis.de ");
  // The changed event may reload the view state meanwhile; the open card stays as it is.
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await shot(main, "hilfe-review-form-light");
  await main.click("#reviewSend");
  await visible("reviewDone");
  assert.deepEqual(calls("send_review")[0].args, {
    rating: 5, text: "Spart mir jeden Tag eine Stunde.", publish: true, name: "Lena", role: "Ärztin", city: "Köln",
    email: "lena@praxis.de",
  });
  assert.match(await main.textContent("#reviewDoneText"),
    /^Deine Nachricht WT-\w+ ist angekommen\. Zurücknehmen geht jederzeit mit einer Mail an hilfe@wendrova\.de\.$/);
  await main.click("#reviewDoneButton");
  assert.equal(await main.isVisible("#reviewCard"), false);
  await main.reload();
  await main.waitForFunction(() => document.getElementById("version").textContent !== "");
  assert.equal(await main.isVisible("#reviewCard"), false);
});

test("three stars open the form at once; a refusal of the desk shows in the form; the public page", async (t) => {
  const { app, main, calls, visible } = await openMain(t, Object.assign(dueUser(), { dark: true }));
  await until("the review offer", async () => (await app.invoke("get_state")).value.reviewOffer !== null);
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await visible("reviewCard");
  await main.click("#stars button:nth-child(3)");
  assert.equal(await main.textContent("#reviewThanks"), "Danke, dass du ehrlich bist.");
  assert.equal(await main.isVisible("#reviewForm"), true);
  assert.equal(await main.isVisible("#reviewConsentRow"), false);
  assert.equal(await main.textContent("#reviewPublic"), "Lieber öffentlich bewerten");
  assert.equal(await main.evaluate(() => document.getElementById("reviewPublic").classList.contains("primary")), false);
  await main.fill("#reviewText", "Die Kommas stimmen oft nicht.");
  await standin(app, "POST", "/_standin/script",
    { path: "/v1/support", status: 429, body: { message: "Zu viele Nachrichten. Bitte später nochmal." } });
  await main.click("#reviewSend");
  await main.waitForFunction(() =>
    document.getElementById("reviewError").textContent === "Zu viele Nachrichten. Bitte später nochmal.");
  assert.equal(await main.inputValue("#reviewText"), "Die Kommas stimmen oft nicht.");
  await shot(main, "hilfe-review-dark");
  await main.click("#reviewSend");
  await visible("reviewDone");
  assert.equal(calls("send_review").at(-1).args.publish, false);
  assert.match(await main.textContent("#reviewDoneText"),
    /^Deine Nachricht WT-\w+ ist angekommen\. Wir lesen sie, veröffentlichen sie aber nicht\.$/);
});

test("the public review page button leads to the thanks", async (t) => {
  const { app, main, calls, visible } = await openMain(t, dueUser());
  await until("the review offer", async () => (await app.invoke("get_state")).value.reviewOffer !== null);
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await visible("reviewCard");
  await main.click("#stars button:nth-child(4)");
  await main.click("#reviewPublic");
  await visible("reviewDone");
  assert.equal(calls("open_review_page").length, 1);
  assert.equal(await main.textContent("#reviewDoneText"),
    "Die Seite für Bewertungen ist im Browser offen. Danke, dass du dir die Zeit nimmst.");
});

test("the support form: chips, three letters, the ticket, a desk refusal, and a fresh form keeping the address", async (t) => {
  const { app, main, calls, visible } = await openMain(t);
  await signIn(app, "lena@praxis.de");

  await main.click("#tab-verlauf");
  await main.click("#tab-hilfe");
  await main.waitForFunction(() => document.getElementById("supportEmail").value === "lena@praxis.de");
  assert.deepEqual(await main.$$eval("#supportChips button", (b) => b.map((x) => x.textContent)),
    ["Fehler", "Wunsch", "Abo und Rechnung", "Business und Team", "Sonstiges"]);
  assert.equal(await main.isDisabled("#supportSend"), true);
  assert.equal(await main.isVisible("#supportWant"), true);
  await main.fill("#supportText", " a b ");
  assert.equal(await main.isDisabled("#supportSend"), true);
  await main.click("#supportChips >> text=Wunsch");
  assert.equal(await main.getAttribute("#supportChips >> text=Wunsch", "aria-checked"), "true");
  assert.equal(await main.isDisabled("#supportSend"), true, "two letters are not enough");
  await main.fill("#supportText", "abc");
  assert.equal(await main.isDisabled("#supportSend"), false);
  assert.equal(await main.isVisible("#supportWant"), false);
  await main.fill("#supportText", "Bitte ein Kürzel für <b>Absätze</b>.");
  await shot(main, "hilfe-light");

  await standin(app, "POST", "/_standin/script",
    { path: "/v1/support", status: 429, body: { message: "Zu viele Nachrichten. Bitte später nochmal." } });
  await main.click("#supportSend");
  await visible("supportError");
  assert.equal(await main.textContent("#supportError"), "Zu viele Nachrichten. Bitte später nochmal.");
  assert.equal(await main.inputValue("#supportText"), "Bitte ein Kürzel für <b>Absätze</b>.");

  await main.click("#supportSend");
  await visible("supportThanks");
  assert.deepEqual(calls("send_support").at(-1).args,
    { category: "wunsch", text: "Bitte ein Kürzel für <b>Absätze</b>.", email: "lena@praxis.de" });
  assert.match(await main.textContent("#supportTicket"), /^Danke, dein Anliegen WT-\w+ ist angekommen\.$/);
  assert.equal(await main.isVisible("#supportMailLine"), true);
  assert.equal(await main.isVisible("#supportCard"), false);
  const tickets = (await standin(app, "GET", "/_standin/requests")).filter((r) => r.path === "/v1/support");
  assert.equal(JSON.parse(tickets.at(-1).body).category, "wunsch");

  // Leaving and coming back shows an empty form with the address kept.
  await main.click("#tab-konto");
  await main.click("#tab-hilfe");
  assert.equal(await main.isVisible("#supportCard"), true);
  assert.equal(await main.inputValue("#supportText"), "");
  assert.equal(await main.locator("#supportChips [aria-checked=true]").count(), 0);
  assert.equal(await main.inputValue("#supportEmail"), "lena@praxis.de");

  await main.click("#supportChips >> text=Fehler");
  await main.fill("#supportText", "Noch etwas");
  await main.fill("#supportEmail", "");
  await main.click("#supportSend");
  await visible("supportThanks");
  assert.equal(await main.isVisible("#supportMailLine"), false, "no confirmation without an address");
  await main.click("#supportDone");
  assert.equal(await main.isVisible("#panel-konto"), true, "Fertig returns to the panel shown before");
  assert.deepEqual(main.problems, []);
});

test("the news after an update, the footer's links, the help page and the legal pages", async (t) => {
  const { main, calls, visible } = await openMain(t, {
    files: { "settings.json": {}, "seen-version.txt": "1.3.3" },
    news: { entries: [{ title: "Schneller und " + XSS, platforms: { windows: "1.3.4" } }] },
    dark: true,
  });
  await main.evaluate(() => window.dispatchEvent(new Event("focus")));
  await visible("news");
  assert.equal(await main.textContent("#newsVersion"), "Neu in Version 1.3.4");
  assert.equal(await main.textContent("#newsTitle"), "Schneller und " + XSS);
  assert.equal(await main.evaluate(() => document.querySelectorAll("#news img").length), 0);
  await main.click("#tab-hilfe");
  await shot(main, "hilfe-dark");
  await main.click("#newsView");
  assert.equal(await main.isVisible("#news"), false);
  assert.equal(calls("open_neuigkeiten").length, 1);
  await main.evaluate(() => window.dispatchEvent(new Event("focus")));
  assert.equal(calls("whats_new").length, 1, "the news is asked once per page life");

  await main.click("#whatsNew");
  await main.click("#checkUpdates");
  await main.click("#openHelp");
  await main.click("[data-legal=widerruf]");
  await until("the four links", () => calls("open_legal").length === 1);
  assert.equal(calls("open_neuigkeiten").length, 2);
  assert.equal(calls("check_updates").length, 1);
  assert.equal(calls("open_help").length, 1);
  assert.deepEqual(calls("open_legal")[0].args, { page: "widerruf" });
  await main.waitForTimeout(300);
  assert.equal(await main.textContent("#toast"), "", "none of them failed");
  assert.equal(await main.evaluate(() => window.hit), undefined);
});
