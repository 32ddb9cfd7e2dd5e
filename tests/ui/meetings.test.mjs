// The meetings panel against the real core and the stand-in: the start row, the protocol
// template, the recording notice, meeting detection and the calendar.
import test from "node:test";
import assert from "node:assert/strict";
import { startApp, shot, closeBrowser } from "./harness.mjs";

test.after(closeBrowser);

async function until(what, check, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((done) => setTimeout(done, 50));
  }
}

async function openMain(t, { files, dark = false, width } = {}) {
  const app = await startApp(t, { files });
  const main = await app.open("main", "index.html", { dark, width });
  await main.waitForFunction(() => document.getElementById("version").textContent !== "");
  const calls = (command) => main.calls.filter((c) => c.command === command);
  const waitToast = (text) =>
    main.waitForFunction((t) => document.getElementById("toast").textContent === t, text);
  const visible = (id) => main.waitForFunction((i) => !document.getElementById(i).hidden, id);
  const settings = async () => (await app.invoke("get_state")).value.settings;
  const answered = (command) => main.waitForResponse((r) =>
    r.url().endsWith("/_bridge/invoke") && r.request().postDataJSON().command === command);
  return { app, main, calls, waitToast, visible, settings, answered };
}

async function standin(app, method, path, body) {
  const r = await fetch(app.standin + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}

async function signIn(app, email) {
  const requestId = (await app.invoke("account_login", { email })).value;
  const { code } = await standin(app, "GET", "/_standin/mail");
  assert.equal((await app.invoke("account_verify", { requestId, code })).ok, true);
}

test("the protocol template: the team's choice followed, an own one stored; a refused start is a toast", async (t) => {
  const { app, main, calls, settings, waitToast } = await openMain(t);
  await main.click("#tab-meetings");
  assert.equal(await main.textContent("#meetingTitle"), "Meeting aufnehmen");
  assert.equal(await main.textContent("#meetingToggle"), "Starten");
  assert.equal(await main.inputValue("#meetingTemplate"), "allgemein");
  assert.equal(await main.textContent("#templateHint"), "Zusammenfassung, Entscheidungen, To-dos und offene Fragen.");
  assert.deepEqual(await main.$$eval("#meetingTemplate option", (o) => o.map((x) => x.textContent)), [
    "Allgemein", "Teamrunde / Jour fixe", "Kundentermin", "Mandantengespräch", "Baustelle", "Mitarbeitergespräch",
  ]);
  await main.selectOption("#meetingTemplate", "mandant");
  await until("mandant stored", async () => (await settings()).meetingTemplate === "mandant");
  await main.selectOption("#meetingTemplate", "allgemein");
  await until("the choice of none", async () => (await settings()).meetingTemplate === "");

  await signIn(app, "chefin@praxis.de");
  await standin(app, "POST", "/_standin/team",
    { email: "chefin@praxis.de", teamId: "team-1", name: "Praxis", meetingTemplate: "kunde" });
  await main.click("#tab-verlauf");
  await main.click("#tab-meetings");
  await main.waitForFunction(() => document.getElementById("meetingTemplate").value === "kunde");
  assert.equal(await main.textContent("#templateHint"),
    "Bedarf des Kunden, besprochenes Angebot, Einwände und nächste Schritte. So hat es dein Team eingestellt.");
  await main.selectOption("#meetingTemplate", "baustelle");
  await until("baustelle stored", async () => (await settings()).meetingTemplate === "baustelle");
  await main.waitForFunction(() => !document.getElementById("templateHint").textContent.includes("Team"));
  await main.selectOption("#meetingTemplate", "kunde");
  await until("following the team again", async () => (await settings()).meetingTemplate === "");
  await main.waitForFunction(() => document.getElementById("templateHint").textContent.endsWith("So hat es dein Team eingestellt."));

  // The headless desktop has no microphone: the core refuses the start and the row stays.
  await main.click("#meetingToggle");
  await waitToast("Kein Mikrofon gefunden.");
  assert.equal(calls("toggle_meeting").length, 1);
  assert.equal(await main.textContent("#meetingTitle"), "Meeting aufnehmen");
  assert.equal(await main.textContent("#meetingToggle"), "Starten");
});

test("the recording notice is copied fresh, and the detection switch is saved", async (t) => {
  const { main, calls, waitToast, settings } = await openMain(t, { dark: true });
  await main.click("#tab-meetings");
  await main.waitForFunction(() => document.getElementById("noticeHint").textContent !== "");
  const hint = await main.textContent("#noticeHint");
  assert.match(hint, /^Zum Einfügen in den Chat des Calls, damit alle Bescheid wissen: „.+“$/);
  await main.click("#noticeCopy");
  await waitToast("Hinweis kopiert");
  const notice = hint.slice(hint.indexOf("„") + 1, -1);
  assert.deepEqual(calls("copy_text").at(-1).args, { text: notice });
  assert.ok(calls("meeting_notice").length >= 2, "Kopieren fetches the notice again");

  assert.equal(await main.isChecked("#detectMeetings"), true);
  await main.click("#detectMeetings");
  await until("detection off", async () => (await settings()).detectMeetings === false);
  await shot(main, "meetings-dark");
});

test("the calendar: the first of two attempts connects, the later failure stays silent, Trennen", async (t) => {
  const { app, main, waitToast, answered } = await openMain(t);
  await signIn(app, "lena@praxis.de");
  await main.click("#tab-meetings");
  await main.waitForFunction(() => document.getElementById("calendarHint").textContent !== "");
  assert.equal(await main.textContent("#calendarHint"),
    "Meetings bekommen Titel und Teilnehmer aus deinem Kalender. Das bleibt auf diesem Computer.");
  assert.equal(await main.textContent("#calendarConnect"), "Mit Google verbinden");
  assert.equal(await main.isVisible("#calendarDisconnect"), false);

  await main.click("#calendarConnect");
  assert.equal(await main.textContent("#calendarConnect"), "Nochmal im Browser öffnen");
  assert.equal(await main.textContent("#calendarHint"), "Melde dich im Browser bei Google an und erlaube den Kalender.");
  let first;
  do first = await standin(app, "GET", "/_standin/calendar");
  while (!first.port);
  await main.click("#calendarConnect");
  let second;
  do second = await standin(app, "GET", "/_standin/calendar");
  while (second.state === first.state);

  const firstAnswer = answered("calendar_connect");
  await fetch(first.redirect);
  await firstAnswer;
  await waitToast("Kalender verbunden");
  assert.equal(await main.textContent("#calendarHint"),
    "Verbunden mit person@example.org. Meetings bekommen Titel und Teilnehmer aus deinem Kalender.");
  assert.equal(await main.isVisible("#calendarConnect"), false);
  assert.equal(await main.isVisible("#calendarDisconnect"), true);
  await shot(main, "meetings-calendar-light");

  await main.evaluate(() => (document.getElementById("toast").textContent = ""));
  const secondAnswer = answered("calendar_connect");
  await fetch("http://127.0.0.1:" + second.port + "/parlendo-google?state=" + second.state + "&error=access_denied")
    .catch(() => {});
  await secondAnswer;
  assert.equal(await main.textContent("#toast"), "", "the older attempt's failure is not shown");
  assert.equal(await main.isVisible("#calendarDisconnect"), true);

  await main.click("#calendarDisconnect");
  await waitToast("Kalender getrennt");
  assert.equal(await main.textContent("#calendarConnect"), "Mit Google verbinden");
  assert.equal(await main.isVisible("#calendarDisconnect"), false);
});

