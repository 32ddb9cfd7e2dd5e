// The meetings panel: starting and ending a recording, the protocol template, the list of
// meetings, one meeting in detail (protocol, speakers, transcript, sending to the attendees),
// the recording notice, meeting detection and the calendar. Titles, names, transcript and
// server texts are put in as text, never as markup.
"use strict";
(function () {
  const P = window.WendrovaPage;
  const A = window.WendrovaAccount;
  const { $, el, invoke, toast, ask, message, when, duration, two } = P;

  const TEMPLATES = [
    ["allgemein", "Allgemein", "Zusammenfassung, Entscheidungen, To-dos und offene Fragen."],
    ["teamrunde", "Teamrunde / Jour fixe", "Nach Themen: je Thema Stand und Ergebnis, dazu Aufgaben mit Wer und Bis wann."],
    ["kunde", "Kundentermin", "Bedarf des Kunden, besprochenes Angebot, Einwände und nächste Schritte."],
    ["mandant", "Mandantengespräch", "Für Kanzlei, Steuerberatung und Treuhand: Hinweise, Vereinbarungen, Unterlagen und Fristen."],
    ["baustelle", "Baustelle", "Begehung oder Bautagebuch: Eckdaten, Fortschritt, Mängel mit Zuständigkeit und Frist."],
    ["mitarbeiter", "Mitarbeitergespräch", "Rückblick, Rückmeldungen, Ziele und Entwicklung."],
  ];
  const STATUS = {
    running: "läuft",
    working: "wird geschrieben …",
    waiting: "wird nachgeholt",
    failed: "nicht angenommen",
    done: "Ansehen ›",
  };
  const DISCONNECT_FAILED_TEXT = "Trennen hat nicht geklappt. Bitte gleich nochmal.";

  // An id outside the table, or none, stands for the first template.
  const known = (id) => TEMPLATES.find(([t]) => t === id) || TEMPLATES[0];
  const templateOptions = () => TEMPLATES.map(([id, label]) => el("option", { value: id, text: label }));
  $("meetingTemplate").replaceChildren(...templateOptions());
  $("detailTemplate").replaceChildren(...templateOptions());

  // ---------------------------------------------------------------- start and end, template

  function drawStart(state) {
    const started = state.meetingStarted;
    const button = $("meetingToggle");
    if (started) {
      const at = new Date(started);
      $("meetingTitle").textContent = "Meeting läuft";
      $("meetingHint").textContent = "Läuft seit " + two(at.getHours()) + ":" + two(at.getMinutes()) +
        " Uhr. Ist der Call vorbei, klick auf „Beenden“. Danach kommen Transkript und Protokoll.";
      button.textContent = "Beenden";
      button.classList.remove("primary");
    } else {
      $("meetingTitle").textContent = "Meeting aufnehmen";
      $("meetingHint").textContent = "Nimmt dein Mikrofon und den Ton deines Computers auf, also auch die anderen im Call. Danach gibt es Transkript und Protokoll. Beides bleibt auf diesem Computer.";
      button.textContent = "Starten";
      button.classList.add("primary");
    }
  }

  $("meetingToggle").addEventListener("click", async () => {
    try {
      await invoke("toggle_meeting", {});
    } catch (error) {
      toast(message(error));
      return;
    }
    await P.load();
    loadList();
  });

  // The team's template counts only while the account is signed in.
  function teamTemplate() {
    const view = A.view();
    if (!view || !view.email || !view.team) return "";
    return typeof view.team.meetingTemplate === "string" ? view.team.meetingTemplate : "";
  }

  function drawTemplate() {
    const state = P.state();
    if (!state) return;
    const own = state.settings.meetingTemplate || "";
    const team = teamTemplate();
    const [id, , hint] = known(own || team);
    $("meetingTemplate").value = id;
    $("templateHint").textContent = hint + (!own && team ? " So hat es dein Team eingestellt." : "");
  }

  $("meetingTemplate").addEventListener("change", async (e) => {
    const chosen = e.target.value;
    // "" follows the team's choice, also when it changes later.
    const following = known(teamTemplate())[0];
    if (await P.save({ meetingTemplate: chosen === following ? "" : chosen })) drawTemplate();
  });

  // ---------------------------------------------------------------- notice and detection

  let notice = "";
  async function loadNotice() {
    try {
      notice = await invoke("meeting_notice", {});
    } catch (_) {
      return;
    }
    $("noticeHint").textContent =
      "Zum Einfügen in den Chat des Calls, damit alle Bescheid wissen: „" + notice + "“";
  }

  $("noticeCopy").addEventListener("click", async () => {
    await loadNotice();
    try {
      await invoke("copy_text", { text: notice });
      toast("Hinweis kopiert");
    } catch (error) {
      toast(message(error));
    }
  });

  $("detectMeetings").addEventListener("change", (e) => P.save({ detectMeetings: e.target.checked }));

  // ---------------------------------------------------------------- calendar

  let calendarAttempt = 0;
  let connecting = false;

  function drawCalendar(view) {
    const connected = !!view.connected;
    const broken = !!view.broken;
    const connect = $("calendarConnect");
    connect.hidden = connected && !broken && !connecting;
    connect.textContent = connecting ? "Nochmal im Browser öffnen" : broken ? "Neu verbinden" : "Mit Google verbinden";
    $("calendarDisconnect").hidden = !connected || connecting;
    let hint;
    if (connecting) hint = "Melde dich im Browser bei Google an und erlaube den Kalender.";
    else if (broken) hint = "Die Verbindung mit " + view.email + " ist abgelaufen. Bitte neu verbinden.";
    else if (connected) hint = "Verbunden mit " + view.email + ". Meetings bekommen Titel und Teilnehmer aus deinem Kalender.";
    else hint = "Meetings bekommen Titel und Teilnehmer aus deinem Kalender. Das bleibt auf diesem Computer.";
    $("calendarHint").textContent = hint;
  }

  async function loadCalendar() {
    try {
      drawCalendar(await invoke("calendar_state", {}));
    } catch (_) {
      // the row keeps what it showed
    }
  }

  // Every click opens the browser again; only the latest attempt reports, and a success of
  // any attempt silences all older ones.
  $("calendarConnect").addEventListener("click", async () => {
    const attempt = ++calendarAttempt;
    connecting = true;
    drawCalendar({ connected: false, broken: false, email: "" });
    let view;
    try {
      view = await invoke("calendar_connect", {});
    } catch (error) {
      if (attempt !== calendarAttempt) return;
      connecting = false;
      await loadCalendar();
      toast(message(error));
      return;
    }
    calendarAttempt += 1;
    connecting = false;
    drawCalendar(view);
    toast("Kalender verbunden");
  });

  $("calendarDisconnect").addEventListener("click", async () => {
    try {
      drawCalendar(await invoke("calendar_disconnect", {}));
      toast("Kalender getrennt");
    } catch (error) {
      toast(message(error) || DISCONNECT_FAILED_TEXT);
    }
  });

  // ---------------------------------------------------------------- the list

  let openId = null;
  let listToken = 0;

  async function loadList() {
    if (!connecting) loadCalendar();
    const token = ++listToken;
    let rows;
    try {
      rows = await invoke("list_meetings", {});
    } catch (error) {
      if (token === listToken) toast(message(error));
      return;
    }
    if (token !== listToken) return;
    rows = rows || [];
    const waiting = rows.find((m) => m.status === "waiting");
    $("meetingWaiting").hidden = !waiting;
    if (waiting) $("meetingWaitingText").textContent = "Die Aufnahme ist gespeichert. " + (waiting.error || "");
    $("meetingsEmpty").hidden = rows.length > 0;
    $("meetingList").replaceChildren(...rows.map((m) =>
      el("li", {},
        el("button", { type: "button", class: "meeting", onclick: () => openMeeting(m.id, true) },
          el("span", { class: "meeting-head" },
            el("span", { class: "muted small", text: rowMoment(m) }),
            el("span", { class: "status status-" + m.status, text: STATUS[m.status] || "" })),
          el("span", { class: "meeting-title", text: m.title })))));
    if (openId !== null) openMeeting(openId, false);
  }

  const rowMoment = (m) =>
    when(m.createdAt) + " · " + duration(m.seconds || 0) + (m.stopped ? " · vorzeitig gestoppt" : "");

  $("meetingRetryNow").addEventListener("click", async () => {
    try {
      await invoke("retry_now", {});
      toast("Wird versucht …");
    } catch (error) {
      toast(message(error));
    }
  });

  // ---------------------------------------------------------------- one meeting

  let detail = null;
  let shareFormFor = null;

  function closeDetail() {
    openId = null;
    detail = null;
    shareFormFor = null;
    $("meetingDetail").hidden = true;
  }
  $("detailClose").addEventListener("click", closeDetail);

  // Answers can overtake each other: an answer about the meeting on screen that was asked for
  // before the one drawn last would put its earlier state back, so it is dropped.
  let detailAsked = 0;
  let drawnAsk = { id: null, number: 0 };

  async function openMeeting(id, scroll) {
    const number = ++detailAsked;
    let answer;
    try {
      answer = await invoke("get_meeting", { id });
    } catch (_) {
      // deleted meanwhile
      if (openId === id || scroll) closeDetail();
      return;
    }
    if (drawnAsk.id === id && number < drawnAsk.number) return;
    if (!scroll && openId !== id) return;
    drawnAsk = { id, number };
    if (shareFormFor !== null && shareFormFor !== id) shareFormFor = null;
    openId = id;
    detail = answer;
    drawDetail(answer);
    if (scroll) $("meetingDetail").scrollIntoView({ behavior: "smooth", block: "start" });
  }

  const refresh = () => {
    if (openId !== null) openMeeting(openId, false);
  };

  function drawDetail(d) {
    const v = d.view;
    $("meetingDetail").hidden = false;
    $("detailTitle").textContent = v.title;
    $("detailMeta").textContent =
      when(v.createdAt) + " · " + duration(v.seconds || 0) + (v.audioDeleted ? " · Audio gelöscht" : "");
    const lines = d.lines || [];
    const summary = d.summary;
    const template = $("detailTemplate");
    $("detailTemplateRow").hidden = !(v.status === "done" && lines.length > 0);
    template.value = known(summary && summary.template)[0];
    template.dataset.shown = template.value;
    template.disabled = rewriting === v.id;
    $("detailBody").replaceChildren(...body(d));
    drawButtons(d);
    drawShare(d);
  }

  function body(d) {
    const v = d.view;
    const out = [];
    if (v.status === "failed" && v.error) out.push(el("p", { class: "muted", text: v.error }));
    if (v.stopped) out.push(el("p", { class: "muted", text: v.stopped }));
    const summary = d.summary;
    if (summary) {
      if (summary.summary) out.push(el("p", { class: "summary selectable", text: summary.summary }));
      const parts = summary.sections && summary.sections.length > 0
        ? summary.sections.map((s) => [s.title, s.items])
        : [["Entscheidungen", summary.decisions], ["To-dos", summary.todos], ["Offene Fragen", summary.questions]];
      for (const [title, items] of parts) {
        if (!items || items.length === 0) continue;
        out.push(el("h4", { text: title }), el("ul", { class: "points selectable" },
          ...items.map((item) => el("li", { text: item }))));
      }
    } else if (v.status !== "done" && v.status !== "failed") {
      out.push(el("p", {
        class: "muted",
        text: v.status === "running" ? "Läuft noch. Das Protokoll kommt nach dem Ende." : "Das Protokoll wird geschrieben …",
      }));
    }
    const speakers = d.speakers || [];
    if (speakers.length > 0) out.push(el("h4", { text: "Wer spricht" }), speakerList(d));
    const lines = d.lines || [];
    if (lines.length > 0) out.push(el("h4", { text: "Transkript" }), transcript(lines));
    return out;
  }

  // ---------------------------------------------------------------- speakers

  function speakerList(d) {
    const speakers = d.speakers;
    const total = speakers.reduce((sum, s) => sum + (s.seconds || 0), 0) || 1;
    const list = el("ul", { class: "list speakers" });
    const options = el("datalist", { id: "attendeeNames" },
      ...(d.attendees || []).map((name) => el("option", { value: name })));
    list.append(options);
    for (const s of speakers) {
      const share = Math.max(1, Math.round(100 * (s.seconds || 0) / total));
      const who = s.me && !s.named ? " · du, am Mikrofon" : s.named ? " · " + s.label : "";
      const actions = el("span", { class: "row-buttons" });
      if (s.suggestion) {
        actions.append(el("button", {
          type: "button", text: s.suggestion + "?",
          title: "„" + s.suggestion + "“ übernehmen (" + (s.fromCalendar ? "aus dem Kalender" : "im Gespräch gefallen") + ")",
          onclick: () => rename(d.view.id, s.label, s.suggestion),
        }));
      }
      actions.append(el("button", {
        type: "button", class: "quiet", text: s.named ? "Ändern" : "Benennen",
        onclick: () => editName(d.view.id, s, actions),
      }));
      list.append(el("li", { class: "speaker" },
        el("div", { class: "label" },
          el("b", { text: s.name }),
          el("span", { class: "hint", text: share + " %" + who })),
        actions));
    }
    return list;
  }

  function editName(id, speaker, actions) {
    const given = speaker.named ? speaker.name : "";
    const field = el("input", {
      type: "text", class: "name-field", maxLength: 40, value: given, spellcheck: false,
      placeholder: speaker.me ? "Dein Name" : "Name", "aria-label": "Name für " + speaker.label,
    });
    field.setAttribute("list", "attendeeNames");
    let finished = false;
    const finish = (keep) => {
      if (finished) return;
      finished = true;
      const name = field.value.trim();
      if (keep && name !== given) rename(id, speaker.label, field.value);
      else refresh();
    };
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        finish(true);
      } else if (e.key === "Escape") {
        e.preventDefault();
        finish(false);
      }
    });
    field.addEventListener("blur", () => finish(true));
    actions.replaceChildren(field);
    field.focus();
  }

  async function rename(id, label, name) {
    try {
      await invoke("rename_speaker", { id, label, name });
    } catch (error) {
      toast(message(error));
    }
    refresh();
  }

  // Consecutive lines of one speaker make one run: a heading with the start of its first line.
  function transcript(lines) {
    const runs = [];
    for (const line of lines) {
      const last = runs[runs.length - 1];
      if (last && last.speaker === line.speaker) last.texts.push(line.text);
      else runs.push({ speaker: line.speaker, start: line.start, texts: [line.text] });
    }
    return el("div", { class: "transcript" }, ...runs.map((run) => {
      const seconds = Math.floor(run.start || 0);
      return el("div", { class: "run" },
        el("p", { class: "run-head" },
          el("b", { text: run.speaker }),
          el("span", { class: "muted small", text: "  " + Math.floor(seconds / 60) + ":" + two(seconds % 60) })),
        el("p", { class: "run-text selectable", text: run.texts.join(" ") }));
    }));
  }

  // ---------------------------------------------------------------- actions on one meeting

  let rewriting = null;

  $("detailTemplate").addEventListener("change", async (e) => {
    const id = openId;
    const [template, label] = known(e.target.value);
    rewriting = id;
    e.target.disabled = true;
    toast("Protokoll wird als „" + label + "“ geschrieben …");
    try {
      await invoke("rewrite_protocol", { id, template });
      toast("Protokoll neu geschrieben");
    } catch (error) {
      // The protocol is the one it was: so is the choice, before the list can be used again.
      e.target.value = e.target.dataset.shown;
      toast(message(error));
    }
    rewriting = null;
    e.target.disabled = false;
    if (openId === id) openMeeting(id, false);
  });

  function drawButtons(d) {
    const v = d.view;
    const buttons = [
      el("button", { type: "button", text: "Als Text kopieren", onclick: () => P.copy(d.markdown, "Kopiert") }),
      el("button", { type: "button", text: "In Downloads sichern", onclick: () => exportMeeting(v.id) }),
    ];
    if (v.status === "failed") {
      buttons.push(el("button", { type: "button", text: "Nochmal versuchen", onclick: () => retry(v.id) }));
      if (!v.audioDeleted) buttons.push(el("button", { type: "button", text: "Datei behalten", onclick: () => keep(v.id) }));
    }
    buttons.push(el("button", { type: "button", class: "quiet", text: "Löschen", onclick: () => remove(v.id) }));
    $("detailButtons").replaceChildren(...buttons);
  }

  async function exportMeeting(id) {
    try {
      toast("Gesichert: " + (await invoke("export_meeting", { id })));
    } catch (error) {
      toast(message(error));
    }
  }

  async function retry(id) {
    try {
      await invoke("retry_recording", { id });
    } catch (error) {
      toast(message(error));
      return;
    }
    toast("Wird versucht …");
    loadList();
  }

  async function keep(id) {
    try {
      toast("Gesichert: " + (await invoke("keep_audio", { id })));
    } catch (error) {
      toast(message(error));
    }
  }

  async function remove(id) {
    if (!(await ask("Dieses Meeting mit Aufnahme, Transkript und Protokoll löschen?", "Löschen"))) return;
    try {
      await invoke("delete_recording", { id });
    } catch (error) {
      toast(message(error));
      return;
    }
    if (openId === id) closeDetail();
    loadList();
    toast("Gelöscht");
  }

  // ---------------------------------------------------------------- sending the protocol

  function shareText(share) {
    const at = new Date(share.due || 0);
    let text = (share.text || "").replace("{zeit}", two(at.getHours()) + ":" + two(at.getMinutes()));
    let date = "";
    if (share.expiresAt !== null && share.expiresAt !== undefined) {
      const end = new Date(share.expiresAt);
      date = end.getDate() + "." + (end.getMonth() + 1) + "." + end.getFullYear();
    }
    return text.replace("{datum}", date);
  }

  function drawShare(d) {
    const share = d.share || {};
    const id = d.view.id;
    const text = shareText(share);
    const formOpen = shareFormFor === id && !!share.canSend;
    if (!formOpen) shareFormFor = null;
    $("shareBox").hidden = text === "" && !share.canSend;
    $("shareText").hidden = text === "";
    $("shareText").textContent = text;
    const buttons = [];
    if (share.waiting) {
      buttons.push(
        el("button", { type: "button", class: "primary", text: "Jetzt schicken", onclick: () => shareCommand("share_protocol_now", id, "Wird geschickt") }),
        el("button", { type: "button", class: "quiet", text: "Nicht schicken", onclick: () => shareCommand("share_protocol_stop", id, "Wird nicht geschickt") }));
    } else if (share.canSend && !formOpen) {
      buttons.push(el("button", {
        type: "button", text: share.sent ? "An weitere schicken" : "An Teilnehmer schicken",
        onclick: () => openShareForm(share),
      }));
    }
    $("shareButtons").replaceChildren(...buttons);
    $("shareButtons").hidden = buttons.length === 0;
    // An open form keeps what the user typed across refreshes.
    $("shareForm").hidden = !formOpen;
  }

  function openShareForm(share) {
    shareFormFor = openId;
    $("shareAddresses").value = (share.suggestions || []).join(", ");
    drawShare(detail);
    $("shareAddresses").focus();
  }

  async function shareCommand(command, id, done) {
    try {
      await invoke(command, { id });
      toast(done);
    } catch (error) {
      toast(message(error));
    }
    refresh();
  }

  $("shareCancel").addEventListener("click", () => {
    shareFormFor = null;
    if (detail) drawShare(detail);
  });

  $("shareForm").addEventListener("submit", async (e) => {
    e.preventDefault();
    const id = openId;
    let sentence;
    try {
      sentence = await invoke("share_protocol_to", { id, addresses: $("shareAddresses").value });
    } catch (error) {
      toast(message(error));
      return;
    }
    shareFormFor = null;
    if (detail) drawShare(detail);
    toast(sentence);
    refresh();
  });

  // ---------------------------------------------------------------- hooks

  P.on("load", (state) => {
    drawStart(state);
    drawTemplate();
    $("detectMeetings").checked = !!state.settings.detectMeetings;
  });
  A.onAccount(drawTemplate);
  A.onArchive(loadNotice);
  P.on("tab", (name) => {
    if (name === "meetings") loadList();
  });
  P.listen("changed", () => {
    if (!$("panel-meetings").hidden) loadList();
  });

  loadNotice();
})();
