// The account panel and the team archive card against the real core and the stand-in: sign-in
// by code and in the browser, the lost sign-in, sign-out, deletion, the offline card, and the
// archive card in its states with its secret box.
import test from "node:test";
import assert from "node:assert/strict";
import { shot, closeBrowser, until, openMain, standin, signIn } from "./harness.mjs";

test.after(closeBrowser);

const XSS = "<img src=x onerror=\"window.hit=1\">";

// The next request to path gets this answer instead of the stand-in's own.
const script = (app, path, status, message) =>
  standin(app, "POST", "/_standin/script", { path, status, body: { message, error: "scripted" } });

test("sign-in by code: the address and code checks, a wrong code, signed in, signed out", async (t) => {
  const { app, main, calls, waitToast, visible } = await openMain(t);
  await main.click("#tab-konto");
  await visible("signInCard");
  assert.equal(await main.isVisible("#providerRow"), true);
  assert.equal(await main.isVisible("#googleSignIn"), true);
  assert.equal(await main.isVisible("#microsoftSignIn"), true);
  assert.equal(await main.getAttribute("#sendCode", "class"), "primary");
  assert.equal(await main.isVisible("#signedInCard"), false);
  await shot(main, "konto-signin-light");

  for (const refused of ["", "a@b", "lena @praxis.de", "lena@@praxis.de", "@praxis.de", "lena@.de"]) {
    await main.fill("#loginEmail", refused);
    await main.click("#sendCode");
    await waitToast("Bitte eine E-Mail-Adresse eingeben");
    await main.evaluate(() => (document.getElementById("toast").textContent = ""));
  }
  assert.equal(calls("account_login").length, 0);

  // Enter in the address field sends the code, as it checks the code in the code field.
  await main.fill("#loginEmail", "  a@b.c ");
  await main.press("#loginEmail", "Enter");
  await main.waitForFunction(() => !document.getElementById("codeRow").hidden);
  assert.deepEqual(calls("account_login")[0].args, { email: "a@b.c" });
  assert.equal(await main.textContent("#loginStatus"),
    "Der Code ist unterwegs an a@b.c. Schau in dein Postfach (auch im Spam) und gib ihn hier ein.");
  assert.equal(await main.evaluate(() => document.activeElement.id), "loginCode");
  assert.equal(await main.isVisible("#providerRow"), false, "the providers wait until the code is used");
  assert.equal(await main.textContent("#sendCode"), "Neuen Code schicken");
  assert.equal(await main.getAttribute("#sendCode", "class"), "");

  const { code } = await standin(app, "GET", "/_standin/mail");
  assert.match(code, /^\d{6}$/);
  await main.fill("#loginCode", "12345");
  await main.keyboard.press("Enter");
  await waitToast("Der Code hat sechs Ziffern");
  const wrong = code === "000000" ? "111111" : "000000";
  await main.fill("#loginCode", wrong);
  await main.click("#verifyCode");
  await main.waitForFunction(() => document.getElementById("loginStatus").textContent === "Der Code stimmt nicht.");
  assert.equal(await main.isVisible("#codeRow"), true);

  // Blanks in the code do not count (the field takes seven characters, as the mail groups it).
  await main.fill("#loginCode", code.slice(0, 3) + " " + code.slice(3));
  await main.keyboard.press("Enter");
  await waitToast("Angemeldet");
  assert.equal(calls("account_verify").at(-1).args.code, code);
  await visible("signedInCard");
  assert.equal(await main.textContent("#accountEmail"), "a@b.c");
  assert.equal(await main.isVisible("#deleteCard"), true);
  assert.equal(await main.isVisible("#signInCard"), false);
  assert.equal(await main.isVisible("#loginStatus"), false);
  await shot(main, "konto-signed-in-light");

  // The test's server is plain http, which the account page is never opened from.
  await main.click("#openKonto");
  await waitToast("Die Kontoseite ist gerade nicht erreichbar.");

  await main.click("#logout");
  await visible("signInCard");
  assert.equal(await main.isVisible("#signedInCard"), false);
  assert.equal(await main.isVisible("#providerRow"), true, "after a sign-in the providers are offered again");
  assert.equal(await main.isVisible("#codeRow"), false);
  assert.deepEqual(main.problems, []);
});

test("a browser sign-in reports only the latest attempt", async (t) => {
  const { app, main, waitToast, visible } = await openMain(t);
  await main.click("#tab-konto");
  await visible("signInCard");
  await main.click("#googleSignIn");
  assert.equal(await main.textContent("#loginStatus"),
    "Dein Browser ist offen: Melde dich dort bei Google an. Danach geht es hier von selbst weiter.");
  let first;
  for (;;) {
    first = await standin(app, "GET", "/_standin/sign-in");
    if (first.provider === "google") break;
    await new Promise((done) => setTimeout(done, 50));
  }
  await main.click("#microsoftSignIn");
  assert.equal(await main.textContent("#loginStatus"),
    "Dein Browser ist offen: Melde dich dort bei Microsoft an. Danach geht es hier von selbst weiter.");
  let second;
  do second = await standin(app, "GET", "/_standin/sign-in");
  while (second.provider !== "microsoft");

  // The first tab comes back: the core signs in, the page keeps waiting for the second.
  const firstAnswer = main.waitForResponse((r) =>
    r.url().endsWith("/_bridge/invoke") && r.request().postDataJSON().command === "account_google");
  await fetch(first.redirect);
  await firstAnswer;
  assert.equal(await main.textContent("#loginStatus"),
    "Dein Browser ist offen: Melde dich dort bei Microsoft an. Danach geht es hier von selbst weiter.");
  assert.notEqual(await main.textContent("#toast"), "Angemeldet");

  await fetch(second.redirect);
  await waitToast("Angemeldet");
  await visible("signedInCard");
  assert.equal(await main.textContent("#accountEmail"), "person@example.org");
  assert.equal(await main.isVisible("#loginStatus"), false);
});

test("a lost sign-in asks to sign in again with the address, and Ohne Konto weiter dismisses it", async (t) => {
  const { app, main, calls, visible } = await openMain(t);
  await signIn(app, "lena@praxis.de");
  const requests = await standin(app, "GET", "/_standin/requests");
  const bearer = requests.map((r) => Object.entries(r.headers).find(([k]) => k.toLowerCase() === "authorization"))
    .find(Boolean)[1];
  await standin(app, "POST", "/_standin/revoke", { installId: bearer.slice(7).split(".")[0] });

  await main.click("#tab-konto");
  await visible("reloginBox");
  assert.equal(await main.textContent("#reloginText"),
    "Der Server kannte diesen Computer nicht mehr. Bitte melde dich wieder mit lena@praxis.de an. " +
    "Deine Aufnahmen warten so lange.");
  assert.equal(await main.inputValue("#loginEmail"), "lena@praxis.de");
  await shot(main, "konto-relogin-light");
  await main.fill("#loginEmail", "neu@praxis.de");
  const loads = calls("account_state").length;
  const answered = main.waitForResponse((r) =>
    r.url().endsWith("/_bridge/invoke") && r.request().postDataJSON().command === "account_state");
  await main.click("#tab-konto");
  await answered;
  assert.equal(calls("account_state").length, loads + 1);
  assert.equal(await main.inputValue("#loginEmail"), "neu@praxis.de", "a typed address is kept");

  await main.click("#skipRelogin");
  await main.waitForFunction(() => document.getElementById("reloginBox").hidden);
  assert.equal(calls("account_skip_relogin").length, 1);
  assert.equal(await main.isVisible("#signInCard"), true);
});

test("deleting the account asks with its address; a refusal of the server is a toast", async (t) => {
  const { app, main, calls, waitToast, visible } = await openMain(t, { dark: true });
  await signIn(app, "lena@praxis.de");
  await main.click("#tab-konto");
  await visible("signedInCard");
  await shot(main, "konto-signed-in-dark");

  await main.click("#deleteAccount");
  assert.equal(await main.textContent("#askText"),
    "Konto lena@praxis.de wirklich löschen? Deine E-Mail-Adresse und das Konto werden auf unserem Server " +
    "gelöscht, deine Geräte sind danach abgemeldet. Das lässt sich nicht rückgängig machen.");
  assert.equal(await main.textContent("#askYes"), "Konto löschen");
  await main.click("#askNo");
  assert.equal(calls("account_delete").length, 0);

  await script(app, "/v1/account", 403, "Das Konto ist gerade gesperrt.");
  await main.click("#deleteAccount");
  await main.click("#askYes");
  await waitToast("Das Konto ist gerade gesperrt.");
  assert.equal(await main.isVisible("#signedInCard"), true);

  await main.click("#deleteAccount");
  await main.click("#askYes");
  await waitToast("Konto gelöscht");
  await visible("signInCard");
  assert.equal(await main.isVisible("#deleteCard"), false);
});

test("an unreachable server turns the panel into the offline card until it answers again", async (t) => {
  const { app, main, waitToast, visible } = await openMain(t, { dark: true });
  await script(app, "/v1/account", 503, "Der Server macht gerade Pause.");
  await main.click("#tab-konto");
  await visible("offlineCard");
  assert.equal(await main.textContent("#offlineText"), "Der Server macht gerade Pause.");
  assert.equal(await main.isVisible("#signInCard"), false);
  await shot(main, "konto-offline-dark");
  await main.click("#offlineRetry");
  await waitToast("Wird versucht …");
  await visible("signInCard");
  assert.equal(await main.isVisible("#offlineCard"), false);
  await shot(main, "konto-signin-dark");
});

test("the team archive: on with its recovery key, the joined rows, the pairing code, forgotten and joined again", async (t) => {
  const { app, main, calls, waitToast, visible } = await openMain(t);
  await signIn(app, "chefin@praxis.de");
  const team = "Praxis " + XSS;
  await standin(app, "POST", "/_standin/team", { email: "chefin@praxis.de", teamId: "team-1", name: team });
  await main.click("#tab-meetings");
  await visible("archiveCard");
  assert.equal(await main.textContent("#archiveText"),
    "Meetings von „" + team + "“ verschlüsselt ablegen und später im Browser lesen. Nur ihr könnt sie lesen, auch wir nicht.");
  assert.equal(await main.isVisible("#archiveEnable"), true);
  assert.equal(await main.isVisible("#archiveRows"), false);

  await main.click("#archiveEnable");
  assert.equal(await main.textContent("#askYes"), "Einschalten");
  await main.click("#askYes");
  await visible("secretBox");
  assert.equal(await main.textContent("#secretTitle"), "Wiederherstellungsschlüssel");
  const key = await main.textContent("#secretValue");
  assert.equal(key.length, 39);
  await visible("archiveRows");
  assert.equal(await main.textContent("#archiveText"), "Neue Meetings landen verschlüsselt im Archiv von „" + team + "“.");
  assert.equal(await main.isVisible("#archiveEnable"), false);
  assert.equal(await main.isChecked("#archiveShare"), true);
  assert.equal(await main.isVisible("#archiveTeamSlackRow"), true, "the owner sets the team's webhook");
  assert.equal(await main.evaluate(() => document.querySelectorAll("#archiveCard img").length), 0);
  await shot(main, "meetings-archive-light");

  await main.click("#secretCopy");
  await waitToast("Kopiert");
  assert.deepEqual(calls("copy_text").at(-1).args, { text: key, secret: true });

  await main.click("#archiveShare");
  await until("the switch saved", () => calls("team_archive_settings").length === 1);
  assert.deepEqual(calls("team_archive_settings").at(-1).args, { shareMeetings: false, dictations: false, slackUrl: null });

  await main.fill("#archiveSlack", "https://example.org/x");
  await main.click("#archiveSlackSave");
  await waitToast("Bitte die Webhook-Adresse aus Slack einfügen (beginnt mit https://hooks.slack.com/services/).");
  assert.equal(await main.inputValue("#archiveSlack"), "https://example.org/x", "a refused address stays for mending");
  await main.fill("#archiveSlack", "   ");
  await main.click("#archiveSlackSave");
  await waitToast("Slack ist aus");
  assert.equal(await main.inputValue("#archiveSlack"), "");

  await main.click("#archiveMail");
  await main.fill("#archiveTeamSlack", "https://chat.example/hook");
  await main.click("#archiveTeamSlackSave");
  await waitToast("Gesichert");
  await main.waitForFunction(() =>
    document.getElementById("archiveTeamSlackHint").textContent ===
    "Der Server meldet neue Team-Aufnahmen dort, ohne Inhalt. Ist eingetragen.");
  assert.deepEqual(calls("team_archive_mail").at(-1).args, { on: true });
  assert.equal(await main.isChecked("#archiveMail"), true, "the server's mail notice reads back on");
  assert.equal(await main.isChecked("#archiveShare"), false, "this computer's choice reads back");

  await main.click("#archivePair");
  await main.waitForFunction(() => document.getElementById("secretTitle").textContent === "Code zum Koppeln");
  assert.equal((await main.textContent("#secretValue")).length, 19);
  assert.match(await main.textContent("#secretHint"), /Gilt 10 Minuten und nur einmal\.$/);

  await main.click("#archiveForget");
  assert.equal(await main.textContent("#askText"),
    "Den Archiv-Schlüssel auf diesem Computer vergessen? Danach musst du ihn neu koppeln.");
  await main.click("#askYes");
  await visible("archiveJoinRow");
  assert.equal(await main.isVisible("#secretBox"), false);
  assert.equal(await main.isVisible("#archiveRows"), false);
  assert.equal(await main.textContent("#archiveText"),
    "Dieser Computer braucht den Schlüssel: Code von einem gekoppelten Gerät oder den Wiederherstellungsschlüssel eingeben.");

  await main.fill("#archiveCode", "AAAA-AAAA-AAAA-AAAA");
  await main.click("#archiveJoin");
  await waitToast("Der Code ist unbekannt oder schon benutzt.");
  await main.fill("#archiveCode", key);
  await main.click("#archiveJoin");
  await waitToast("Gekoppelt");
  await visible("archiveRows");
  assert.deepEqual(calls("team_archive_join").at(-1).args, { code: key });
  assert.equal(await main.inputValue("#archiveCode"), "");
  assert.equal(await main.evaluate(() => window.hit), undefined);
  assert.deepEqual(main.problems, []);
});

test("a team member who does not administer the archive sees only its text line while it is off", async (t) => {
  const { app, main, visible } = await openMain(t, { dark: true });
  await signIn(app, "kollege@praxis.de");
  await standin(app, "POST", "/_standin/team",
    { email: "kollege@praxis.de", teamId: "team-2", name: "Praxis", role: "member" });
  await main.click("#tab-meetings");
  await visible("archiveCard");
  assert.equal(await main.textContent("#archiveText"), "Die Verwaltung deines Teams kann das Archiv einschalten.");
  for (const id of ["#archiveEnableRow", "#archiveJoinRow", "#archiveRows", "#secretBox"]) {
    assert.equal(await main.isVisible(id), false, id);
  }
  await shot(main, "meetings-archive-member-dark");
});

test("a switch-on whose key this computer cannot keep still shows the recovery key in its box", async (t) => {
  // Where the archive record goes stands a folder, so saving it fails after the server took it.
  const files = { "archive.json/blocked": "", "archive.dpapi/blocked": "" };
  const { app, main, visible } = await openMain(t, { files });
  await signIn(app, "chefin@praxis.de");
  await standin(app, "POST", "/_standin/team", { email: "chefin@praxis.de", teamId: "team-3", name: "Praxis" });
  await main.click("#tab-meetings");
  await visible("archiveCard");
  await main.click("#archiveEnable");
  await main.click("#askYes");
  await visible("secretBox");
  assert.equal(await main.textContent("#secretTitle"), "Wiederherstellungsschlüssel");
  assert.equal((await main.textContent("#secretValue")).length, 39);
  assert.equal(await main.isVisible("#secretError"), true);
  assert.match(await main.textContent("#secretError"), /\(os error \d+\)/);
  await shot(main, "meetings-archive-key-not-kept-light");
  // It stays until the user has it: no toast takes it away.
  await new Promise((resolve) => setTimeout(resolve, 4000));
  assert.equal(await main.isVisible("#secretBox"), true);
  assert.deepEqual(main.problems, []);
});
