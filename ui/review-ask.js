// When the main window asks for a review, and what it says after the stars. Kept apart from
// app.js so that the rules stay plain functions of their inputs.
"use strict";
(function () {
  const HOUR = 3600000;
  const DAY = 24 * HOUR;
  const MIN_DICTATIONS = 20;
  const MIN_DAYS = 7;
  const QUIET_HOURS = 48;
  const LATER_DAYS = 14;

  function due(counts, asked, offer, now) {
    if (!offer || !counts) return false;
    const memory = asked || {};
    if (memory.done) return false;
    if (typeof memory.laterUntil === "number" && now < memory.laterUntil) return false;
    if (counts.ok < MIN_DICTATIONS || !counts.firstOkAt) return false;
    if (now - counts.firstOkAt < MIN_DAYS * DAY) return false;
    if (counts.lastOk === false) return false;
    if (counts.lastErrorAt && now - counts.lastErrorAt < QUIET_HOURS * HOUR) return false;
    return true;
  }

  const later = (now) => ({ done: false, laterUntil: now + LATER_DAYS * DAY });
  const happy = (stars) => stars >= 4;

  function words(stars, page) {
    if (!happy(stars)) {
      return ["Danke, dass du ehrlich bist.", "Was sollen wir besser machen? Wir lesen jede Nachricht."];
    }
    return [
      "Danke, das freut uns!",
      page
        ? "Magst du es weitersagen? Eine öffentliche Bewertung hilft anderen, Wendrova zu finden. Oder schreib uns ein paar Sätze für unsere Website."
        : "Magst du uns ein paar Sätze schreiben? Mit deiner Erlaubnis zeigen wir sie auf unserer Website.",
    ];
  }

  window.ReviewAsk = Object.freeze({
    MIN_DICTATIONS, MIN_DAYS, QUIET_HOURS, LATER_DAYS, due, later, happy, words,
  });
})();
