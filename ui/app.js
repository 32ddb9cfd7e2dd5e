// The main window: tabs, the view state from the core and the settings and history panels.
// The meetings, account and help panels live in their own scripts and reach this one through
// window.WendrovaPage. Every text that comes from the core is put in as text, never as markup.
"use strict";
(function () {
  const { invoke, listen } = window.wendrova;

  const WL = document.documentElement.hasAttribute("data-brand");
  const FIRST_STEPS_KEY = "parlendo.firstStepsDone";
  const SNIPPET_LIMIT = 100;
  const DOMAINS = [
    ["finanzen", "Finanzen & Trading"],
    ["recht", "Recht"],
    ["steuer", "Steuern & Buchhaltung"],
    ["medizin", "Medizin & Pflege"],
    ["it", "IT & Software"],
    ["immobilien", "Immobilien"],
    ["handwerk", "Handwerk & Bau"],
    ["marketing", "Marketing & Vertrieb"],
  ];
  const LANGUAGES = ["de", "de-CH", "en"];
  const TONES = ["auto", "casual", "formal"];
  const ARCHIVE_DAYS = [0, 7, 30, 90];
  const MIC_AUTO_HINT =
    "Automatisch: Mit Bluetooth-Kopfhörern hört Wendrova über das Mikrofon deines Computers zu. So klingt deine Musik nicht plötzlich blechern.";
  const MIC_BLUETOOTH_HINT =
    "Bluetooth-Mikrofon: Solange es aufnimmt, klingt Musik in diesen Kopfhörern blechern. „Automatisch“ vermeidet das.";

  // ---------------------------------------------------------------- small helpers

  const placeholders = new Map();
  function $(id) {
    const found = document.getElementById(id);
    if (found) return found;
    if (!WL) throw new Error("missing element #" + id);
    if (!placeholders.has(id)) placeholders.set(id, document.createElement("div"));
    return placeholders.get(id);
  }

  // An element with properties and children; strings become text nodes.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = value;
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else if (key.startsWith("aria-") || key === "role" || key === "title") node.setAttribute(key, value);
      else node[key] = value;
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(typeof child === "string" ? document.createTextNode(child) : child);
    }
    return node;
  }

  const message = (error) => String(error && error.message !== undefined ? error.message : error);

  function storageGet(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (_) {
      return null;
    }
  }
  function storageSet(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (_) {
      // a storage that cannot be written counts as nothing stored
    }
  }

  const two = (n) => String(n).padStart(2, "0");
  function when(ms) {
    const d = new Date(ms);
    const now = new Date();
    const time = two(d.getHours()) + ":" + two(d.getMinutes());
    const today =
      d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
    if (today) return "heute, " + time;
    return d.getDate() + "." + (d.getMonth() + 1) + "." + d.getFullYear() + ", " + time;
  }
  function duration(seconds) {
    const minutes = Math.round(seconds / 60);
    return minutes < 1 ? "unter 1 Min." : minutes + " Min.";
  }

  // ---------------------------------------------------------------- toast and question

  let toastTimer = null;
  function toast(text) {
    const t = $("toast");
    t.textContent = text;
    t.classList.add("show");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => t.classList.remove("show"), Math.max(1800, 60 * [...text].length));
  }

  function ask(text, yes) {
    const dialog = $("ask");
    const yesButton = $("askYes");
    const noButton = $("askNo");
    $("askText").textContent = text;
    yesButton.textContent = yes || "Löschen";
    return new Promise((resolve) => {
      const answer = (value) => {
        yesButton.removeEventListener("click", onYes);
        noButton.removeEventListener("click", onNo);
        dialog.removeEventListener("cancel", onCancel);
        dialog.close();
        resolve(value);
      };
      const onYes = () => answer(true);
      const onNo = () => answer(false);
      const onCancel = (event) => {
        event.preventDefault();
        answer(false);
      };
      yesButton.addEventListener("click", onYes);
      noButton.addEventListener("click", onNo);
      dialog.addEventListener("cancel", onCancel);
      dialog.showModal();
      noButton.focus();
    });
  }

  // ---------------------------------------------------------------- view state and tabs

  let state = null;
  let lastTab = "einstellungen";
  let askedForHotkey = false;

  function showTab(name) {
    for (const tab of document.querySelectorAll("[role=tab]")) {
      tab.setAttribute("aria-selected", tab.dataset.tab === name ? "true" : "false");
    }
    for (const panel of document.querySelectorAll("[role=tabpanel]")) {
      panel.hidden = panel.id !== "panel-" + name;
    }
    if (name !== "hilfe") lastTab = name;
    for (const hook of hooks.tab) hook(name);
  }

  // Resolves once the state is drawn, with the parts that ask for more (microphones, word
  // suggestions) filled in. Until a first state has come, a refused read is asked again, less and
  // less often: nothing else would ask, and the window would stay without the user's settings.
  async function load() {
    let next;
    for (let wait = 200; ; wait = Math.min(wait * 2, 3000)) {
      try {
        next = await invoke("get_state", {});
        break;
      } catch (_) {
        if (state !== null) return;
        await new Promise((done) => setTimeout(done, wait));
      }
    }
    state = next;
    if (savesRunning === 0) lastSent = null;
    renderHotkey();
    $("howto").textContent = state.hotkeyProblem
      ? "Wähl unten ein neues Tastenkürzel."
      : state.hotkeyLabel + " drücken, sprechen, fertig.";
    for (const node of document.querySelectorAll("[data-hotkey-label]")) node.textContent = state.hotkeyLabel;
    renderDictation();
    const mics = renderMics();
    $("autostart").checked = !!state.autostart;
    $("historySwitch").checked = !!state.settings.history;
    renderWords();
    renderDomains();
    renderSnippets();
    renderArchiveDays();
    renderSwiss();
    renderPending();
    $("version").textContent = "Version " + state.version;
    renderHistory();
    renderFirstRun();
    for (const hook of hooks.load) hook(state);
    const suggestions = renderSuggestions();
    if (state.hotkeyProblem && !askedForHotkey) {
      askedForHotkey = true;
      startCapture();
    }
    await Promise.all([mics, suggestions]);
  }

  // ---------------------------------------------------------------- saving settings

  // Each record is built from the last one sent, so a second change made while the first save
  // is under way keeps the first.
  let lastSent = null;
  let savesRunning = 0;
  const current = () => lastSent || state.settings;
  let saveChain = Promise.resolve();

  function save(part) {
    const next = Object.assign({}, lastSent || state.settings, part);
    lastSent = next;
    savesRunning += 1;
    const run = saveChain.then(async () => {
      try {
        await invoke("save_settings", { settings: next });
        state.settings = next;
        return true;
      } catch (error) {
        toast(message(error));
        lastSent = null;
        await load();
        return false;
      } finally {
        savesRunning -= 1;
      }
    });
    saveChain = run.catch(() => {});
    return run;
  }

  // ---------------------------------------------------------------- hot key

  let listening = false;

  function renderHotkey() {
    const problem = state.hotkeyProblem;
    $("hotkeyProblem").hidden = !problem;
    $("hotkeyProblem").textContent = problem || "";
    // What the desktop's shortcut service cannot do here (a Wayland session, a missing portal).
    const notice = $("hotkeyNotice");
    notice.hidden = !state.hotkeyNotice;
    notice.replaceChildren(
      ...(state.hotkeyNotice || "").split("\n").filter(Boolean).map((line) => {
        const row = document.createElement("span");
        row.className = "hint";
        row.textContent = line;
        return row;
      }),
    );
    if (!listening) $("hotkeyBtn").textContent = problem ? "Kürzel wählen" : state.hotkeyLabel;
  }

  function startCapture() {
    if (listening) return;
    listening = true;
    invoke("pause_hotkey", { pause: true }).catch(() => {});
    const button = $("hotkeyBtn");
    button.classList.add("listening");
    button.textContent = "Jetzt drücken …";
    button.focus();
  }

  function stopCapture() {
    if (!listening) return;
    listening = false;
    const button = $("hotkeyBtn");
    button.classList.remove("listening");
    if (state) button.textContent = state.hotkeyProblem ? "Kürzel wählen" : state.hotkeyLabel;
    invoke("pause_hotkey", { pause: false }).catch(() => {});
  }

  const MODIFIER_CODES = ["Shift", "Control", "Alt", "Meta", "OS"];

  async function onCaptureKey(event) {
    if (!listening) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.code === "Escape") {
      stopCapture();
      return;
    }
    if (MODIFIER_CODES.some((m) => event.code.startsWith(m))) return;
    const mods = [];
    if (event.ctrlKey) mods.push("Control");
    if (event.altKey) mods.push("Alt");
    if (event.shiftKey) mods.push("Shift");
    if (event.metaKey) mods.push("Super");
    if (mods.length === 0 && !/^F\d+$/.test(event.code)) {
      $("hotkeyBtn").textContent = "Bitte mit Strg, Alt oder Umschalt";
      return;
    }
    const hotkey = mods.concat(event.code).join("+");
    stopCapture();
    if (await save({ hotkey })) {
      await load();
      toast("Tastenkürzel gespeichert");
    }
  }

  window.addEventListener("keydown", onCaptureKey, true);
  $("hotkeyBtn").addEventListener("click", () => (listening ? stopCapture() : startCapture()));
  $("hotkeyBtn").addEventListener("blur", stopCapture);

  // ---------------------------------------------------------------- the card "Diktieren"

  function renderDictation() {
    const s = state.settings;
    const language = $("language");
    language.value = LANGUAGES.includes(s.language) ? s.language : LANGUAGES[0];
    $("languageRow").hidden = language.options.length < 2;
    $("chHint").hidden = language.value !== "de-CH";
    $("smooth").checked = !!s.smooth;
    $("toneRow").hidden = !s.smooth;
    $("tone").value = TONES.includes(s.tone) ? s.tone : "auto";
    $("sounds").checked = !!s.sounds;
    $("duckMusic").checked = !!s.duckMusic;
  }

  $("language").addEventListener("change", (e) => {
    $("chHint").hidden = e.target.value !== "de-CH";
    save({ language: e.target.value });
  });
  $("smooth").addEventListener("change", (e) => {
    $("toneRow").hidden = !e.target.checked;
    save({ smooth: e.target.checked });
  });
  $("tone").addEventListener("change", (e) => save({ tone: e.target.value }));
  $("sounds").addEventListener("change", (e) => save({ sounds: e.target.checked }));
  $("duckMusic").addEventListener("change", (e) => save({ duckMusic: e.target.checked }));

  // ---------------------------------------------------------------- Swiss processing

  function swissProcessing() {
    const w = state.swiss || {};
    return !!w.only || (!!w.region && !!w.available && !!state.settings.swiss);
  }

  function renderSwiss() {
    const w = state.swiss || {};
    $("swissRow").hidden = !w.shown;
    $("swiss").checked = !!state.settings.swiss;
    $("swissHint").hidden = !($("swiss").checked && w.available);
    const swiss = swissProcessing();
    $("serverCh").hidden = !swiss;
    $("serverDe").hidden = swiss;
  }

  $("swiss").addEventListener("change", async (e) => {
    await save({ swiss: e.target.checked });
    renderSwiss();
  });

  // ---------------------------------------------------------------- microphone

  let micToken = 0;
  async function renderMics() {
    const token = ++micToken;
    let mics;
    try {
      mics = await invoke("list_mics", {});
    } catch (_) {
      return;
    }
    if (token !== micToken || !state) return;
    const devices = (mics.list || []).map((d) =>
      Array.isArray(d) ? { name: d[0], bluetooth: !!d[1] } : { name: d.name, bluetooth: !!d.bluetooth });
    const stored = current().mic || "";
    const select = $("mic");
    const options = [el("option", { value: "", text: mics.auto ? "Automatisch (" + mics.auto + ")" : "Automatisch" })];
    for (const d of devices) {
      options.push(el("option", { value: d.name, text: d.bluetooth ? d.name + " (Bluetooth)" : d.name }));
    }
    if (stored && !devices.some((d) => d.name === stored)) {
      options.push(el("option", { value: stored, text: stored + " (nicht verbunden)" }));
    }
    select.replaceChildren(...options);
    select.value = stored;
    const chosen = devices.find((d) => d.name === stored);
    $("micHint").textContent = chosen && chosen.bluetooth ? MIC_BLUETOOTH_HINT : MIC_AUTO_HINT;
  }

  $("mic").addEventListener("change", async (e) => {
    if (await save({ mic: e.target.value })) renderMics();
  });

  // ---------------------------------------------------------------- own words

  function parseFixups(text) {
    const entries = [];
    for (const line of (text || "").split("\n")) {
      const at = line.indexOf("=>");
      if (at < 0) {
        const word = line.trim();
        if (word) entries.push({ kind: "word", word });
        continue;
      }
      const wrong = line.slice(0, at).trim();
      if (!wrong) entries.push({ kind: "raw", line });
      else entries.push({ kind: "fix", wrong, right: line.slice(at + 2).trim() });
    }
    return entries;
  }

  function writeFixups(entries) {
    return entries
      .map((e) => (e.kind === "raw" ? e.line : e.kind === "fix" ? e.wrong + " => " + e.right : e.word))
      .join("\n");
  }

  const rightForm = (e) => (e.kind === "fix" ? e.right : e.word);

  function renderWords() {
    const entries = parseFixups(current().fixups);
    const chips = [];
    entries.forEach((entry, index) => {
      if (entry.kind === "raw") return;
      const label = entry.kind === "fix" ? entry.wrong + " → " + (entry.right || "(weg)") : entry.word;
      const text =
        entry.kind === "fix"
          ? [entry.wrong, el("span", { class: "muted", text: " →" }), " ", entry.right || "(weg)"]
          : [entry.word];
      chips.push(
        el("span", { class: "chip" }, ...text,
          el("button", {
            type: "button", class: "chip-x", text: "×", title: "Entfernen", "aria-label": label + " entfernen",
            onclick: () => removeWord(index),
          })));
    });
    $("words").replaceChildren(...chips);
    $("words").hidden = chips.length === 0;
    $("wordsEmpty").hidden = chips.length > 0;
  }

  async function saveWords(entries) {
    if (!(await save({ fixups: writeFixups(entries) }))) return false;
    renderWords();
    renderSuggestions();
    return true;
  }

  function removeWord(index) {
    const entries = parseFixups(current().fixups);
    entries.splice(index, 1);
    saveWords(entries);
  }

  // Adds a word (with the misspelling it replaces, if any); false when nothing was saved.
  async function addWord(word, misspelling) {
    word = word.trim();
    misspelling = (misspelling || "").trim();
    if (!word) return false;
    const entries = parseFixups(current().fixups);
    const low = word.toLowerCase();
    const known = entries.some(
      (e) => e.kind !== "raw" && rightForm(e).toLowerCase() === low &&
        (!misspelling || (e.kind === "fix" && e.wrong.toLowerCase() === misspelling.toLowerCase())));
    if (known) {
      toast("Steht schon drin");
      return false;
    }
    entries.push(misspelling ? { kind: "fix", wrong: misspelling, right: word } : { kind: "word", word });
    return saveWords(entries);
  }

  async function onAddWord() {
    const field = $("newWord");
    const word = field.value.trim();
    if (!word) {
      field.focus();
      toast("Erst ein Wort eintippen");
      return;
    }
    const misspelling = $("misspellRow").hidden ? "" : $("misspell").value;
    if (await addWord(word, misspelling)) {
      toast("„" + word + "“ gemerkt");
      field.value = "";
      $("misspell").value = "";
      field.focus();
    }
  }

  $("addWord").addEventListener("click", onAddWord);
  for (const id of ["newWord", "misspell"]) {
    $(id).addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        onAddWord();
      }
    });
  }

  $("misspellToggle").addEventListener("click", () => {
    const row = $("misspellRow");
    const opening = row.hidden;
    row.hidden = !opening;
    $("misspellToggle").textContent = opening ? "Doch nicht" : "Schreibt Wendrova ein Wort immer wieder falsch?";
    if (opening) {
      $("misspell").focus();
    } else {
      $("misspell").value = "";
      $("newWord").focus();
    }
  });

  const counted = (n, one, many) => n + " " + (n === 1 ? one : many);

  $("dragonLink").addEventListener("click", async () => {
    $("dragonHint").hidden = false;
    let result;
    try {
      result = await invoke("import_dragon_words", {});
    } catch (error) {
      toast(message(error));
      return;
    }
    if (result === null || result === undefined) return;
    const words = result.words || [];
    if (words.length > 0) {
      const entries = parseFixups(current().fixups);
      for (const word of words) entries.push({ kind: "word", word });
      if (!(await saveWords(entries))) return;
    }
    const parts = [words.length > 0 ? counted(words.length, "Wort", "Wörter") + " aus Dragon übernommen." : "Nichts Neues in der Liste."];
    if (result.known > 0) parts.push(counted(result.known, "Wort schreibt", "Wörter schreibt") + " Wendrova ohnehin richtig.");
    if (result.already > 0) parts.push(counted(result.already, "Wort hattest", "Wörter hattest") + " du schon.");
    if (result.left_out > 0) {
      parts.push(counted(result.left_out, "Wort hatte", "Wörter hatten") + " keinen Platz mehr: Wendrova nimmt bis zu 100 eigene Wörter mit.");
    }
    $("dragonResult").textContent = parts.join(" ");
    $("dragonResult").hidden = false;
    toast(words.length > 0 ? words.length + " aus Dragon übernommen" : "Nichts Neues in der Liste");
  });

  let suggestToken = 0;
  async function renderSuggestions() {
    const token = ++suggestToken;
    const on = !!state.settings.history;
    $("suggestOff").hidden = on;
    let words = [];
    if (on) {
      try {
        words = (await invoke("word_suggestions", {})) || [];
      } catch (_) {
        words = [];
      }
    }
    if (token !== suggestToken) return;
    const chips = words.map((word) =>
      el("span", { class: "chip suggestion" },
        el("button", {
          type: "button", class: "chip-add", text: "+ " + word, title: "„" + word + "“ übernehmen",
          onclick: async () => {
            if (await addWord(word, "")) toast("„" + word + "“ gemerkt");
          },
        }),
        el("button", {
          type: "button", class: "chip-x", text: "×", title: "Nicht mehr vorschlagen",
          "aria-label": word + " nicht mehr vorschlagen",
          onclick: async () => {
            const ignored = (current().ignoredWords || []).concat(word);
            if (await save({ ignoredWords: ignored })) renderSuggestions();
          },
        })));
    $("suggestions").replaceChildren(...chips);
    $("suggestBox").hidden = chips.length === 0;
  }

  // ---------------------------------------------------------------- subject areas

  function renderDomains() {
    const chosen = new Set(current().domains || []);
    const chips = DOMAINS.map(([id, label]) => {
      const on = chosen.has(id);
      return el("button", {
        type: "button", class: on ? "chip toggle on" : "chip toggle", "aria-pressed": on ? "true" : "false",
        text: (on ? "✓ " : "+ ") + label,
        onclick: async () => {
          const now = new Set(current().domains || []);
          if (now.has(id)) now.delete(id);
          else now.add(id);
          await save({ domains: DOMAINS.map(([d]) => d).filter((d) => now.has(d)) });
          renderDomains();
        },
      });
    });
    $("domains").replaceChildren(...chips);
  }

  // ---------------------------------------------------------------- snippets

  let editing = null;

  const cueKey = (text) => text.toLowerCase().replace(/[^\p{L}\p{N}]/gu, "").replace(/ß/g, "ss");
  const firstLine = (text) => {
    const lines = text.split("\n");
    return lines.length > 1 ? lines[0] + " …" : lines[0];
  };

  function snippetRow(snippet, index) {
    const row = el("li", { class: "snippet" },
      el("div", { class: "snippet-text" },
        el("b", { text: snippet.cue }),
        el("span", { class: "muted one-line", text: firstLine(snippet.text) })));
    if (index !== undefined) {
      row.append(el("div", { class: "snippet-buttons" },
        el("button", { type: "button", class: "quiet", text: "Ändern", onclick: () => openSnippetForm(index) }),
        el("button", {
          type: "button", class: "quiet", text: "Löschen", "aria-label": snippet.cue + " löschen",
          onclick: () => deleteSnippet(index),
        })));
    }
    return row;
  }

  function renderSnippets() {
    const own = current().snippets || [];
    $("snippets").replaceChildren(...own.map((s, i) => snippetRow(s, i)));
    $("snippets").hidden = own.length === 0;
    $("snippetsEmpty").hidden = own.length > 0;
    const team = state.teamSnippets || [];
    $("teamSnippets").replaceChildren(...team.map((s) => snippetRow(s)));
    $("teamBox").hidden = team.length === 0;
  }

  function openSnippetForm(index) {
    const own = current().snippets || [];
    editing = index;
    const snippet = own[index] || { cue: "", text: "" };
    $("snippetCue").value = snippet.cue;
    $("snippetText").value = snippet.text;
    $("snippetForm").hidden = false;
    $("addSnippet").hidden = true;
    $("snippetCue").focus();
  }

  function closeSnippetForm() {
    editing = null;
    $("snippetForm").hidden = true;
    $("addSnippet").hidden = false;
  }

  async function deleteSnippet(index) {
    const own = (current().snippets || []).slice();
    const [gone] = own.splice(index, 1);
    if (await save({ snippets: own })) {
      closeSnippetForm();
      renderSnippets();
      toast("„" + gone.cue + "“ gelöscht");
    }
  }

  $("addSnippet").addEventListener("click", () => {
    const own = current().snippets || [];
    if (own.length >= SNIPPET_LIMIT) {
      toast("Mehr als " + SNIPPET_LIMIT + " Bausteine gehen nicht");
      return;
    }
    openSnippetForm(own.length);
  });
  $("snippetCancel").addEventListener("click", closeSnippetForm);
  $("snippetCue").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      $("snippetText").focus();
    }
  });
  $("snippetForm").addEventListener("submit", async (e) => {
    e.preventDefault();
    const cue = $("snippetCue").value.replace(/\s+/g, " ").trim();
    const text = $("snippetText").value.replace(/\r\n?/g, "\n").trim();
    if (!cueKey(cue)) {
      $("snippetCue").focus();
      toast("Erst ein Stichwort eintippen");
      return;
    }
    if (!text) {
      $("snippetText").focus();
      toast("Erst den Text eintippen");
      return;
    }
    const own = (current().snippets || []).slice();
    if (own.some((s, i) => i !== editing && cueKey(s.cue) === cueKey(cue))) {
      toast("Dieses Stichwort gibt es schon");
      return;
    }
    own[editing] = { cue, text };
    if (await save({ snippets: own })) {
      closeSnippetForm();
      renderSnippets();
      toast("„" + cue + "“ gemerkt");
    }
  });

  // ---------------------------------------------------------------- this computer

  function renderArchiveDays() {
    const days = state.settings.archiveDays;
    const select = $("archiveDays");
    if (ARCHIVE_DAYS.includes(days)) select.value = String(days);
    else select.selectedIndex = -1;
  }
  $("archiveDays").addEventListener("change", (e) => save({ archiveDays: Number(e.target.value) }));

  $("autostart").addEventListener("change", async (e) => {
    const wanted = e.target.checked;
    try {
      e.target.checked = !!(await invoke("set_autostart", { on: wanted }));
    } catch (error) {
      toast(message(error));
      e.target.checked = !wanted;
    }
  });

  $("openArchive").addEventListener("click", (e) => {
    e.preventDefault();
    invoke("open_archive", {}).catch((error) => toast(message(error)));
  });

  // ---------------------------------------------------------------- first run

  function renderFirstRun() {
    const done = storageGet(FIRST_STEPS_KEY) === "1";
    $("firstRun").hidden = done || (state.history || []).length > 0;
  }
  $("firstRunDone").addEventListener("click", () => {
    storageSet(FIRST_STEPS_KEY, "1");
    $("firstRun").hidden = true;
  });

  // ---------------------------------------------------------------- history panel

  function renderPending() {
    const pending = state.pending || [];
    const waiting = pending.filter((p) => !p.failed);
    const refused = pending.filter((p) => p.failed);
    $("pendingBanner").hidden = waiting.length === 0;
    if (waiting.length > 0) {
      const lead = waiting.length === 1 ? "Ein Diktat wartet" : waiting.length + " Diktate warten";
      $("pendingText").textContent =
        lead + " auf den Server. Die Aufnahme ist gespeichert. " + (waiting[0].error || "");
    }
    $("refusedCard").hidden = refused.length === 0;
    $("refused").replaceChildren(...refused.map((p) =>
      el("li", { class: "refused" },
        el("div", { class: "entry-head" },
          el("span", { class: "muted small", text: when(p.createdAt) + " · " + duration(p.seconds) }),
          el("span", { class: "entry-buttons" },
            p.unreadable
              ? el("button", { type: "button", text: "Löschen", onclick: () => deleteRecording(p.id) })
              : el("button", { type: "button", text: "Nochmal versuchen", onclick: () => retryRecording(p.id) }),
            el("button", { type: "button", text: "Datei behalten", onclick: () => keepAudio(p.id) }))),
        el("p", { class: "entry-error", text: p.error || "" }))));
  }

  async function deleteRecording(id) {
    if (!(await ask("Diese Aufnahme löschen?", "Löschen"))) return;
    try {
      await invoke("delete_recording", { id });
      load();
    } catch (error) {
      toast(message(error));
    }
  }

  async function retryRecording(id) {
    try {
      await invoke("retry_recording", { id });
      toast("Wird versucht …");
      load();
    } catch (error) {
      toast(message(error));
    }
  }

  async function keepAudio(id) {
    try {
      const name = await invoke("keep_audio", { id });
      toast("Gesichert: " + name);
    } catch (error) {
      toast(message(error));
    }
  }

  $("retryNow").addEventListener("click", async () => {
    try {
      await invoke("retry_now", {});
      toast("Wird versucht …");
    } catch (error) {
      toast(message(error));
    }
  });

  $("historySwitch").addEventListener("change", async (e) => {
    await save({ history: e.target.checked });
    load();
  });

  async function copy(text, done) {
    try {
      await invoke("copy_text", { text });
      toast(done);
    } catch (error) {
      toast(message(error));
    }
  }

  function renderHistory() {
    const entries = state.history || [];
    const empty = $("historyEmpty");
    empty.hidden = entries.length > 0;
    empty.textContent = state.settings.history
      ? "Noch nichts diktiert. Was du diktierst, steht danach hier, damit nichts verloren geht."
      : "Der Verlauf ist aus. Neue Diktate erscheinen hier nicht.";
    $("historyActions").hidden = entries.length === 0;
    $("historyList").replaceChildren(...entries.map((entry) => {
      const hasOriginal = typeof entry.original === "string";
      return el("li", { class: "entry" },
        el("div", { class: "entry-head" },
          el("span", { class: "muted small", text: when(entry.at) }),
          el("span", { class: "entry-buttons" },
            el("button", { type: "button", class: "quiet", text: "Kopieren", onclick: () => copy(entry.text, "Kopiert") }),
            hasOriginal
              ? el("button", {
                type: "button", class: "quiet", text: "Original kopieren",
                onclick: () => copy(entry.original, "Original kopiert"),
              })
              : null)),
        el("p", { class: "entry-text selectable", text: entry.text }),
        hasOriginal ? el("p", { class: "entry-original muted selectable", text: "Gesagt: " + entry.original }) : null);
    }));
  }

  $("clearHistory").addEventListener("click", async () => {
    if (!(await ask("Den ganzen Verlauf auf diesem Computer löschen?", "Löschen"))) return;
    try {
      await invoke("clear_history", {});
      await load();
      toast("Verlauf gelöscht");
    } catch (error) {
      toast(message(error));
    }
  });

  // ---------------------------------------------------------------- what the panel scripts share

  // load: after each view state drawn; tab: after each switch of panels, with its name.
  const hooks = { load: [], tab: [] };
  window.WendrovaPage = Object.freeze({
    WL, $, el, message, storageGet, storageSet, when, duration, two, toast, ask, copy, load, showTab,
    save, invoke, listen,
    state: () => state,
    lastTab: () => lastTab,
    on: (name, hook) => hooks[name].push(hook),
  });

  // ---------------------------------------------------------------- start

  // The panel scripts come after this one; the page starts once they have all registered.
  document.addEventListener("DOMContentLoaded", () => {
    for (const tab of document.querySelectorAll("[role=tab]")) {
      tab.addEventListener("click", () => showTab(tab.dataset.tab));
    }
    listen("changed", () => load());
    listen("tab", (event) => showTab(event.payload));
    // The window shows once its first state is drawn. A focus that comes while that state is
    // read (a window shown at its start takes the focus as it maps) finds nothing newer.
    let firstDrawn = false;
    const first = load().finally(() => {
      firstDrawn = true;
    });
    if (window.wendrova.drawnAfter) window.wendrova.drawnAfter(first);
    window.addEventListener("focus", () => {
      if (firstDrawn) load();
    });
  });
})();
