// Commands whose work is done on this computer by the application shell and the dictation
// pipeline: microphones, the clipboard, the outbox, the hot key, the bar's buttons, the
// settings, start at login and the own-word helpers.
#include "audio/devices.h"
#include "bar/bar.h"
#include "bridge/args.h"
#include "bridge/commands.h"
#include "bridge/view_records.h"
#include "core/autostart.h"
#include "core/core.h"
#include "core/hotkey.h"
#include "core/outbox_wake.h"
#include "core/save_settings.h"
#include "outbox/outbox.h"
#include "storage/settings.h"
#include "text/dragon_import.h"
#include "text/suggestions.h"

namespace wendrova::bridge::commands {

void list_mics(shell::AppHandle&, const shell::Invoke& call) {
  const audio::MicChoices choices = audio::mic_choices();
  base::Json out = base::Json::object();
  out["list"] = base::Json::array();
  // Each entry goes out as a two-element array, name first and the hands-free mark second, so a
  // reader picks them by position, not by key.
  for (const auto& [name, hands_free] : choices.list)
    out["list"].push_back(base::Json::array({name, hands_free}));
  // The key is there even without an automatic choice; it then holds null.
  out["auto"] = choices.automatic ? base::Json(*choices.automatic) : base::Json(nullptr);
  call.reply.ok(out);
}

void copy_text(shell::AppHandle&, const shell::Invoke& call) {
  auto text = text_arg(call, "text");
  if (!text) return call.reply.fail(text.error());
  // The pages mark the recovery key and the pairing code as secrets.
  auto secret = call.args.is_object() ? call.args.find("secret") : call.args.end();
  // The test against the end comes first, since the iterator may only be read when the key was
  // found. A missing key or a value that isn't a boolean, such as the text "true", counts as not
  // secret.
  bool is_secret = secret != call.args.end() && secret->is_boolean() && secret->get<bool>();
  auto copied = bridge::copy_text(*text, is_secret);
  if (!copied) return call.reply.fail(copied.error());
  call.reply.ok(nullptr);
}

void retry_now(shell::AppHandle& app, const shell::Invoke& call) {
  core::clear_retry_waits(app);
  call.reply.ok(nullptr);
}

void pause_hotkey(shell::AppHandle& app, const shell::Invoke& call) {
  auto pause = bool_arg(call, "pause");
  if (!pause) return call.reply.fail(pause.error());
  core::pause_hotkey(app, *pause);
  call.reply.ok(nullptr);
}

void bar_buttons(shell::AppHandle&, const shell::Invoke& call) {
  auto rects = rects_arg(call, "rects");
  if (!rects) return call.reply.fail(rects.error());
  bar::set_bar_rects(std::move(*rects));
  call.reply.ok(nullptr);
}

void save_settings(shell::AppHandle& app, const shell::Invoke& call) {
  auto settings = settings_arg(call, "settings");
  if (!settings) return call.reply.fail(settings.error());
  const auto dir = app.state<core::Core>().install.data_dir;
  // The result is set only on failure and then carries the text for the page, so this test reads
  // the other way round from the one on the settings argument above.
  if (auto failed = core::save_settings(app, std::move(*settings), dir))
    return call.reply.fail(*failed);
  call.reply.ok(nullptr);
}

void set_autostart(shell::AppHandle&, const shell::Invoke& call) {
  auto on = bool_arg(call, "on");
  if (!on) return call.reply.fail(on.error());
  // The page gets the value core::set_autostart returns, not an echo of its own argument.
  auto now_on = core::set_autostart(*on);
  if (!now_on) return call.reply.fail(now_on.error());
  call.reply.ok(*now_on);
}

void ask_paste_permission(shell::AppHandle& app, const shell::Invoke& call) {
  (void)app.state<core::Core>();
  call.reply.ok(true);
}

void word_suggestions(shell::AppHandle& app, const shell::Invoke& call) {
  auto& core = app.state<core::Core>();
  // The lock is a temporary that ends with this statement. The copy lets word_suggestions work
  // without holding up others that need the state.
  storage::Settings settings = core.state.lock()->settings;
  call.reply.ok(text::word_suggestions(core.install.data_dir, settings));
}

void import_dragon_words(shell::AppHandle& app, const shell::Invoke& call) {
  std::string fixups = app.state<core::Core>().state.lock()->settings.fixups;
  auto imported = text::import_dragon_words(fixups);
  if (!imported) return call.reply.fail(imported.error());
  // The result has two layers: the outer one fails with a text, the inner one may be empty without
  // that being an error. An empty result answers null, a filled one the import as JSON.
  if (!*imported) return call.reply.ok(nullptr);
  call.reply.ok(text::dragon_import_to_json(**imported));
}

}  // namespace wendrova::bridge::commands
