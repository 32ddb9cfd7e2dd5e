// Around the product: the help panel with the support form, the review request on the
// settings panel, the news banner after an update and the footer's links. What the user types
// stays in the fields until it is sent; nothing of it goes into the browser's storage.
"use strict";
(function () {
  const P = window.WendrovaPage;
  const { $, el, invoke, toast, message } = P;
  const R = window.ReviewAsk;

  const REVIEW_KEY = "parlendo.reviewAsk";
  const SUPPORT_ADDRESS = "hilfe@wendrova.de";
  const SEND_FAILED_TEXT =
    "Senden hat nicht geklappt. Bitte später nochmal oder schreib an " + SUPPORT_ADDRESS + ".";
  const CATEGORIES = [
    ["fehler", "Fehler"],
    ["wunsch", "Wunsch"],
    ["rechnung", "Abo und Rechnung"],
    ["business", "Business und Team"],
    ["sonstiges", "Sonstiges"],
  ];

  // At least three characters that are not white space.
  const enough = (text) => text.replace(/\s/g, "").length >= 3;

  // Fills an e-mail field with the signed-in address, unless the user typed in it or it holds
  // one; an answer that comes after the user started typing changes nothing.
  function fillAddress(field, typed) {
    if (typed() || field.value !== "") return;
    invoke("account_state", {})
      .then((view) => {
        if (!typed() && field.value === "" && view && view.email) field.value = view.email;
      })
      .catch(() => {});
  }

  // ---------------------------------------------------------------- help and support

  let category = null;
  let supportSending = false;
  let supportTyped = false;

  $("openHelp").addEventListener("click", () => {
    invoke("open_help", {}).catch((error) => toast(message(error)));
  });

  $("supportChips").replaceChildren(...CATEGORIES.map(([id, label]) =>
    el("button", {
      type: "button", class: "chip toggle", role: "radio", "aria-checked": "false", text: label,
      onclick: () => {
        category = id;
        drawChips();
        drawSupportSend();
      },
    })));

  function drawChips() {
    const chips = $("supportChips").children;
    CATEGORIES.forEach(([id], i) => {
      const on = id === category;
      chips[i].classList.toggle("on", on);
      chips[i].setAttribute("aria-checked", on ? "true" : "false");
    });
  }

  function drawSupportSend() {
    const ready = category !== null && enough($("supportText").value);
    $("supportSend").disabled = !ready || supportSending;
    $("supportWant").hidden = ready || supportSending;
  }

  function resetSupport() {
    category = null;
    drawChips();
    $("supportText").value = "";
    $("supportError").hidden = true;
    $("supportCard").hidden = false;
    $("supportThanks").hidden = true;
    drawSupportSend();
  }

  $("supportText").addEventListener("input", drawSupportSend);
  $("supportEmail").addEventListener("input", () => (supportTyped = true));

  $("supportForm").addEventListener("submit", async (e) => {
    e.preventDefault();
    if ($("supportSend").disabled) return;
    supportSending = true;
    drawSupportSend();
    $("supportError").hidden = true;
    const email = $("supportEmail").value.trim();
    try {
      const ticket = await invoke("send_support", { category, text: $("supportText").value, email });
      $("supportTicket").textContent = "Danke, dein Anliegen " + ticket + " ist angekommen.";
      $("supportMailLine").hidden = email === "";
      $("supportCard").hidden = true;
      $("supportThanks").hidden = false;
    } catch (error) {
      $("supportError").textContent = message(error) || SEND_FAILED_TEXT;
      $("supportError").hidden = false;
    } finally {
      supportSending = false;
      drawSupportSend();
    }
  });

  $("supportDone").addEventListener("click", () => {
    resetSupport();
    P.showTab(P.lastTab());
  });

  P.on("tab", (name) => {
    if (name !== "hilfe") return;
    if (!$("supportThanks").hidden) resetSupport();
    fillAddress($("supportEmail"), () => supportTyped);
  });

  for (const link of document.querySelectorAll("[data-legal]")) {
    link.addEventListener("click", (e) => {
      e.preventDefault();
      invoke("open_legal", { page: link.dataset.legal }).catch((error) => toast(message(error)));
    });
  }

  // ---------------------------------------------------------------- the review request

  let stars = 0;
  let pastStars = false;
  let reviewSending = false;
  let reviewTyped = false;

  function memory() {
    try {
      const value = JSON.parse(P.storageGet(REVIEW_KEY));
      return value && typeof value === "object" ? value : null;
    } catch (_) {
      return null;
    }
  }
  const remember = (value) => P.storageSet(REVIEW_KEY, JSON.stringify(value));

  const starButtons = [1, 2, 3, 4, 5].map((n) =>
    el("button", {
      type: "button", class: "star", role: "radio", "aria-checked": "false",
      "aria-label": n + " von 5 Sternen", text: "★",
      onclick: () => chooseStars(n),
      onmouseenter: () => light(n),
      onmouseleave: () => light(stars),
    }));
  $("stars").replaceChildren(...starButtons);

  function light(upTo) {
    starButtons.forEach((b, i) => b.classList.toggle("lit", i < upTo));
  }

  function showStep(step) {
    $("reviewAsk").hidden = step !== 1;
    $("reviewAnswer").hidden = step !== 2;
    $("reviewDone").hidden = step !== 3;
  }

  P.on("load", (state) => {
    if (pastStars) return;
    const due = R.due(state.review, memory(), state.reviewOffer, Date.now());
    $("reviewCard").hidden = !due;
    if (due) showStep(1);
  });

  $("reviewLater").addEventListener("click", () => {
    remember(R.later(Date.now()));
    $("reviewCard").hidden = true;
  });
  $("reviewNever").addEventListener("click", () => {
    remember({ done: true });
    $("reviewCard").hidden = true;
  });

  const publishing = () => R.happy(stars) && $("reviewConsent").checked;

  function chooseStars(n) {
    remember({ done: true });
    pastStars = true;
    stars = n;
    starButtons.forEach((b, i) => b.setAttribute("aria-checked", i === n - 1 ? "true" : "false"));
    light(n);
    const offer = (P.state() && P.state().reviewOffer) || null;
    const page = !!(offer && offer.url);
    const [thanks, lead] = R.words(n, page);
    $("reviewThanks").textContent = thanks;
    $("reviewLead").textContent = lead;
    const happy = R.happy(n);
    const pub = $("reviewPublic");
    pub.hidden = !page;
    pub.textContent = happy ? "Öffentlich bewerten" : "Lieber öffentlich bewerten";
    pub.classList.toggle("primary", happy);
    $("reviewWrite").hidden = false;
    $("reviewForm").hidden = true;
    $("reviewConsentRow").hidden = !happy;
    $("reviewConsent").checked = false;
    $("reviewPerson").hidden = true;
    $("reviewError").hidden = true;
    showStep(2);
    drawReviewSend();
    if (!happy) openReviewForm();
  }

  function openReviewForm() {
    $("reviewWrite").hidden = true;
    $("reviewForm").hidden = false;
    $("reviewText").focus();
    fillAddress($("reviewEmail"), () => reviewTyped);
  }

  function drawReviewSend() {
    const named = !publishing() || $("reviewName").value.trim() !== "";
    $("reviewSend").disabled = !enough($("reviewText").value) || !named || reviewSending;
  }

  function closeReview() {
    pastStars = false;
    $("reviewCard").hidden = true;
  }

  $("reviewWrite").addEventListener("click", openReviewForm);
  $("reviewClose").addEventListener("click", closeReview);
  $("reviewDoneButton").addEventListener("click", closeReview);
  $("reviewText").addEventListener("input", drawReviewSend);
  $("reviewName").addEventListener("input", drawReviewSend);
  $("reviewEmail").addEventListener("input", () => (reviewTyped = true));
  $("reviewConsent").addEventListener("change", () => {
    $("reviewPerson").hidden = !$("reviewConsent").checked;
    drawReviewSend();
  });

  $("reviewPublic").addEventListener("click", async () => {
    try {
      await invoke("open_review_page", {});
    } catch (error) {
      toast(message(error));
      return;
    }
    $("reviewDoneText").textContent =
      "Die Seite für Bewertungen ist im Browser offen. Danke, dass du dir die Zeit nimmst.";
    showStep(3);
  });

  $("reviewForm").addEventListener("submit", async (e) => {
    e.preventDefault();
    if ($("reviewSend").disabled) return;
    const publish = publishing();
    reviewSending = true;
    drawReviewSend();
    $("reviewError").hidden = true;
    try {
      const ticket = await invoke("send_review", {
        rating: stars,
        text: $("reviewText").value,
        publish,
        name: publish ? $("reviewName").value : "",
        role: publish ? $("reviewRole").value : "",
        city: publish ? $("reviewCity").value : "",
        email: $("reviewEmail").value.trim(),
      });
      $("reviewDoneText").textContent = "Deine Nachricht " + ticket + " ist angekommen." + (publish
        ? " Zurücknehmen geht jederzeit mit einer Mail an " + SUPPORT_ADDRESS + "."
        : " Wir lesen sie, veröffentlichen sie aber nicht.");
      showStep(3);
    } catch (error) {
      $("reviewError").textContent = message(error) || SEND_FAILED_TEXT;
      $("reviewError").hidden = false;
    } finally {
      reviewSending = false;
      drawReviewSend();
    }
  });

  // ---------------------------------------------------------------- news and updates

  // Asked once per page life, when somebody first looks at the window.
  let newsAsked = false;
  async function askNews() {
    if (newsAsked) return;
    newsAsked = true;
    let news;
    try {
      news = await invoke("whats_new", {});
    } catch (_) {
      return;
    }
    if (!news) return;
    $("newsVersion").textContent = "Neu in Version " + news.version;
    $("newsTitle").textContent = news.title || "";
    $("news").hidden = false;
  }

  const openNews = () => invoke("open_neuigkeiten", {}).catch((error) => toast(message(error)));
  $("newsView").addEventListener("click", () => {
    $("news").hidden = true;
    openNews();
  });
  $("newsClose").addEventListener("click", () => ($("news").hidden = true));
  $("whatsNew").addEventListener("click", openNews);
  $("checkUpdates").addEventListener("click", () => {
    invoke("check_updates", {}).catch((error) => toast(message(error)));
  });

  window.addEventListener("focus", askNews);
  document.addEventListener("DOMContentLoaded", () => {
    if (document.hasFocus()) askNews();
  });

  drawSupportSend();
})();
