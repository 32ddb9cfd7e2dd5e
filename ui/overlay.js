// The recording bar: draws each bar state the core sends, reports where its buttons are so
// that only they take clicks, and asks inside the bar before a recording is thrown away.
"use strict";
(function () {
  const { invoke, listen } = window.wendrova;
  const CONFIRM_MS = 5000;
  const $ = (id) => document.getElementById(id);

  let state = null;
  let timer = null;
  let confirming = null;
  let confirmingId = "";

  const isRecording = (s) => !!s && (s.kind === "rec" || s.kind === "meeting");

  function clockText(startedAt) {
    const s = Math.max(0, Math.floor((Date.now() - startedAt) / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const sec = String(s % 60).padStart(2, "0");
    return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + sec : m + ":" + sec;
  }

  function reportButtons() {
    const rects = [];
    for (const b of document.querySelectorAll("button")) {
      if (b.getClientRects().length === 0) continue;
      const r = b.getBoundingClientRect();
      rects.push([r.left, r.top, r.width, r.height]);
    }
    invoke("bar_buttons", { rects }).catch(() => {});
  }

  function draw() {
    if (!state) return;
    const asking = confirming !== null;
    const pill = $("pill");
    pill.className = "pill " + state.kind;
    if (state.paused) pill.classList.add("paused");
    if (state.controls || state.offer || asking) pill.classList.add("with-controls");
    document.body.classList.toggle("right", state.kind === "offer");

    $("label").textContent = asking ? "Wirklich löschen?" : state.label;

    clearInterval(timer);
    timer = null;
    const clock = $("time");
    clock.hidden = !(isRecording(state) && !asking);
    if (!clock.hidden) {
      clock.textContent = clockText(state.startedAt);
      if (!state.paused && !document.hidden) {
        const from = state.startedAt;
        timer = setInterval(() => { clock.textContent = clockText(from); }, 250);
      }
    }

    $("allow").hidden = !(state.allow && !asking);
    const action = typeof state.action === "string" ? state.action : "";
    $("original").hidden = !(action !== "" && !asking);
    $("original").textContent = action;

    const formulate = $("formulate");
    formulate.hidden = !(state.formulate !== null && state.formulate !== undefined && !asking);
    formulate.setAttribute("aria-pressed", state.formulate === true ? "true" : "false");
    formulate.textContent = state.formulate === true ? "\u2713 Ausformulieren" : "Ausformulieren";

    $("controls").hidden = !(state.controls && !asking);
    const pause = $("pause");
    const pauseLabel = state.paused ? "Fortsetzen" : "Pausieren";
    pause.title = pauseLabel;
    pause.setAttribute("aria-label", pauseLabel);
    $("pauseIcon").toggleAttribute("hidden", !!state.paused);
    $("resumeIcon").toggleAttribute("hidden", !state.paused);

    $("confirm").hidden = !asking;
    $("offer").hidden = !(state.offer && !asking);
    reportButtons();
  }

  function openQuestion() {
    if (!isRecording(state)) return;
    clearTimeout(confirming);
    confirmingId = state.id;
    confirming = setTimeout(closeQuestion, CONFIRM_MS);
    draw();
  }

  function closeQuestion() {
    if (confirming === null) return;
    clearTimeout(confirming);
    confirming = null;
    draw();
  }

  const control = (action, id) =>
    invoke("bar_control", id === undefined ? { action } : { action, id }).catch(() => {});

  $("allow").addEventListener("click", () => control("allow"));
  $("formulate").addEventListener("click", () => invoke("toggle_formulate", {}).catch(() => {}));
  $("original").addEventListener("click", () => invoke("use_original", {}).catch(() => {}));
  $("pause").addEventListener("click", () => control(state && state.paused ? "resume" : "pause"));
  $("finish").addEventListener("click", () => control("finish"));
  $("discard").addEventListener("click", openQuestion);
  $("no").addEventListener("click", closeQuestion);
  $("yes").addEventListener("click", () => {
    clearTimeout(confirming);
    confirming = null;
    control("discard", confirmingId);
  });
  $("offerStart").addEventListener("click", () => control("offer-start"));
  $("offerNotice").addEventListener("click", () => control("offer-notice"));
  $("offerNo").addEventListener("click", () => control("offer-no"));

  listen("overlay", (event) => {
    state = event.payload;
    if (confirming !== null && (!isRecording(state) || state.id !== confirmingId)) {
      clearTimeout(confirming);
      confirming = null;
    }
    draw();
  });
  listen("overlay-confirm", openQuestion);

  // A hidden bar does nothing: the clock stops and the dot stands still until it shows again.
  function followVisibility() {
    document.documentElement.classList.toggle("page-hidden", document.hidden);
    if (document.hidden) {
      clearInterval(timer);
      timer = null;
    } else {
      draw();
    }
  }
  document.addEventListener("visibilitychange", followVisibility);
  followVisibility();
})();
