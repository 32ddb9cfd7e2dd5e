// The meetings panel against the real core and the stand-in: the start row, the protocol
// template, the recording notice, meeting detection, the calendar, the meeting list and one
// meeting in detail with its speakers, transcript, actions and the sending box.
import test from "node:test";
import assert from "node:assert/strict";
import { shot, closeBrowser, until, openMain, standin, signIn } from "./harness.mjs";

test.after(closeBrowser);

const XSS = "<img src=x onerror=\"window.hit=1\">";

// A stored meeting: its meta.json as the recordings store writes it.
function meeting(id, over) {
  const createdAt = over.createdAt || Date.now() - 2 * 3600000;
  return {
    ["recordings/" + id + "/meta.json"]: Object.assign({
      id, kind: "meeting", state: "done", createdAt, endedAt: createdAt + 754000, language: "de", smooth: true,
      words: [], text: null, original: null, transcribed: 0, lines: [], lastSpeakers: [], speakers: 0,
      me: null, summary: null, attempts: 0, nextTry: 0, error: null, failed: false, audioDeleted: false,
    }, over),
  };
}

const line = (speaker, start, end, text) => ({ speaker, start, end, text });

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

test("a meeting started from the page runs, shows in place while open, and ends as a meeting with its protocol", async (t) => {
  const { app, main, waitToast, toastGone } = await openMain(t);
  await main.click("#tab-meetings");
  await main.waitForFunction(() => !document.getElementById("meetingsEmpty").hidden);
  assert.deepEqual(await app.desktop("microphone", { id: "mic" }), { ok: true });
  await main.click("#meetingToggle");
  await main.waitForFunction(() => document.getElementById("meetingTitle").textContent === "Meeting läuft");

  const started = (await app.invoke("get_state")).value.meetingStarted;
  const hhmm = new Intl.DateTimeFormat("de-DE", { timeZone: "Europe/Berlin", hour: "2-digit", minute: "2-digit" })
    .format(new Date(started));
  assert.equal(await main.textContent("#meetingHint"),
    "Läuft seit " + hhmm + " Uhr. Ist der Call vorbei, klick auf „Beenden“. Danach kommen Transkript und Protokoll.");
  assert.equal(await main.textContent("#meetingToggle"), "Beenden");
  assert.equal(await main.evaluate(() => document.getElementById("meetingToggle").classList.contains("primary")), false);
  await main.waitForFunction(() => document.querySelector("#meetingList li .status")?.textContent === "läuft");
  assert.equal(await main.isVisible("#meetingsEmpty"), false);
  assert.equal(await main.getAttribute("#meetingList li .status", "class"), "status status-running");

  // The running meeting in detail, and the core refusing to delete it.
  await main.click("#meetingList li:nth-child(1) button");
  await main.waitForFunction(() => document.getElementById("detailBody").textContent === "Läuft noch. Das Protokoll kommt nach dem Ende.");
  assert.equal(await main.isVisible("#detailTemplateRow"), false);
  await main.click("#detailButtons >> text=Löschen");
  await main.click("#askYes");
  await waitToast("Das Meeting läuft noch.");
  assert.equal(await main.isVisible("#meetingDetail"), true);

  // The other look, in a second window on the same program.
  const dark = await app.open("main", "index.html", { dark: true });
  await dark.click("#tab-meetings");
  await dark.waitForFunction(() => document.getElementById("meetingTitle").textContent === "Meeting läuft" &&
    document.querySelector("#meetingList li .status")?.textContent === "läuft");
  await shot(dark, "meetings-running-dark");
  await toastGone();
  await shot(main, "meetings-running-light");

  assert.deepEqual(await app.desktop("speak", { id: "mic", ms: 900 }), { ok: true });
  await main.click("#meetingToggle");
  await main.waitForFunction(() => document.getElementById("meetingToggle").textContent === "Starten");
  assert.equal(await main.textContent("#meetingTitle"), "Meeting aufnehmen");
  assert.equal(await main.evaluate(() => document.getElementById("meetingToggle").classList.contains("primary")), true);
  assert.equal((await app.invoke("get_state")).value.meetingStarted, null);
  // The open meeting turns into the written one where it stands, and its row says so. Upload,
  // transcript and protocol go through the stand-in, so this may take a while under load.
  await main.waitForFunction(() => document.querySelector("#meetingList li .status")?.textContent === "Ansehen ›",
    null, { timeout: 90000 });
  // The transcript can be drawn before the protocol is there; the template row comes with the
  // protocol, in a later drawing.
  await main.waitForFunction(() => [...document.querySelectorAll("#detailBody h4")].some((h) => h.textContent === "Transkript") &&
    !document.getElementById("detailTemplateRow").hidden, null, { timeout: 90000 });
  assert.equal(await main.$$eval("#meetingList li", (l) => l.length), 1);
  assert.equal(await main.isVisible("#detailTemplateRow"), true);
  assert.deepEqual(main.problems, []);
  assert.deepEqual(dark.problems, []);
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

// A finished meeting with its protocol, the calendar's attendees and three speakers' lines;
// a second with sections; one waiting for the server, one refused that stopped early.
function fourMeetings() {
  const now = Date.now();
  return Object.assign(
    meeting("1770000000000-00000001", {
      createdAt: now - 3 * 3600000,
      me: "Sprecher 1",
      lines: [
        line("Sprecher 1", 0, 20, "Guten Morgen."),
        line("Sprecher 1", 20, 30, "Wir fangen an."),
        line("Sprecher 2", 31, 31, "Ja."),
        line("Sprecher 1", 65.7, 80, "Gut, dann " + XSS),
      ],
      summary: {
        title: "Quartal " + XSS, summary: "Wir planen das Quartal.", decisions: ["Budget steht"], todos: [],
        questions: ["Wer macht " + XSS + "?"], names: [{ speaker: "Sprecher 2", name: "Anna", confidence: 0.8 }],
        template: "kunde",
      },
      event: {
        title: "Kalendertermin",
        attendees: [{ name: "Anna Berg", email: "anna@kunde.de" }, { name: "Bert " + XSS, email: "bert@kunde.de" }],
      },
    }),
    meeting("1770000000000-00000002", {
      createdAt: now - 5 * 3600000,
      lines: [line("Sprecher 1", 0, 5, "Kurz.")],
      summary: {
        title: "Baustelle Nord", summary: "", decisions: ["nie gezeigt"], todos: [], questions: [], names: [],
        sections: [{ title: "Mängel", items: ["Fenster klemmt"] }, { title: "Leer", items: [] }],
      },
    }),
    meeting("1770000000000-00000003", {
      createdAt: now - 60000, state: "pending", endedAt: now, error: "Server nicht erreichbar.",
      attempts: 2, nextTry: now + 3600000, event: { title: "Wartet", attendees: [] },
    }),
    meeting("1770000000000-00000004", {
      createdAt: now - 30 * 3600000, state: "pending", failed: true, error: "Die Aufnahme passt nicht.",
      event: { title: "Abgelehnt", attendees: [] },
    }),
    { "recordings/1770000000000-00000004/stopped": "Das Mikrofon war weg." });
}

test("the list and one meeting: protocol, speakers with their shares, transcript runs, all as text", async (t) => {
  const { main, calls, waitToast, visible } = await openMain(t, { files: fourMeetings() });
  await main.click("#tab-meetings");
  await main.waitForFunction(() => document.querySelectorAll("#meetingList li").length === 4);
  const rows = await main.$$eval("#meetingList li", (l) => l.map((x) => [
    x.querySelector(".small").textContent, x.querySelector(".status").textContent, x.querySelector(".meeting-title").textContent]));
  assert.deepEqual(rows.map((r) => r[1]), ["wird nachgeholt", "Ansehen ›", "Ansehen ›", "nicht angenommen"]);
  assert.deepEqual(rows.map((r) => r[2]), ["Wartet", "Quartal " + XSS, "Baustelle Nord", "Abgelehnt"]);
  // Without segments the length is where the transcript ends: 80 s.
  assert.match(rows[1][0], / · 1 Min\.$/);
  assert.match(rows[3][0], / · vorzeitig gestoppt$/);
  assert.equal(await main.isVisible("#meetingWaiting"), true);
  assert.equal(await main.textContent("#meetingWaitingText"), "Die Aufnahme ist gespeichert. Server nicht erreichbar.");

  await main.click("#meetingList li:nth-child(2) button");
  await visible("meetingDetail");
  assert.equal(await main.textContent("#detailTitle"), "Quartal " + XSS);
  assert.equal(await main.isVisible("#detailTemplateRow"), true);
  assert.equal(await main.inputValue("#detailTemplate"), "kunde");
  const headings = await main.$$eval("#detailBody h4", (h) => h.map((x) => x.textContent));
  assert.deepEqual(headings, ["Entscheidungen", "Offene Fragen", "Wer spricht", "Transkript"], "a part without items is left out");
  assert.equal(await main.textContent("#detailBody .summary"), "Wir planen das Quartal.");

  const speakers = await main.$$eval("#detailBody .speaker", (s) => s.map((x) => [
    x.querySelector("b").textContent, x.querySelector(".hint").textContent,
    [...x.querySelectorAll("button")].map((b) => [b.textContent, b.title])]));
  assert.deepEqual(speakers, [
    ["Ich", "100 % · du, am Mikrofon", [["Benennen", ""]]],
    ["Sprecher 2", "1 %", [["Anna Berg?", "„Anna Berg“ übernehmen (aus dem Kalender)"], ["Benennen", ""]]],
  ]);
  const runs = await main.$$eval("#detailBody .run", (r) => r.map((x) => [x.querySelector(".run-head").textContent, x.querySelector(".run-text").textContent]));
  assert.deepEqual(runs, [
    ["Ich  0:00", "Guten Morgen. Wir fangen an."],
    ["Sprecher 2  0:31", "Ja."],
    ["Ich  1:05", "Gut, dann " + XSS],
  ]);
  assert.deepEqual(await main.$$eval("#attendeeNames option", (o) => o.map((x) => x.value)), ["Anna Berg", "Bert " + XSS]);
  assert.equal(await main.evaluate(() => document.querySelectorAll("#panel-meetings img").length), 0);
  assert.equal(await main.evaluate(() => window.hit), undefined);
  await shot(main, "meetings-detail-light");

  // Naming: the suggestion in one click, then a typed name; Escape and an unchanged name store nothing.
  await main.click("#detailBody .speaker:nth-child(3) >> text=Anna Berg?");
  await main.waitForFunction(() => document.querySelector("#detailBody .speaker:nth-child(3) b").textContent === "Anna Berg");
  assert.deepEqual(calls("rename_speaker").at(-1).args, { id: "1770000000000-00000001", label: "Sprecher 2", name: "Anna Berg" });
  assert.equal(await main.textContent("#detailBody .speaker:nth-child(3) .hint"), "1 % · Sprecher 2");
  assert.equal(await main.textContent("#detailBody .run:nth-child(2) b"), "Anna Berg");
  await main.click("#detailBody .speaker:nth-child(3) >> text=Ändern");
  assert.equal(await main.inputValue("#detailBody .name-field"), "Anna Berg");
  await main.keyboard.press("Escape");
  await main.waitForFunction(() => !document.querySelector("#detailBody .name-field"));
  await main.click("#detailBody .speaker:nth-child(2) >> text=Benennen");
  assert.equal(await main.getAttribute("#detailBody .name-field", "placeholder"), "Dein Name");
  assert.equal(await main.evaluate(() => document.activeElement.className), "name-field");
  await main.click("#detailTitle");
  await main.waitForFunction(() => !document.querySelector("#detailBody .name-field"));
  assert.equal(calls("rename_speaker").length, 1, "Escape and an unchanged name store nothing");
  await main.click("#detailBody .speaker:nth-child(2) >> text=Benennen");
  await main.fill("#detailBody .name-field", "Lena <b>W.</b>");
  await main.keyboard.press("Enter");
  await main.waitForFunction(() => document.querySelector("#detailBody .run b").textContent === "Lena <b>W.</b>");
  assert.equal(calls("rename_speaker").length, 2);

  await main.click("#detailButtons >> text=Als Text kopieren");
  await waitToast("Kopiert");
  assert.match(calls("copy_text").at(-1).args.text, /^# /);
  await main.click("#detailButtons >> text=In Downloads sichern");
  await main.waitForFunction(() => /^Gesichert: Wendrova Meeting \d\d\.\d\d\.\d{4}\.md$/.test(document.getElementById("toast").textContent));

  // A protocol with sections shows them and not the three parts; a heading without items goes.
  await main.click("#meetingList li:nth-child(3) button");
  await main.waitForFunction(() => document.getElementById("detailTitle").textContent === "Baustelle Nord");
  assert.deepEqual(await main.$$eval("#detailBody h4", (h) => h.map((x) => x.textContent)), ["Mängel", "Wer spricht", "Transkript"]);
  assert.equal(await main.inputValue("#detailTemplate"), "allgemein");

  await main.click("#detailClose");
  assert.equal(await main.isVisible("#meetingDetail"), false);
  assert.deepEqual(main.problems, []);
});

test("an older answer about the open meeting that comes last does not put its earlier state back", async (t) => {
  const { app, main } = await openMain(t, { files: fourMeetings() });
  await main.click("#tab-meetings");
  await main.waitForFunction(() => document.querySelectorAll("#meetingList li").length === 4);
  await main.click("#meetingList li:nth-child(3) button");
  await main.waitForFunction(() => document.querySelector("#detailBody .run b")?.textContent === "Sprecher 1");

  // The answers to get_meeting are fetched at once but handed to the page only when let go.
  let holding = true;
  const held = [];
  await main.route("**/_bridge/invoke", async (route) => {
    if (holding && route.request().postDataJSON().command === "get_meeting") {
      const response = await route.fetch();
      held.push(() => route.fulfill({ response }));
      return;
    }
    await route.continue();
  });
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await until("the held answer", () => held.length === 1);
  holding = false;

  assert.equal((await app.invoke("rename_speaker",
    { id: "1770000000000-00000002", label: "Sprecher 1", name: "Neu" })).ok, true);
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await main.waitForFunction(() => document.querySelector("#detailBody .run b")?.textContent === "Neu");

  const delivered = main.waitForResponse((r) =>
    r.url().endsWith("/_bridge/invoke") && r.request().postDataJSON().command === "get_meeting");
  for (const letGo of held) await letGo();
  await delivered;
  await main.evaluate(() => new Promise((done) => setTimeout(done, 50)));
  assert.equal(await main.textContent("#detailBody .run b"), "Neu");
  assert.equal(await main.textContent("#detailTitle"), "Baustelle Nord");
  assert.deepEqual(main.problems, []);
});

test("a waiting and a refused meeting: their lines, buttons, Datei behalten, and deleting one", async (t) => {
  const { main, calls, waitToast, visible } = await openMain(t, { files: fourMeetings(), dark: true });
  await main.click("#tab-meetings");
  await main.waitForFunction(() => document.querySelectorAll("#meetingList li").length === 4);
  await main.click("#meetingList li:nth-child(1) button");
  await visible("meetingDetail");
  assert.equal(await main.textContent("#detailBody"), "Das Protokoll wird geschrieben …");
  assert.equal(await main.isVisible("#detailTemplateRow"), false);
  assert.deepEqual(await main.$$eval("#detailButtons button", (b) => b.map((x) => x.textContent)),
    ["Als Text kopieren", "In Downloads sichern", "Löschen"]);

  await main.click("#meetingList li:nth-child(4) button");
  await main.waitForFunction(() => document.getElementById("detailTitle").textContent === "Abgelehnt");
  assert.deepEqual(await main.$$eval("#detailBody p", (p) => p.map((x) => x.textContent)),
    ["Die Aufnahme passt nicht.", "Das Mikrofon war weg."]);
  assert.deepEqual(await main.$$eval("#detailButtons button", (b) => b.map((x) => x.textContent)),
    ["Als Text kopieren", "In Downloads sichern", "Nochmal versuchen", "Datei behalten", "Löschen"]);
  await shot(main, "meetings-detail-dark");
  await main.click("#detailButtons >> text=Datei behalten");
  // This meeting has no audio kept, so the core has nothing to save.
  await waitToast("Die Aufnahme ist leer.");

  await main.click("#detailButtons >> text=Löschen");
  assert.equal(await main.textContent("#askText"), "Dieses Meeting mit Aufnahme, Transkript und Protokoll löschen?");
  await main.click("#askNo");
  assert.equal(calls("delete_recording").length, 0);
  await main.click("#detailButtons >> text=Löschen");
  await main.click("#askYes");
  await waitToast("Gelöscht");
  assert.equal(await main.isVisible("#meetingDetail"), false);
  await main.waitForFunction(() => document.querySelectorAll("#meetingList li").length === 3);
  assert.deepEqual(calls("delete_recording")[0].args, { id: "1770000000000-00000004" });
});

test("rewriting with another template, and the stand-in's refusal of it", async (t) => {
  const { app, main, calls, waitToast, visible } = await openMain(t, { files: fourMeetings() });
  await main.click("#tab-meetings");
  await main.waitForFunction(() => document.querySelectorAll("#meetingList li").length === 4);
  await main.click("#meetingList li:nth-child(2) button");
  await visible("detailTemplateRow");
  await standin(app, "POST", "/_standin/script",
    { path: "/v1/meeting/summary", status: 400, body: { message: "Das Protokoll ließ sich nicht schreiben." }, hold: true });
  await main.selectOption("#detailTemplate", "teamrunde");
  assert.equal(await main.textContent("#toast"), "Protokoll wird als „Teamrunde / Jour fixe“ geschrieben …");
  assert.equal(await main.isDisabled("#detailTemplate"), true);
  await until("the request at the server", async () =>
    (await standin(app, "GET", "/_standin/requests")).some((r) => r.path === "/v1/meeting/summary"));
  // A list load meanwhile leaves the list disabled until the answer.
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await main.waitForTimeout(300);
  assert.equal(await main.isDisabled("#detailTemplate"), true);
  await standin(app, "POST", "/_standin/release", { path: "/v1/meeting/summary" });
  await waitToast("Das Protokoll ließ sich nicht schreiben.");
  assert.deepEqual(calls("rewrite_protocol")[0].args, { id: "1770000000000-00000001", template: "teamrunde" });
  await main.waitForFunction(() => !document.getElementById("detailTemplate").disabled);
  assert.equal(await main.inputValue("#detailTemplate"), "kunde", "the protocol stays as it was");
});

test("the sending box: the attendees offered, an empty form refused, sent, and a waiting protocol stopped", async (t) => {
  const now = Date.now();
  const files = fourMeetings();
  files["recordings/1770000000000-00000002/share.json"] = {
    key: "k", pending: ["chef@praxis.de"], due: now + 3600000, auto: true, stopped: false, sent: [],
    expiresAt: null, attempts: 0, nextTry: 0, error: null, failed: false,
  };
  const { app, main, calls, waitToast, toastGone } = await openMain(t, { files });
  // The team is there before the sign-in, so the account the sign-in fetches already has it,
  // however the program's first fetch and this test's requests fall.
  await standin(app, "POST", "/_standin/team",
    { email: "lena@praxis.de", teamId: "team-1", name: "Praxis", role: "member", protocol: { to: "all" } });
  await signIn(app, "lena@praxis.de");
  await main.click("#tab-meetings");
  await main.waitForFunction(() => document.querySelectorAll("#meetingList li").length === 4);
  await main.click("#meetingList li:nth-child(2) button");
  // The team's rule arrives with the account; the box then offers the sending.
  await main.waitForFunction(() => document.getElementById("shareButtons").textContent === "An Teilnehmer schicken");
  assert.equal(await main.isVisible("#shareText"), false);
  await main.click("#shareButtons >> text=An Teilnehmer schicken");
  assert.equal(await main.inputValue("#shareAddresses"), "anna@kunde.de, bert@kunde.de");
  assert.equal(await main.evaluate(() => document.activeElement.id), "shareAddresses");
  await main.fill("#shareAddresses", "  ");
  await main.click("#shareSend");
  await waitToast("Bitte mindestens eine E-Mail-Adresse eingeben.");
  assert.equal(await main.isVisible("#shareForm"), true);
  // A refresh while the form is open keeps what was typed.
  await main.fill("#shareAddresses", "anna@kunde.de\nneu@kunde.de");
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await main.waitForTimeout(500);
  assert.equal(await main.inputValue("#shareAddresses"), "anna@kunde.de\nneu@kunde.de");
  await toastGone();
  await shot(main, "meetings-share-light");
  await main.click("#shareSend");
  await main.waitForFunction(() => /^Geht an 2 Teilnehmer/.test(document.getElementById("toast").textContent));
  assert.deepEqual(calls("share_protocol_to").at(-1).args, { id: "1770000000000-00000001", addresses: "anna@kunde.de\nneu@kunde.de" });
  assert.equal(await main.isVisible("#shareForm"), false);

  await main.click("#meetingList li:nth-child(3) button");
  await main.waitForFunction(() => document.getElementById("shareButtons").textContent === "Jetzt schickenNicht schicken");
  // The page's clock is Berlin's.
  const hhmm = new Intl.DateTimeFormat("de-DE", { timeZone: "Europe/Berlin", hour: "2-digit", minute: "2-digit" })
    .format(new Date(now + 3600000));
  assert.equal(await main.textContent("#shareText"),
    "Das Protokoll geht um " + hhmm + " Uhr an 1 Teilnehmer. Bis dahin kannst du noch Sprecher benennen.");
  await main.click("#shareButtons >> text=Nicht schicken");
  await waitToast("Wird nicht geschickt");
  await main.waitForFunction(() => document.getElementById("shareText").textContent === "Das Protokoll wurde nicht verschickt.");
  assert.deepEqual(calls("share_protocol_stop")[0].args, { id: "1770000000000-00000002" });
});

test("the tab event reloads the account, the list and the archive card only for the meetings panel", async (t) => {
  const { app, main, calls, answered } = await openMain(t);
  const counts = () => ["account_state", "list_meetings", "team_archive_state"].map((c) => calls(c).length);
  for (const name of ["einstellungen", "verlauf"]) {
    const drawn = answered("get_state");
    await app.desktop("emit", { window: "main", event: "changed", payload: null });
    await drawn;
    await app.desktop("emit", { window: "main", event: "tab", payload: name });
    await main.waitForFunction((n) => !document.getElementById("panel-" + n).hidden, name);
    assert.deepEqual(counts(), [0, 0, 0], name);
  }
  const listed = answered("list_meetings");
  await app.desktop("emit", { window: "main", event: "tab", payload: "meetings" });
  await listed;
  await until("the three loads", () => counts().every((n) => n === 1));

  // With the panel shown a changed event loads the list again; hidden, only the view state.
  const again = answered("list_meetings");
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await again;
  assert.equal(calls("list_meetings").length, 2);
  await main.click("#tab-verlauf");
  const drawn = answered("get_state");
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await drawn;
  await main.waitForTimeout(300);
  assert.equal(calls("list_meetings").length, 2);
});
