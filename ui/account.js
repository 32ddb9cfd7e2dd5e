// The account panel (sign-in by code or in the browser, sign-out, deletion) and the team
// archive card at the end of the meetings panel. Sign-in failures go to the card's status
// line; every other failure is a toast.
"use strict";
(function () {
  const P = window.WendrovaPage;
  const { $, invoke, toast, ask, message } = P;

  const OFFLINE_TEXT = "Gerade keine Verbindung zum Server.";
  const LOGOUT_FAILED_TEXT = "Abmelden hat nicht geklappt. Bitte gleich nochmal.";
  const WEBHOOK_SAMPLE = "https://hooks.slack.com/services/…";
  // Non-empty text without blanks and at signs, one at sign, then such text with a dot inside.
  const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

  // Called after each account view received, and after each load of the archive card.
  const accountHooks = [];
  const archiveHooks = [];

  // ---------------------------------------------------------------- the account view

  let account = null;
  let requestId = null;
  let browserAttempt = 0;
  let accountToken = 0;

  function status(text) {
    $("loginStatus").textContent = text || "";
    $("loginStatus").hidden = !text;
  }

  async function loadAccount() {
    const token = ++accountToken;
    let view;
    try {
      view = await invoke("account_state", {});
    } catch (error) {
      if (token !== accountToken) return;
      for (const id of ["signInCard", "signedInCard", "deleteCard"]) $(id).hidden = true;
      $("offlineText").textContent = message(error) || OFFLINE_TEXT;
      $("offlineCard").hidden = false;
      return;
    }
    if (token !== accountToken) return;
    $("offlineCard").hidden = true;
    account = view;
    for (const hook of accountHooks) hook(view);
    const email = view.email || "";
    $("signInCard").hidden = !(view.available && !email);
    $("signedInCard").hidden = !email;
    $("deleteCard").hidden = !email;
    $("accountEmail").textContent = email;
    const relogin = !email && view.relogin ? view.relogin : "";
    $("reloginBox").hidden = !relogin;
    if (relogin) {
      $("reloginText").textContent =
        "Der Server kannte diesen Computer nicht mehr. Bitte melde dich wieder mit " + relogin +
        " an. Deine Aufnahmen warten so lange.";
      if ($("loginEmail").value === "") $("loginEmail").value = relogin;
    }
    $("googleSignIn").hidden = !view.google;
    $("microsoftSignIn").hidden = !view.microsoft;
    drawSignInStep();
  }

  // Before a code was sent the providers are offered and "Code schicken" leads; after it the
  // code line does.
  function drawSignInStep() {
    const sent = requestId !== null;
    const offered = !!account && (!!account.google || !!account.microsoft);
    $("providerRow").hidden = sent || !offered;
    const send = $("sendCode");
    send.textContent = sent ? "Neuen Code schicken" : "Code schicken";
    send.classList.toggle("primary", !sent);
  }

  // After a sign-in, sign-out or deletion everything the page shows may have changed.
  function reloadAll() {
    loadAccount();
    P.load();
  }

  $("offlineRetry").addEventListener("click", () => {
    toast("Wird versucht …");
    loadAccount();
  });

  $("skipRelogin").addEventListener("click", async () => {
    try {
      await invoke("account_skip_relogin", {});
    } catch (error) {
      toast(message(error));
    }
    reloadAll();
  });

  // ---------------------------------------------------------------- sign-in by code

  $("loginEmail").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      if (!$("sendCode").disabled) $("sendCode").click();
    }
  });

  $("sendCode").addEventListener("click", async () => {
    const email = $("loginEmail").value.trim();
    if (!ADDRESS.test(email)) {
      toast("Bitte eine E-Mail-Adresse eingeben");
      return;
    }
    const button = $("sendCode");
    button.disabled = true;
    status("Code wird geschickt …");
    try {
      requestId = await invoke("account_login", { email });
      status("Der Code ist unterwegs an " + email +
        ". Schau in dein Postfach (auch im Spam) und gib ihn hier ein.");
      $("codeRow").hidden = false;
      drawSignInStep();
      $("loginCode").value = "";
      $("loginCode").focus();
    } catch (error) {
      status(message(error));
    } finally {
      button.disabled = false;
    }
  });

  async function verify() {
    const code = $("loginCode").value.replace(/\s/g, "");
    if (!/^\d{6}$/.test(code)) {
      toast("Der Code hat sechs Ziffern");
      return;
    }
    if (requestId === null) {
      toast("Bitte zuerst einen Code schicken lassen");
      return;
    }
    const button = $("verifyCode");
    button.disabled = true;
    try {
      await invoke("account_verify", { requestId, code });
      requestId = null;
      $("codeRow").hidden = true;
      status("");
      drawSignInStep();
      reloadAll();
      toast("Angemeldet");
    } catch (error) {
      status(message(error));
    } finally {
      button.disabled = false;
    }
  }

  $("verifyCode").addEventListener("click", verify);
  $("loginCode").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      verify();
    }
  });

  // ---------------------------------------------------------------- sign-in in the browser

  // Only the latest attempt reports: a browser tab left open from an earlier one stays silent.
  async function browserSignIn(command, provider) {
    const attempt = ++browserAttempt;
    status("Dein Browser ist offen: Melde dich dort bei " + provider +
      " an. Danach geht es hier von selbst weiter.");
    try {
      await invoke(command, {});
      if (attempt !== browserAttempt) return;
      status("");
      reloadAll();
      toast("Angemeldet");
    } catch (error) {
      if (attempt !== browserAttempt) return;
      status(message(error));
    }
  }

  $("googleSignIn").addEventListener("click", () => browserSignIn("account_google", "Google"));
  $("microsoftSignIn").addEventListener("click", () => browserSignIn("account_microsoft", "Microsoft"));

  // ---------------------------------------------------------------- signed in

  $("logout").addEventListener("click", async () => {
    try {
      await invoke("account_logout", {});
    } catch (error) {
      toast(message(error) || LOGOUT_FAILED_TEXT);
      return;
    }
    reloadAll();
  });

  $("openKonto").addEventListener("click", () => {
    invoke("open_konto", {}).catch((error) => toast(message(error)));
  });

  $("deleteAccount").addEventListener("click", async () => {
    const email = $("accountEmail").textContent;
    const question = "Konto " + email + " wirklich löschen? Deine E-Mail-Adresse und das Konto werden " +
      "auf unserem Server gelöscht, deine Geräte sind danach abgemeldet. Das lässt sich nicht rückgängig machen.";
    if (!(await ask(question, "Konto löschen"))) return;
    try {
      await invoke("account_delete", {});
    } catch (error) {
      toast(message(error));
      return;
    }
    reloadAll();
    toast("Konto gelöscht");
  });

  // ---------------------------------------------------------------- the team archive card

  let archive = null;
  let archiveToken = 0;

  function secret(title, value, hint, error) {
    $("secretTitle").textContent = title;
    $("secretValue").textContent = value;
    $("secretHint").textContent = hint;
    $("secretError").textContent = error || "";
    $("secretError").hidden = !error;
    $("secretBox").hidden = false;
  }

  async function loadArchive() {
    const token = ++archiveToken;
    let view = null;
    try {
      view = await invoke("team_archive_state", {});
    } catch (_) {
      view = null;
    }
    if (view && token === archiveToken) drawArchive(view);
    for (const hook of archiveHooks) hook();
  }

  function drawArchive(view) {
    archive = view;
    const server = view.server;
    const team = server && server.team;
    $("archiveCard").hidden = !team;
    if (!team) return;
    const admin = server.role === "owner" || server.role === "admin";
    const name = team.name || "";
    const on = !!server.enabled;
    const joined = on && !!view.joined;
    let text;
    if (!on) {
      text = admin
        ? "Meetings von „" + name + "“ verschlüsselt ablegen und später im Browser lesen. Nur ihr könnt sie lesen, auch wir nicht."
        : "Die Verwaltung deines Teams kann das Archiv einschalten.";
    } else if (joined) {
      text = "Neue Meetings landen verschlüsselt im Archiv von „" + name + "“.";
    } else {
      text = "Dieser Computer braucht den Schlüssel: Code von einem gekoppelten Gerät oder den Wiederherstellungsschlüssel eingeben.";
    }
    $("archiveText").textContent = text;
    $("archiveEnableRow").hidden = !(!on && admin);
    $("archiveJoinRow").hidden = !(on && !joined);
    $("archiveRows").hidden = !joined;
    if (!joined) return;
    $("archiveShare").checked = !!view.shareMeetings;
    $("archiveDictations").checked = !!view.dictations;
    $("archiveMail").checked = !!server.mail;
    $("archiveSlack").placeholder = view.slack
      ? "Eingetragen. Neue Adresse oder leer zum Abschalten."
      : WEBHOOK_SAMPLE;
    $("archiveTeamSlackRow").hidden = !admin;
    $("archiveTeamSlackHint").textContent =
      "Der Server meldet neue Team-Aufnahmen dort, ohne Inhalt. " + (server.slack ? "Ist eingetragen." : "");
    $("archiveTeamSlack").placeholder = WEBHOOK_SAMPLE;
  }

  $("archiveEnable").addEventListener("click", async () => {
    const question = "Archiv einschalten? Du bekommst gleich einen Wiederherstellungsschlüssel. Ohne ihn " +
      "und ohne gekoppeltes Gerät ist das Archiv nicht mehr lesbar, auch für uns nicht.";
    if (!(await ask(question, "Einschalten"))) return;
    let key;
    try {
      key = await invoke("team_archive_enable", {});
    } catch (error) {
      toast(message(error));
      return;
    }
    // Switched on, but this computer could not keep the team key: the key is all there is.
    const kept = typeof key === "string";
    secret("Wiederherstellungsschlüssel", kept ? key : key.key,
      "Jetzt sicher aufbewahren, zum Beispiel im Passwort-Manager. Er wird nur dieses eine Mal gezeigt.",
      kept ? null : key.error);
    loadArchive();
  });

  $("archiveJoin").addEventListener("click", async () => {
    try {
      await invoke("team_archive_join", { code: $("archiveCode").value });
    } catch (error) {
      toast(message(error));
      return;
    }
    $("archiveCode").value = "";
    toast("Gekoppelt");
    loadArchive();
  });

  async function saveOptions(slackUrl) {
    await invoke("team_archive_settings", {
      shareMeetings: $("archiveShare").checked,
      dictations: $("archiveDictations").checked,
      slackUrl,
    });
  }

  for (const id of ["archiveShare", "archiveDictations"]) {
    $(id).addEventListener("change", async () => {
      try {
        await saveOptions(null);
      } catch (error) {
        toast(message(error));
        loadArchive();
      }
    });
  }

  $("archiveSlackSave").addEventListener("click", async () => {
    const field = $("archiveSlack");
    try {
      await saveOptions(field.value);
    } catch (error) {
      toast(message(error));
      return;
    }
    toast(field.value.trim() ? "Slack ist eingetragen" : "Slack ist aus");
    field.value = "";
    loadArchive();
  });

  $("archiveMail").addEventListener("change", async (e) => {
    try {
      await invoke("team_archive_mail", { on: e.target.checked });
    } catch (error) {
      toast(message(error));
      loadArchive();
    }
  });

  $("archiveTeamSlackSave").addEventListener("click", async () => {
    const field = $("archiveTeamSlack");
    try {
      await invoke("team_archive_team_slack", { url: field.value });
    } catch (error) {
      toast(message(error));
      return;
    }
    field.value = "";
    toast("Gesichert");
    loadArchive();
  });

  $("archivePair").addEventListener("click", async () => {
    let code;
    try {
      code = await invoke("team_archive_pair", {});
    } catch (error) {
      toast(message(error));
      return;
    }
    secret("Code zum Koppeln", code,
      "Im Browser auf wendrova.de/app eingeben, wenn die Seite danach fragt. Gilt 10 Minuten und nur einmal.");
  });

  $("archiveOpenWeb").addEventListener("click", () => {
    invoke("team_archive_open_web", {}).catch((error) => toast(message(error)));
  });

  // The recovery key and the pairing code go to the clipboard as secrets.
  $("secretCopy").addEventListener("click", async () => {
    try {
      await invoke("copy_text", { text: $("secretValue").textContent, secret: true });
      toast("Kopiert");
    } catch (error) {
      toast(message(error));
    }
  });

  $("archiveForget").addEventListener("click", async () => {
    const question = "Den Archiv-Schlüssel auf diesem Computer vergessen? Danach musst du ihn neu koppeln.";
    if (!(await ask(question, "Vergessen"))) return;
    try {
      await invoke("team_archive_forget", {});
    } catch (error) {
      toast(message(error));
    }
    $("secretBox").hidden = true;
    loadArchive();
  });

  // ---------------------------------------------------------------- what other panels use

  window.WendrovaAccount = Object.freeze({
    view: () => account,
    archive: () => archive,
    load: loadAccount,
    loadArchive,
    onAccount: (hook) => accountHooks.push(hook),
    onArchive: (hook) => archiveHooks.push(hook),
  });

  P.on("tab", (name) => {
    if (name === "konto" || name === "meetings") loadAccount();
    if (name === "meetings") loadArchive();
  });
})();
