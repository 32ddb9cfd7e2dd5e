/*
 * Sorts the application in front into a category key, takes a tone from it and reads the text
 * selected there. detect_app_context drives the work on the context thread: it asks for the front
 * window, lets classify_app look up the program name or, for browsers, the parts of the window
 * title, and stores the key in the shared core state under its lock. The copy of the selection
 * comes last, because it waits on the clipboard. The lookups are plain functions over constant
 * tables, and the keys they return are views of static text that outlive their arguments.
 */
#include "dictation/context.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include "bar/bar.h"
#include "base/utf8.h"
#include "core/core.h"
#include "dictation/paste.h"
#include "dictation/recording_bar.h"
#include "platform/platform.h"
#include "platform/terminals.h"
#include "shell/app.h"

namespace wendrova::dictation {
namespace {

using std::chrono::milliseconds;

// Fallback when no table row matches. Its row in kLabels has an empty label, so category_label
// reports none for it.
constexpr std::string_view kOther = "other";

// The meaning of the fields depends on the table: in kLabels the name is a category key and the
// category holds the label for the bar; in the other tables the name is a program or title part
// and the category is the key. Both must point at literals, since the lookups return the views as
// they are.
struct Row {
  std::string_view name;
  std::string_view category;
};

// A new category key used in the tables below needs a row here, or the bar has no label for it.
constexpr Row kLabels[] = {{"mail", "Mail"},      {"chat", "Chat"},         {"note", "Notiz"},
                           {"prompt", "KI-Chat"}, {"document", "Dokument"}, {"social", "Beitrag"},
                           {"other", ""}};

// Names must be written in lower case, because key_of lowers the program name before the
// comparison. The match is on the whole name, which is why "com.microsoft.teams2" has a row beside
// "com.microsoft.teams".
constexpr Row kApps[] = {
    {"com.apple.mail", "mail"},
    {"com.microsoft.outlook", "mail"},
    {"outlook", "mail"},
    {"olk", "mail"},
    {"com.readdle.smartemail-mac", "mail"},
    {"com.readdle.sparkdesktop", "mail"},
    {"it.bloop.airmail2", "mail"},
    {"com.superhuman.electron", "mail"},
    {"org.mozilla.thunderbird", "mail"},
    {"thunderbird", "mail"},
    {"com.mimestream.mimestream", "mail"},
    {"io.canarymail.mac", "mail"},
    {"com.freron.mailmate", "mail"},
    {"com.tinyspeck.slackmacgap", "chat"},
    {"slack", "chat"},
    {"net.whatsapp.whatsapp", "chat"},
    {"desktop.whatsapp", "chat"},
    {"whatsapp", "chat"},
    {"ru.keepcoder.telegram", "chat"},
    {"org.telegram.desktop", "chat"},
    {"telegram", "chat"},
    {"org.whispersystems.signal-desktop", "chat"},
    {"signal", "chat"},
    {"com.apple.mobilesms", "chat"},
    {"com.microsoft.teams", "chat"},
    {"com.microsoft.teams2", "chat"},
    {"ms-teams", "chat"},
    {"teams", "chat"},
    {"com.hnc.discord", "chat"},
    {"discord", "chat"},
    {"ch.threema.threema-desktop", "chat"},
    {"threema", "chat"},
    {"com.apple.notes", "note"},
    {"notion.id", "note"},
    {"notion", "note"},
    {"md.obsidian", "note"},
    {"obsidian", "note"},
    {"net.shinyfrog.bear", "note"},
    {"com.evernote.evernote", "note"},
    {"evernote", "note"},
    {"com.microsoft.onenote.mac", "note"},
    {"onenote", "note"},
    {"com.logseq.logseq", "note"},
    {"logseq", "note"},
    {"com.agiletortoise.drafts-osx", "note"},
    {"com.openai.chat", "prompt"},
    {"chatgpt", "prompt"},
    {"com.anthropic.claudefordesktop", "prompt"},
    {"claude", "prompt"},
    {"ai.perplexity.mac", "prompt"},
    {"perplexity", "prompt"},
    {"com.apple.iwork.pages", "document"},
    {"com.microsoft.word", "document"},
    {"winword", "document"},
    {"com.apple.textedit", "document"},
    {"org.libreoffice.script", "document"},
    {"com.ulyssesapp.mac", "document"},
    {"pro.writer.mac", "document"},
};
// Adding or dropping a row stops the build until this count is changed with it.
static_assert(std::size(kApps) == 58);

// Unlike the program rows, these also match longer ids that go on with a dot; see is_browser_app.
constexpr std::string_view kBrowsers[] = {"com.apple.safari",
                                          "com.google.chrome",
                                          "company.thebrowser.browser",
                                          "company.thebrowser.dia",
                                          "org.mozilla.firefox",
                                          "com.microsoft.edgemac",
                                          "com.brave.browser",
                                          "com.vivaldi.vivaldi",
                                          "com.operasoftware.opera",
                                          "app.zen-browser.zen",
                                          "com.kagi.kagimacos",
                                          "chrome",
                                          "msedge",
                                          "firefox",
                                          "brave",
                                          "arc",
                                          "opera",
                                          "vivaldi"};
static_assert(std::size(kBrowsers) == 18);

// The same kinds of programs under the names their Linux builds run as (the file of the
// process image). Consulted after the table above, so its rows always win.
constexpr Row kLinuxApps[] = {
    {"thunderbird-bin", "mail"},
    {"evolution", "mail"},
    {"geary", "mail"},
    {"kmail", "mail"},
    {"signal-desktop", "chat"},
    {"telegram-desktop", "chat"},
    {"teams-for-linux", "chat"},
    {"whatsapp-for-linux", "chat"},
    {"soffice.bin", "document"},
    {"soffice", "document"},
    {"code", "document"},
    {"code-insiders", "document"},
    {"codium", "document"},
    {"gedit", "document"},
    {"gnome-text-editor", "document"},
    {"kate", "document"},
    {"kwrite", "document"},
    {"mousepad", "document"},
    {"pluma", "document"},
    {"xed", "document"},
};

// Matched by the same rule as kBrowsers. A dash does not count as a continuation, so
// "google-chrome-stable" needs a row of its own next to "google-chrome".
constexpr std::string_view kLinuxBrowsers[] = {
    "chromium",    "chromium-browser", "google-chrome",  "google-chrome-stable",  "firefox-esr",
    "firefox-bin", "brave-browser",    "microsoft-edge", "microsoft-edge-stable", "vivaldi-bin",
};

// Tried in order; the first row equal to a part of the title wins.
constexpr Row kWeb[] = {
    {"gmail", "mail"},
    {"outlook", "mail"},
    {"proton mail", "mail"},
    {"icloud mail", "mail"},
    {"gmx", "mail"},
    {"web.de", "mail"},
    {"posteo", "mail"},
    {"mailbox.org", "mail"},
    {"yahoo mail", "mail"},
    {"fastmail", "mail"},
    {"whatsapp", "chat"},
    {"slack", "chat"},
    {"telegram", "chat"},
    {"telegram web", "chat"},
    {"microsoft teams", "chat"},
    {"discord", "chat"},
    {"messenger", "chat"},
    {"google chat", "chat"},
    {"notion", "note"},
    {"google keep", "note"},
    {"evernote", "note"},
    {"onenote", "note"},
    {"chatgpt", "prompt"},
    {"claude", "prompt"},
    {"gemini", "prompt"},
    {"google gemini", "prompt"},
    {"perplexity", "prompt"},
    {"le chat", "prompt"},
    {"mistral ai", "prompt"},
    {"copilot", "prompt"},
    {"microsoft copilot", "prompt"},
    {"deepseek", "prompt"},
    {"grok", "prompt"},
    {"linkedin", "social"},
    {"x", "social"},
    {"bluesky", "social"},
    {"instagram", "social"},
    {"facebook", "social"},
    {"threads", "social"},
    {"xing", "social"},
    {"google docs", "document"},
    {"google dokumente", "document"},
    {"word", "document"},
    {"microsoft word", "document"},
};
static_assert(std::size(kWeb) == 44);

// The spaces belong to the separators, so a dash or slash inside a word does not split it. The
// plain " - " is missing because title_parts turns these into it.
constexpr std::string_view kTitleSeparators[] = {" \u2013 ", " \u2014 ", " | ", " / ",
                                                 " \u2022 ", " \u00b7 ", " :: "};

// Twelve polls of 25 ms give the application up to 300 ms to react to the copy stroke.
constexpr int kCopyPolls = 12;
constexpr milliseconds kCopyPoll{25};
// A further wait between the first change of the clipboard and the reading of its text.
constexpr milliseconds kAfterCopy{20};

std::string key_of(std::string_view program) { return base::to_lower(base::trim(program)); }

// The search goes on behind the inserted text, so a replacement that contains the searched text
// cannot loop. The searched text must not be empty, since an empty one would be found again
// without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// "(3) whatsapp" and "(99+) gmail" lose their unread counter; "(abc) gmail" keeps its text.
std::string_view drop_counter(std::string_view part) {
  if (!part.starts_with('(')) return part;
  const std::size_t close = part.find(") ");
  // No closing bracket followed by a space, or nothing between the brackets ("() gmail" closes at
  // 1): the part stays whole.
  if (close == std::string_view::npos || close < 2) return part;
  for (char c : part.substr(1, close - 1)) {
    if ((c < '0' || c > '9') && c != '+') return part;
  }
  // For "(3) whatsapp" the bracket closes at 2, so the rest starts at 4.
  return base::trim(part.substr(close + 2));
}

// Lowers the title, brings the separators to one form and cuts there. "(3) Inbox | Gmail" becomes
// "(3) inbox - gmail" and gives "inbox" and "gmail". Parts that are empty after trimming are
// dropped, so an empty title gives an empty list.
std::vector<std::string> title_parts(std::string_view title) {
  std::string text = base::to_lower(title);
  for (auto separator : kTitleSeparators) replace_all(text, separator, " - ");
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (true) {
    const std::size_t at = rest.find(" - ");
    // When no separator is left, the position is npos and substr takes the whole remainder; the
    // loop ends after this part.
    std::string_view part = drop_counter(base::trim(rest.substr(0, at)));
    if (!part.empty()) parts.emplace_back(part);
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 3);
  }
  return parts;
}

// A row must equal a whole part, so the short name "x" does not match inside other words. The
// outer loop runs over the table, so its order decides and not the place in the title: "Notion -
// Slack" gives chat, because the slack row comes before notion.
std::string_view classify_title(std::string_view title) {
  const auto parts = title_parts(title);
  for (const auto& row : kWeb) {
    if (std::find(parts.begin(), parts.end(), row.name) != parts.end()) return row.category;
  }
  return kOther;
}

// Publishes the category while the dictation it was found for still records.
void publish_category(shell::AppHandle& app, std::uint64_t serial, std::string_view category) {
  {
    // Check and write share one lock, so the dictation cannot end or change in between. The lock
    // is released before the bar is refreshed.
    auto state = app.state<core::Core>().state.lock();
    // A context thread that is slow may outlast its dictation. The serial then differs or the
    // state has moved on, and its category must not reach the next dictation.
    if (state->serial != serial || state->dictation_state != core::DictationState::kRecording) {
      return;
    }
    state->category = std::string(category);
  }
  refresh_dictation_bar(app);
}

}  // namespace

std::optional<std::string_view> category_label(std::string_view category) {
  for (const auto& row : kLabels) {
    if (row.name == category && !row.category.empty()) return row.category;
  }
  return std::nullopt;
}

// The setting wins if it is exactly one of the two words, so "formal" in a chat stays formal.
// Other values fall through to the category, where kinds such as notes or documents give no tone.
std::optional<std::string> tone_for(std::string_view tone_setting, std::string_view category) {
  if (tone_setting == "casual" || tone_setting == "formal") return std::string(tone_setting);
  if (category == "chat") return std::string("casual");
  if (category == "mail") return std::string("formal");
  return std::nullopt;
}

// "com.google.chrome.canary" matches through "com.google.chrome" and its dot, while "chromebook"
// does not match "chrome". The size test comes first so that the character behind the prefix
// exists when it is read.
bool is_browser_app(std::string_view program) {
  const std::string key = key_of(program);
  auto names = [&](std::string_view browser) {
    return key == browser ||
           (key.size() > browser.size() && key.starts_with(browser) && key[browser.size()] == '.');
  };
  return std::ranges::any_of(kBrowsers, names) || std::ranges::any_of(kLinuxBrowsers, names);
}

bool is_terminal_app(std::string_view program) {
  return platform::find_terminal(program) != nullptr;
}

// Accepts both kinds of slash and keeps the case, which key_of lowers later: "C:\Apps\OUTLOOK.EXE"
// gives "OUTLOOK". A path that ends in a slash gives an empty name, which classify_app sorts under
// kOther.
std::string program_name(std::string_view image_path) {
  const std::size_t slash = image_path.find_last_of("\\/");
  std::string_view name =
      slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
  if (name.ends_with(".exe")) name.remove_suffix(4);
  if (name.ends_with(".EXE")) name.remove_suffix(4);
  return std::string(name);
}

std::string_view classify_app(std::string_view program, std::optional<std::string_view> title) {
  const std::string key = key_of(program);
  if (key.empty()) return kOther;
  for (const auto& row : kApps) {
    if (row.name == key) return row.category;
  }
  for (const auto& row : kLinuxApps) {
    if (row.name == key) return row.category;
  }
  // The title counts for browsers alone, so a text editor showing a file called "Slack" does not
  // become a chat. A browser without a title ends at kOther.
  if (title && !title->empty() && is_browser_app(key)) return classify_title(*title);
  return kOther;
}

// Reads the selection by way of the clipboard: remember its content and sequence number, send the
// stroke, wait for the number to change, read the text, put the old content back.
std::optional<std::string> grab_selected_text(platform::CopyKeys stroke) {
  auto& clipboard = platform::clipboard();
  // Must be read before the stroke, or a quick copy would already be in the number and go
  // unnoticed.
  const std::uint64_t before = clipboard.sequence();
  // Every form the clipboard holds comes back afterwards, not only its text.
  std::optional<platform::ClipboardContent> saved;
  if (auto content = clipboard.content(platform::Selection::kClipboard))
    saved = std::move(*content);

  if (!send_copy_keys(stroke)) return std::nullopt;
  bool copied = false;
  for (int i = 0; i < kCopyPolls && !copied; ++i) {
    sleep_on_clock(kCopyPoll);
    copied = clipboard.sequence() != before;
  }
  // Nothing selected, or the application did not copy: the clipboard was not touched.
  if (!copied) return std::nullopt;
  sleep_on_clock(kAfterCopy);
  auto text = clipboard.text();

  // Restoring comes before the checks of the text, so a copy that brought no text, such as a
  // picture, is undone as well.
  if (saved) {
    (void)clipboard.set_content(platform::Selection::kClipboard, *saved);
  } else {
    (void)clipboard.clear();
  }
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  // Trimming comes first, so leading blanks do not use up the character limit.
  return std::string(base::take_chars(trimmed, kMaxSelectionChars));
}

audio::ContextFile detect_app_context(shell::AppHandle app, std::string tone_setting,
                                      std::uint64_t serial) {
  std::string_view category = kOther;
  std::string program;
  auto window = platform::foreground().current(
      [](const std::string& image_path) { return is_browser_app(program_name(image_path)); });
  // A window without a process or image path, or one of this very process, leaves the category at
  // kOther and the program name empty.
  if (window && window->process_id != 0 && window->process_id != platform::system().process_id() &&
      window->image_path) {
    program = program_name(*window->image_path);
    std::optional<std::string_view> title;
    if (window->title) title = *window->title;
    category = classify_app(program, title);
  }

  // Published before the selection is grabbed, because the grab can wait some 300 ms and the bar
  // and finish_dictation read the category from the state.
  publish_category(app, serial, category);

  audio::ContextFile context;
  context.field = std::string(category);
  // Terminals copy with a stroke of their own, or with none; Ctrl+C would interrupt the
  // program running in them, so a terminal known only by its program gets no key at all.
  platform::CopyKeys copy = platform::keys().window_keys().copy;
  if (copy == platform::CopyKeys::kCtrlC && is_terminal_app(program))
    copy = platform::CopyKeys::kNone;
  if (copy != platform::CopyKeys::kNone) context.material = grab_selected_text(copy);
  // The choice to formulate is kept in the core state while recording, and finish_dictation hands
  // it over from there.
  context.formulate = false;
  context.tone = tone_for(tone_setting, category);
  return context;
}

}  // namespace wendrova::dictation
