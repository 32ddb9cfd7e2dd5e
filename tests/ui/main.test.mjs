// The main window against the real core: the frame (first-run card, tabs, reloading, toasts,
// the question dialog), the settings panel and the history panel.
import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { startApp, shot, closeBrowser, until, openMain } from "./harness.mjs";

test.after(closeBrowser);

const XSS = "<img src=x onerror=\"window.hit=1\">";

test("a new user sees the first steps until Verstanden, and the settings panel in both looks", async (t) => {
  const { main, app } = await openMain(t);
  assert.equal(await main.isVisible("#firstRun"), true);
  assert.equal(await main.textContent("#firstRun kbd"), "Strg+Alt+Leertaste");
  assert.equal(await main.textContent("#howto"), "Strg+Alt+Leertaste drücken, sprechen, fertig.");
  assert.equal(await main.textContent("#version"), "Version 1.3.4");
  assert.equal(await main.isVisible("#panel-einstellungen"), true);
  assert.equal(await main.isVisible("#serverDe"), true);
  await shot(main, "main-settings-light");
  await main.click("#firstRunDone");
  assert.equal(await main.isVisible("#firstRun"), false);
  await main.reload();
  await main.waitForFunction(() => document.getElementById("version").textContent !== "");
  assert.equal(await main.isVisible("#firstRun"), false);
  assert.deepEqual(main.problems, []);

  const dark = await app.open("main", "index.html", { dark: true });
  await dark.waitForFunction(() => document.getElementById("version").textContent !== "");
  const ground = await dark.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.equal(ground, "rgb(14, 12, 10)");
  await shot(dark, "main-settings-dark");
});

test("no panel is wider than the window from 440 to 1200 px, and a long microphone name shows whole", async (t) => {
  const mic = "USB-Audio Analoges Stereo – HD Pro Webcam C920";
  const { app } = await openMain(t, { files: { "settings.json": { mic } } });
  for (const width of [440, 520, 600, 760, 900, 1200]) {
    const tab = await app.open("main", "index.html", { width, height: 800 });
    await tab.waitForFunction(() => document.getElementById("version").textContent !== "");
    await tab.waitForFunction(() => document.querySelectorAll("#mic option").length > 1);
    for (const name of ["einstellungen", "meetings", "verlauf", "konto", "hilfe"]) {
      await tab.click("#tab-" + name);
      const wide = await tab.evaluate(() => {
        const limit = document.documentElement.clientWidth;
        const out = [];
        for (const el of document.querySelectorAll("body *")) {
          if (el.getClientRects().length === 0 || getComputedStyle(el).position === "fixed") continue;
          const r = el.getBoundingClientRect();
          if (r.right > limit + 0.5 || r.left < -0.5) out.push(el.tagName + "#" + el.id + "." + el.className);
        }
        return { scroll: document.documentElement.scrollWidth - limit, out: out.slice(0, 5) };
      });
      assert.deepEqual(wide, { scroll: 0, out: [] }, width + " px, " + name);
    }
    await tab.click("#tab-einstellungen");
    // The chosen device's whole name fits into the select (it may take a line of its own).
    const fit = await tab.evaluate(() => {
      const select = document.getElementById("mic");
      const probe = document.createElement("span");
      probe.style.font = getComputedStyle(select).font;
      probe.style.whiteSpace = "pre";
      probe.textContent = select.options[select.selectedIndex].textContent;
      document.body.append(probe);
      const text = probe.getBoundingClientRect().width;
      probe.remove();
      const style = getComputedStyle(select);
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text: Math.ceil(text), room: Math.floor(room), limit: document.documentElement.clientWidth };
    });
    if (fit.limit >= 760) assert.ok(fit.text <= fit.room, width + " px: " + JSON.stringify(fit));
    if (width === 760) await shot(tab, "main-settings-760-long-mic");
    if (width === 440) await shot(tab, "main-settings-440");
  }
});

test("with a history entry the first steps stay hidden", async (t) => {
  const { main } = await openMain(t, { files: { "history.json": [{ at: Date.now(), text: "Hallo" }] } });
  assert.equal(await main.isVisible("#firstRun"), false);
});

test("tabs switch panels by click and by the core's tab event, and changed reloads the view", async (t) => {
  const { main, app } = await openMain(t);
  await main.click("#tab-verlauf");
  assert.equal(await main.getAttribute("#tab-verlauf", "aria-selected"), "true");
  assert.equal(await main.isVisible("#panel-verlauf"), true);
  assert.equal(await main.isVisible("#panel-einstellungen"), false);

  await app.desktop("emit", { window: "main", event: "tab", payload: "hilfe" });
  await main.waitForFunction(() => !document.getElementById("panel-hilfe").hidden);
  assert.equal(await main.getAttribute("#tab-hilfe", "aria-selected"), "true");

  await app.desktop("emit", { window: "main", event: "tab", payload: "verlauf" });
  await main.waitForFunction(() => !document.getElementById("panel-verlauf").hidden);
  const stateCalls = () => main.calls.filter((c) => c.command === "get_state").length;
  const before = stateCalls();
  await app.desktop("emit", { window: "main", event: "changed", payload: null });
  await until("the reload after changed", () => stateCalls() > before);
  assert.equal(await main.isVisible("#panel-verlauf"), true, "the selected tab survives a reload");
});

test("a first view state the bridge could not fetch is asked for again until it comes", async (t) => {
  const app = await startApp(t);
  let refused = 0;
  const main = await app.open("main", "index.html", {
    before: (tab) => tab.route("**/_bridge/invoke", (route) => {
      if (route.request().postDataJSON().command === "get_state" && refused < 2) {
        refused += 1;
        return route.abort("connectionreset");
      }
      return route.continue();
    }),
  });
  await main.waitForFunction(() => document.getElementById("version").textContent !== "");
  assert.equal(refused, 2);
  assert.equal(main.calls.filter((c) => c.command === "get_state").length, 3);
  assert.equal(await main.textContent("#howto"), "Strg+Alt+Leertaste drücken, sprechen, fertig.");
  assert.deepEqual(main.problems, []);
});

test("the view state reaches the page with its keys in the order the core wrote them", async (t) => {
  const { main } = await openMain(t);
  const keys = await main.evaluate(async () => {
    const state = await window.wendrova.invoke("get_state", {});
    return { top: Object.keys(state), settings: Object.keys(state.settings), swiss: Object.keys(state.swiss) };
  });
  assert.deepEqual(keys.top, [
    "settings", "history", "pending", "meetingStarted", "archivePath", "reviewOffer", "mayPaste",
    "autostart", "hotkeyLabel", "hotkeyProblem", "hotkeyNotice", "defaultHotkey", "isMac", "version", "swiss",
    "review", "teamSnippets", "whiteLabel",
  ]);
  assert.deepEqual(keys.settings, [
    "hotkey", "language", "smooth", "tone", "fixups", "ignoredWords", "history", "sounds",
    "duckMusic", "mic", "archiveDays", "swiss", "detectMeetings", "domains", "meetingTemplate",
    "snippets",
  ]);
  assert.deepEqual(keys.swiss, ["region", "offered", "available", "shown", "only"]);
});

test("a page subscribes to events through the shell, which grants it nothing else", async (t) => {
  const { main, app } = await openMain(t);
  const answers = await main.evaluate(async () => {
    const out = {};
    for (const op of ["shell:dialog_open", "shell:open_url", "shell:register_shortcut", "shell:update_check"]) {
      out[op] = await window.wendrova.invoke(op, { event: "changed" }).then(() => "granted", () => "refused");
    }
    return out;
  });
  assert.deepEqual(Object.values(answers), ["refused", "refused", "refused", "refused"]);
  const listens = main.calls.filter((c) => c.command === "shell:listen").map((c) => c.args.event);
  assert.deepEqual(listens.sort(), ["changed", "changed", "tab"]);
  await app.desktop("emit", { window: "main", event: "tab", payload: "hilfe" });
  await main.waitForFunction(() => !document.getElementById("panel-hilfe").hidden);
});

test("a toast stays max(1800, 60 per character) ms and a new one replaces it", async (t) => {
  const start = Date.now();
  const { main } = await openMain(t, { before: (tab) => tab.clock.install({ time: start }) });
  // The page's own clock stands still from here; only runFor moves it.
  await main.clock.pauseAt(start + 600000);
  await main.click("#addWord");
  assert.equal(await main.textContent("#toast"), "Erst ein Wort eintippen");
  assert.equal(await main.evaluate(() => document.activeElement.id), "newWord");
  await main.clock.runFor(1700);
  assert.equal(await main.getAttribute("#toast", "class"), "toast show");
  await main.clock.runFor(200);
  assert.equal(await main.getAttribute("#toast", "class"), "toast");

  const word = "Rechtsschutzversicherung";
  await main.click("#addWord");
  await main.clock.runFor(1000);
  await main.fill("#newWord", word);
  await main.click("#addWord");
  const long = "„" + word + "“ gemerkt";
  await until("the second toast", async () => (await main.textContent("#toast")) === long);
  await main.clock.runFor(60 * [...long].length - 100);
  assert.equal(await main.getAttribute("#toast", "class"), "toast show", "the first toast's time no longer counts");
  await main.clock.runFor(200);
  assert.equal(await main.getAttribute("#toast", "class"), "toast");
});

test("the question dialog starts on Abbrechen and answers no to Escape and to Enter", async (t) => {
  const entries = [{ at: Date.now(), text: "Erster Text" }];
  const { main, calls, waitToast } = await openMain(t, { files: { "history.json": entries } });
  await main.click("#tab-verlauf");
  for (const key of ["Escape", "Enter"]) {
    await main.click("#clearHistory");
    assert.equal(await main.evaluate(() => document.getElementById("ask").open), true);
    assert.equal(await main.textContent("#askText"), "Den ganzen Verlauf auf diesem Computer löschen?");
    assert.equal(await main.evaluate(() => document.activeElement.id), "askNo");
    if (key === "Escape") await shot(main, "main-dialog-light");
    await main.keyboard.press(key);
    assert.equal(await main.evaluate(() => document.getElementById("ask").open), false, key);
  }
  assert.equal(calls("clear_history").length, 0);
  await main.click("#clearHistory");
  await main.click("#askYes");
  await waitToast("Verlauf gelöscht");
  assert.equal(await main.isVisible("#historyEmpty"), true);
  assert.equal(
    await main.textContent("#historyEmpty"),
    "Noch nichts diktiert. Was du diktierst, steht danach hier, damit nichts verloren geht.");
});

test("hot-key capture pauses the hot key, insists on a modifier and saves Control+Alt+KeyD", async (t) => {
  const { main, calls, waitToast, settings } = await openMain(t);
  await main.click("#hotkeyBtn");
  assert.equal(await main.textContent("#hotkeyBtn"), "Jetzt drücken …");
  assert.deepEqual(calls("pause_hotkey").map((c) => c.args), [{ pause: true }]);
  await main.keyboard.press("KeyD");
  assert.equal(await main.textContent("#hotkeyBtn"), "Bitte mit Strg, Alt oder Umschalt");
  await main.keyboard.press("Shift");
  assert.equal(await main.textContent("#hotkeyBtn"), "Bitte mit Strg, Alt oder Umschalt");
  await main.keyboard.press("Control+Alt+KeyD");
  await waitToast("Tastenkürzel gespeichert");
  assert.deepEqual(calls("pause_hotkey").map((c) => c.args), [{ pause: true }, { pause: false }]);
  assert.equal(calls("save_settings").at(-1).args.settings.hotkey, "Control+Alt+KeyD");
  // The core keeps the modifiers in its own lower-case spelling.
  assert.equal((await settings()).hotkey.toLowerCase(), "control+alt+keyd");
  assert.equal(await main.textContent("#hotkeyBtn"), "Strg+Alt+D");
  await main.reload();
  await main.waitForFunction(() => document.getElementById("version").textContent !== "");
  assert.equal(await main.textContent("#hotkeyBtn"), "Strg+Alt+D", "the stored key reads back");

  await main.click("#hotkeyBtn");
  await main.keyboard.press("Escape");
  assert.equal(await main.textContent("#hotkeyBtn"), "Strg+Alt+D");
  assert.deepEqual(calls("pause_hotkey").at(-1).args, { pause: false });
});

test("own words: plain words, corrections, duplicates and raw lines kept as they stand", async (t) => {
  const fixups = "Kanzlei\n => leer\näh =>";
  const { main, waitToast, settings } = await openMain(t, { files: { "settings.json": { fixups } } });
  assert.equal(await main.locator("#words .chip").count(), 2);
  assert.equal(await main.locator("#words .chip").nth(1).textContent(), "äh → (weg)×");

  await main.fill("#newWord", "kanzlei");
  await main.keyboard.press("Enter");
  await waitToast("Steht schon drin");

  await main.click("#misspellToggle");
  assert.equal(await main.textContent("#misspellToggle"), "Doch nicht");
  assert.equal(await main.evaluate(() => document.activeElement.id), "misspell");
  await main.fill("#newWord", "Kanzlei");
  await main.fill("#misspell", "kanzlai");
  await main.click("#addWord");
  await waitToast("„Kanzlei“ gemerkt");
  assert.equal((await settings()).fixups, "Kanzlei\n => leer\näh => \nkanzlai => Kanzlei");
  assert.equal(await main.inputValue("#newWord"), "");
  assert.equal(await main.evaluate(() => document.activeElement.id), "newWord");

  await main.click("#misspellToggle");
  await main.fill("#newWord", XSS);
  await main.click("#addWord");
  await waitToast("„" + XSS + "“ gemerkt");
  assert.equal(await main.locator("#words .chip").count(), 4);
  assert.equal(await main.evaluate(() => document.querySelectorAll("#words img").length), 0);
  await main.click("[aria-label='Kanzlei entfernen']");
  await main.waitForFunction(() => document.querySelectorAll("#words .chip").length === 3);
  assert.equal((await settings()).fixups, " => leer\näh => \nkanzlai => Kanzlei\n" + XSS);
});

test("subject areas are stored in table order whichever is clicked first", async (t) => {
  const { main, settings } = await openMain(t, { files: { "settings.json": { domains: ["alt"] } } });
  await main.click("#domains >> text=Recht");
  await main.waitForFunction(() => document.querySelector("#domains .on"));
  await main.click("#domains >> text=Finanzen & Trading");
  await main.waitForFunction(() => document.querySelectorAll("#domains .on").length === 2);
  assert.deepEqual((await settings()).domains, ["finanzen", "recht"]);
  assert.equal(await main.locator("#domains .on").first().textContent(), "✓ Finanzen & Trading");
});

test("snippets: the form, the collision of cue keys, empty cues and the limit of 100", async (t) => {
  const team = [{ cue: "Adresse", text: "Hauptstraße 1\n12345 Ort" }];
  // The team's snippets come with the account summary the program fetches at start.
  const { main, waitToast, settings } = await openMain(t, {
    files: { "settings.json": { snippets: [{ cue: "meine signatur", text: "Viele Grüße" }] } },
    me: { swissOffered: false, teamSnippets: team, askReview: false },
  });
  await main.waitForFunction(() => !document.getElementById("teamBox").hidden);
  assert.equal(await main.textContent("#teamSnippets .one-line"), "Hauptstraße 1 …");
  await main.click("#addSnippet");
  assert.equal(await main.evaluate(() => document.activeElement.id), "snippetCue");
  assert.equal(await main.isVisible("#addSnippet"), false);
  assert.equal(await main.getAttribute("#snippetCue", "placeholder"), "z. B. meine Signatur");
  await main.fill("#snippetCue", "Meine   Signatur!");
  await main.keyboard.press("Enter");
  assert.equal(await main.evaluate(() => document.activeElement.id), "snippetText");
  await main.fill("#snippetText", "Gruß");
  await main.click("#snippetSave");
  await waitToast("Dieses Stichwort gibt es schon");
  await main.fill("#snippetCue", "?!");
  await main.click("#snippetSave");
  await waitToast("Erst ein Stichwort eintippen");
  await main.fill("#snippetCue", "  Gruß  an   alle ");
  await main.fill("#snippetText", "Zeile 1\r\nZeile 2\n");
  await main.click("#snippetSave");
  await waitToast("„Gruß an alle“ gemerkt");
  assert.deepEqual((await settings()).snippets.at(-1), { cue: "Gruß an alle", text: "Zeile 1\nZeile 2" });
  await shot(main, "main-snippets-light");
  await main.click("[aria-label='Gruß an alle löschen']");
  await waitToast("„Gruß an alle“ gelöscht");
  assert.equal((await settings()).snippets.length, 1);
});

test("the 101st snippet cannot be started", async (t) => {
  const snippets = Array.from({ length: 100 }, (_, i) => ({ cue: "cue " + i, text: "t" }));
  const { main, waitToast } = await openMain(t, { files: { "settings.json": { snippets } } });
  await main.click("#addSnippet");
  await waitToast("Mehr als 100 Bausteine gehen nicht");
  assert.equal(await main.isVisible("#snippetForm"), false);
});

test("the microphone list keeps an unplugged choice and says so", async (t) => {
  const { main } = await openMain(t, { files: { "settings.json": { mic: "USB-Mikrofon" } } });
  await main.waitForFunction(() => document.querySelectorAll("#mic option").length > 1);
  const options = await main.$$eval("#mic option", (o) => o.map((x) => [x.value, x.textContent]));
  assert.equal(options[0][0], "");
  assert.match(options[0][1], /^Automatisch/);
  assert.deepEqual(options.at(-1), ["USB-Mikrofon", "USB-Mikrofon (nicht verbunden)"]);
  assert.equal(await main.inputValue("#mic"), "USB-Mikrofon");
});

function recording(id, over) {
  return {
    ["recordings/" + id + "/meta.json"]: Object.assign({
      id, kind: "dictation", state: "pending", createdAt: Date.now() - 60000, language: "de",
      smooth: true, attempts: 3, nextTry: Date.now() + 3600000, error: null, failed: false,
    }, over),
  };
}

test("the history panel: waiting banner, refused card, copy buttons and texts shown as text", async (t) => {
  const history = [
    { at: Date.now() - 1000, text: "Ausformuliert:\nzweite Zeile", original: "ausformuliert halt" },
    { at: new Date("2025-04-03T09:05:00+02:00").getTime(), text: XSS },
  ];
  const { app, main, waitToast, calls } = await openMain(t, {
    files: Object.assign(
      { "history.json": history },
      recording("w1", { error: "Server nicht erreichbar." }),
      recording("w2", { createdAt: Date.now() - 120000 }),
      recording("f1", { failed: true, error: "Die Aufnahme passt nicht. " + XSS })),
  });
  await main.click("#tab-verlauf");
  assert.equal(
    await main.textContent("#pendingText"),
    "2 Diktate warten auf den Server. Die Aufnahme ist gespeichert. Server nicht erreichbar.");
  assert.equal(await main.locator("#refused li").count(), 1);
  assert.match(await main.textContent("#refused .small"), / · unter 1 Min\.$/);
  assert.equal(await main.textContent("#refused .entry-error"), "Die Aufnahme passt nicht. " + XSS);
  const entries = main.locator("#historyList .entry");
  assert.equal(await entries.count(), 2);
  assert.match(await entries.nth(0).locator(".small").textContent(), /^heute, \d\d:\d\d$/);
  assert.equal(await entries.nth(1).locator(".small").textContent(), "3.4.2025, 09:05");
  assert.equal(await entries.nth(0).locator(".entry-original").textContent(), "Gesagt: ausformuliert halt");
  assert.equal(await entries.nth(1).locator("button").count(), 1, "no Original kopieren without an original");
  assert.equal(await entries.nth(1).locator(".entry-text").textContent(), XSS);
  assert.equal(await main.evaluate(() => document.querySelectorAll("#panel-verlauf img").length), 0);
  assert.equal(await main.evaluate(() => window.hit), undefined);
  await shot(main, "main-history-light");

  await entries.nth(0).locator("text=Original kopieren").click();
  await waitToast("Original kopiert");
  assert.deepEqual(calls("copy_text").at(-1).args, { text: "ausformuliert halt" });
  await entries.nth(1).locator("text=Kopieren").click();
  await waitToast("Kopiert");
  await fetch(app.standin + "/_standin/transcript", {
    method: "POST",
    body: JSON.stringify({ text: "Nachgeholter Text." }),
  });
  await main.click("#retryNow");
  await waitToast("Wird versucht …");
  assert.equal(calls("retry_now").length, 1);
  // Both waiting dictations go out at once; their texts join the history, the refused one stays.
  await main.waitForFunction(() =>
    document.getElementById("pendingBanner").hidden &&
    document.querySelectorAll("#historyList .entry").length === 4);
  assert.equal(await main.locator("#refused li").count(), 1);
  const texts = await main.$$eval("#historyList .entry-text", (e) => e.map((x) => x.textContent));
  assert.deepEqual(texts.slice(0, 2), ["Nachgeholter Text.", "Nachgeholter Text."]);

  await main.click("#historySwitch");
  await main.waitForFunction(() => !document.getElementById("suggestOff").hidden);
  assert.equal(await entries.count(), 4, "switching the history off keeps the entries");
});

test("a refused recording: Datei behalten reports the core's answer, Nochmal versuchen sends it", async (t) => {
  const { app, main, waitToast, calls } = await openMain(t, {
    files: recording("f1", { failed: true, error: "Die Aufnahme passt nicht." }),
  });
  await main.click("#tab-verlauf");
  await main.click("#refused >> text=Datei behalten");
  // This recording has no audio kept, so the core has nothing to save.
  await waitToast("Die Aufnahme ist leer.");
  assert.deepEqual(calls("keep_audio")[0].args, { id: "f1" });
  assert.equal(await main.isVisible("#refusedCard"), true);

  await fetch(app.standin + "/_standin/transcript", { method: "POST", body: JSON.stringify({ text: "Doch angenommen." }) });
  await main.click("#refused >> text=Nochmal versuchen");
  await waitToast("Wird versucht …");
  assert.deepEqual(calls("retry_recording")[0].args, { id: "f1" });
  await main.waitForFunction(() =>
    document.getElementById("refusedCard").hidden &&
    document.querySelector("#historyList .entry-text")?.textContent === "Doch angenommen.");
});

test("a recording whose record is damaged shows with the refused ones and can be deleted", async (t) => {
  const id = "1773446400000-0000beef";
  const { main, calls } = await openMain(t, {
    files: {
      ["recordings/" + id + "/meta.json"]: "{\"id\": \"" + id + "\", \"state\": \"pen",
      ["recordings/" + id + "/segments.txt"]: "0 75.000\n",
    },
  });
  await main.click("#tab-verlauf");
  await main.waitForFunction(() => !document.getElementById("refusedCard").hidden);
  assert.equal(await main.locator("#refused li").count(), 1);
  assert.match(await main.textContent("#refused .small"), / · 1 Min\.$/);
  assert.match(await main.textContent("#refused .entry-error"), /^Die Angaben zu dieser Aufnahme sind beschädigt\./);
  assert.equal(await main.locator("#refused >> text=Nochmal versuchen").count(), 0);
  assert.equal(await main.locator("#refused >> text=Datei behalten").count(), 1);
  await shot(main, "main-history-damaged-light");
  await main.click("#refused >> text=Löschen");
  await main.click("#askYes");
  await main.waitForFunction(() => document.getElementById("refusedCard").hidden);
  assert.deepEqual(calls("delete_recording")[0].args, { id });
  assert.deepEqual(main.problems, []);
});

test("the history panel in the dark look", async (t) => {
  const history = [{ at: Date.now(), text: "Guten Morgen, hier der Bericht." }];
  const { main } = await openMain(t, {
    dark: true,
    files: Object.assign({ "history.json": history }, recording("w1", { error: null })),
  });
  await main.click("#tab-verlauf");
  assert.equal(await main.textContent("#pendingText"), "Ein Diktat wartet auf den Server. Die Aufnahme ist gespeichert. ");
  await shot(main, "main-history-dark");
});

test("every command the page sends is one the core answers", async (t) => {
  const page = ["app.js", "account.js", "help.js", "meetings.js"]
    .map((file) => readFileSync(new URL("../../ui/" + file, import.meta.url), "utf8")).join("\n");
  const commands = [...new Set([...page.matchAll(/invoke\("([a-z_]+)"/g)].map((m) => m[1]))];
  assert.ok(commands.includes("get_state") && commands.includes("retry_now"), commands.join(" "));
  const app = await startApp(t);
  for (const command of commands) {
    // Empty arguments: a refused argument is an answer too; only an unknown name is a fault,
    // and it answers at once. A command that waits for the browser (the calendar's consent)
    // is one the core runs.
    const answer = await Promise.race([
      app.invoke(command, {}).catch((error) => ({ ok: false, error: String(error) })),
      new Promise((done) => setTimeout(() => done({ ok: true, running: true }), 5000)),
    ]);
    assert.ok(answer.ok || !/^Command .* not found$/.test(answer.error), command + ": " + answer.error);
  }
});

test("measure: load to the first view state drawn, and the page's JS heap", async (t) => {
  const app = await startApp(t);
  const main = await app.open("main", "index.html", {
    before: (tab) => tab.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (document.getElementById("version") && document.getElementById("version").textContent) {
          window.drawnAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    }),
  });
  await main.waitForFunction(() => window.drawnAt !== undefined);
  const drawn = await main.evaluate(() => window.drawnAt);
  const session = await main.context().newCDPSession(main);
  await session.send("HeapProfiler.collectGarbage");
  const heap = await session.send("Runtime.getHeapUsage");
  console.log("measure: first view state drawn " + drawn.toFixed(1) + " ms after navigation start; JS heap " +
    (heap.usedSize / 1024).toFixed(0) + " KiB used of " + (heap.totalSize / 1024).toFixed(0) + " KiB");
  // The figure is what this measures; the limit only catches a page that never draws, far above
  // what a loaded machine under the sanitizers takes.
  assert.ok(drawn < 120000, "first view state drawn only after " + drawn.toFixed(0) + " ms");
});
