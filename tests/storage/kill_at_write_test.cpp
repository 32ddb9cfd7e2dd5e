// The program killed at one change of its files after another: each run on the headless
// desktop ends by SIGKILL at the n-th create, write, sync, rename or removal, the next start
// runs to its end, and then every store is whole (its old or its new content), nothing is
// kept aside as unreadable, and no recording the user made is lost.
//
// Small scenarios are killed at every change; where there are more changes than a CI run
// affords, at a seeded sample of them (WENDROVA_KILL_SEED chooses another sample). The full
// run kills at every change:
//   WENDROVA_KILL_EVERY=1 build/default/test_app --gtest_filter='KillAtWrite.*'
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "audio/recordings.h"
#include "audio/segments.h"
#include "base/json.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "storage/archive_state.h"
#include "storage/data_dir.h"
#include "storage/protected_store.h"
#include "storage/settings.h"
#include "support/process.h"
#include "support/support.h"
#include "text/history.h"

namespace wendrova::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Scenarios up to this many changes are killed at every one; longer ones at a sample.
constexpr std::size_t kEveryChangeUpTo = 40;
constexpr std::size_t kSampledKills = 10;

using testing::wait_until;

// Ended, or ended and not yet waited for.
bool has_ended(int pid) {
  const auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z';
}

// What the user does in the running program, through the headless desktop's window service.
class Desktop {
 public:
  // base: "http://127.0.0.1:<port>/<token>/", as the service writes it.
  explicit Desktop(const std::string& base)
      : client_(base.substr(0, base.find('/', 7))), prefix_(base.substr(base.find('/', 7))) {
    client_.set_read_timeout(30, 0);
  }

  // A page command of the main window; its value, or none when it failed. Waits for the main
  // window while the program is starting.
  std::optional<base::Json> invoke(const std::string& command, const base::Json& args = {}) {
    const base::Json body = {{"command", command},
                             {"args", args.is_null() ? base::Json::object() : args}};
    for (int tries = 0; tries < 100; ++tries) {
      auto reply = client_.Post(prefix_ + "main/_bridge/invoke", body.dump(), "application/json");
      if (!reply) return std::nullopt;
      if (reply->status == 404) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      auto answer = base::parse_json_strict(reply->body);
      if (!answer || !answer->value("ok", false)) return std::nullopt;
      return (*answer)["value"];
    }
    return std::nullopt;
  }

  // The desktop's own scripting ("press", "release", "microphone", "speak", "dialog", ...).
  bool act(const std::string& action, const base::Json& body) {
    auto reply = client_.Post(prefix_ + "_desktop/" + action, body.dump(), "application/json");
    if (!reply) gone_ = true;
    if (!reply || reply->status != 200) return false;
    auto answer = base::parse_json_strict(reply->body);
    return answer && answer->value("ok", false);
  }

  // The program no longer answers: a kill has ended it.
  bool gone() const { return gone_; }

 private:
  httplib::Client client_;
  std::string prefix_;
  bool gone_ = false;
};

// One thing the user does, killed at its changes of the files.
struct Scenario {
  std::function<void()> prepare = [] {};
  // What the user does once the program is up; a kill may cut it short. Without it the start
  // itself is the scenario.
  std::function<void(Desktop&)> act;
  // The uncut run has done the scenario.
  std::function<bool()> done;
  // The start after a kill has done what it does by itself.
  std::function<bool()> settled = [] { return true; };
  // Looks at what the kill left, before the next start.
  std::function<void(std::uint64_t)> after_kill = [](std::uint64_t) {};
  std::function<void(std::uint64_t)> check = [](std::uint64_t) {};
};

class KillAtWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::headless::install();
    ASSERT_TRUE(server_.start());
  }

  fs::path data() const { return dir_ / "local" / std::string(kAppId); }
  fs::path changes_file() const { return dir_ / "changes"; }
  fs::path service_file() const { return dir_ / "windows-url"; }
  std::uint64_t changes_so_far() const {
    std::error_code ec;
    if (!fs::exists(changes_file(), ec)) return 0;
    return std::strtoull(testing::read_file(changes_file()).c_str(), nullptr, 10);
  }

  struct Run {
    bool completed = false;  // not killed: done held and SIGTERM ended it with 0
    std::uint64_t changes = 0;
    std::uint64_t changes_when_up = 0;  // made before act began
  };

  // One start of the program; kill_at 0 kills nowhere.
  Run run(std::uint64_t kill_at, const std::function<void(Desktop&)>& act,
          const std::function<bool()>& done) {
    const auto me_before = server_.requests_to("/v1/me").size();
    std::error_code ec;
    fs::remove(service_file(), ec);
    fs::remove(changes_file(), ec);
    std::map<std::string, std::optional<std::string>> env = {
        {"LOCALAPPDATA", (dir_ / "local").string()},
        {"APPDATA", std::nullopt},
        {"XDG_RUNTIME_DIR", dir_.path().string()},
        {"PARLENDO_API", server_.base_url()},
        {"WENDROVA_PLATFORM", "headless"},
        {"WENDROVA_WINDOW_SERVICE", service_file().string()},
        {"WENDROVA_HEADLESS_KILL_AT", std::to_string(kill_at)},
        {"WENDROVA_HEADLESS_CHANGES", changes_file().string()}};
    testing::Process program(testing::build_dir() / "wendrova", {"wendrova"}, env);
    const auto ended = [&] { return has_ended(program.pid()); };
    const auto up = [&] {
      return server_.requests_to("/v1/me").size() > me_before && fs::exists(service_file()) &&
             !testing::read_file(service_file()).empty();
    };
    Run out;
    EXPECT_TRUE(wait_until([&] { return ended() || up(); }, 60s))
        << "kill at " << kill_at << ": the program neither came up nor ended";
    if (act && !ended()) {
      out.changes_when_up = changes_so_far();
      std::string base = testing::read_file(service_file());
      while (!base.empty() && (base.back() == '\n' || base.back() == '\r')) base.pop_back();
      Desktop desktop(base);
      act(desktop);
    }
    EXPECT_TRUE(wait_until([&] { return ended() || (up() && done()); }, 60s))
        << "kill at " << kill_at << ": neither killed nor done";
    program.terminate();
    const auto result = program.wait(30s);
    if (testing::ended_by_kill(result)) {
      EXPECT_NE(kill_at, 0u) << result.err;
      return out;
    }
    EXPECT_EQ(result.exit_code, 0) << "kill at " << kill_at << ": " << result.err;
    out.completed = true;
    out.changes = changes_so_far();
    return out;
  }

  // Every JSON store below the data folder reads strictly, and no store was put aside.
  void expect_whole_stores(std::uint64_t kill_at) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto& path = it->path();
      EXPECT_FALSE(path.extension() == ".unreadable") << "kill at " << kill_at << ": " << path;
      if (!it->is_regular_file() || path.extension() != ".json") continue;
      const auto text = testing::read_file(path);
      EXPECT_TRUE(base::parse_json_strict(text))
          << "kill at " << kill_at << ": " << path << " holds \"" << text << "\"";
    }
  }

  // Kills the scenario at every change (or a sample), each followed by a clean start and the
  // scenario's checks. With an act, the kills fall on the changes the act makes.
  void kill_through(const Scenario& scenario) {
    scenario.prepare();
    const Run uncut = run(0, scenario.act, scenario.done);
    ASSERT_TRUE(uncut.completed);
    const std::uint64_t first = scenario.act ? uncut.changes_when_up + 1 : 1;
    ASSERT_GE(uncut.changes, first);
    std::vector<std::uint64_t> kills;
    for (std::uint64_t n = first; n <= uncut.changes; ++n) kills.push_back(n);
    const char* every = std::getenv("WENDROVA_KILL_EVERY");
    if (kills.size() > kEveryChangeUpTo && !(every && std::string_view(every) == "1")) {
      const char* seed = std::getenv("WENDROVA_KILL_SEED");
      std::mt19937_64 random(seed ? std::strtoull(seed, nullptr, 10) : 31);
      std::shuffle(kills.begin(), kills.end(), random);
      kills.resize(kSampledKills);
      std::sort(kills.begin(), kills.end());
    }
    std::size_t killed = 0, clean = 0;
    for (auto n : kills) {
      const auto failures_before = failures();
      reset(scenario.prepare);
      if (!run(n, scenario.act, scenario.done).completed) {
        ++killed;
        scenario.after_kill(n);
        ASSERT_TRUE(run(0, {}, scenario.settled).completed)
            << "the start after a kill at " << n << " did not end";
      }
      scenario.check(n);
      expect_whole_stores(n);
      if (failures() == failures_before) ++clean;
    }
    std::printf("%zu kills, %zu clean (changes %llu to %llu of %llu)\n", killed, clean,
                static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(uncut.changes),
                static_cast<unsigned long long>(uncut.changes));
    EXPECT_EQ(clean, kills.size());
  }

  // Failures reported in this test so far (each kill is judged on its own).
  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  void reset(const std::function<void()>& prepare) {
    std::error_code ec;
    fs::remove_all(dir_ / "local", ec);
    prepare();
  }

  testing::TempDir dir_;
  standin::Server server_;
};

TEST_F(KillAtWrite, AFirstStartKilledAnywhereStartsAgainWithWholeStores) {
  Scenario first_start;
  first_start.done = [&] { return fs::exists(data() / "autostart-default"); };
  first_start.settled = first_start.done;
  first_start.check = [&](std::uint64_t n) {
    EXPECT_TRUE(fs::exists(data() / "autostart-default")) << "kill at " << n;
  };
  kill_through(first_start);
}

// Pending dictations are sent at start and enter the history; a kill while they are sent loses
// none of them and enters none twice.
TEST_F(KillAtWrite, PendingDictationsKilledWhileSentAreAllDeliveredAndEnteredOnce) {
  constexpr std::size_t kPending = 20;
  std::vector<std::string> ids;
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // One every two seconds over the last minute, each a second long.
  const auto created = [&](std::size_t i) { return now - 60'000 + 2'000 * i; };
  for (std::size_t i = 0; i < kPending; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%llu-%08x", static_cast<unsigned long long>(created(i)),
                  static_cast<unsigned>(0xa0 + i));
    ids.push_back(id);
  }
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = "Diktat {recordingId}.";
  }
  const auto prepare = [&] {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& id = ids[i];
      const auto folder = data() / "recordings" / id;
      fs::create_directories(folder);
      auto writer = audio::open_segment_writer(folder);
      ASSERT_TRUE(writer);
      std::vector<float> tone(16000);
      for (std::size_t s = 0; s < tone.size(); ++s) tone[s] = (s / 20) % 2 ? 0.3f : -0.3f;
      ASSERT_TRUE(audio::write_samples(*writer, tone));
      ASSERT_TRUE(audio::finish_segments(std::move(*writer)));
      audio::Meta meta;
      meta.id = id;
      meta.kind = audio::RecordingKind::kDictation;
      meta.state = audio::RecordingState::kPending;
      meta.created_at = created(i);
      meta.ended_at = created(i) + 1'000;
      meta.language = "de";
      ASSERT_TRUE(audio::write_meta(data() / "recordings" / id, meta));
    }
  };
  const auto all_sent = [&] {
    for (const auto& id : ids) {
      auto meta = audio::read_meta(data() / "recordings" / id);
      if (!meta || meta->state == audio::RecordingState::kPending) return false;
    }
    return true;
  };
  Scenario pending;
  pending.prepare = prepare;
  pending.done = all_sent;
  pending.settled = all_sent;
  pending.check = [&](std::uint64_t n) {
    for (const auto& id : ids) {
      auto meta = audio::read_meta(data() / "recordings" / id);
      ASSERT_TRUE(meta) << "kill at " << n << ": " << id << " lost";
      EXPECT_EQ(meta->state, audio::RecordingState::kDone) << "kill at " << n << ": " << id;
    }
    std::map<std::string, int> entered;
    for (const auto& entry : text::read_history(data())) ++entered[entry.text];
    for (const auto& id : ids) {
      EXPECT_EQ(entered["Diktat " + id + "."], 1) << "kill at " << n << ": " << id;
    }
    EXPECT_EQ(entered.size(), ids.size()) << "kill at " << n;
  };
  kill_through(pending);
}

// The settings the scenarios start from, written as the program writes them.
Settings old_settings() {
  Settings settings = default_settings();
  settings.fixups = "Wendrova";
  settings.sounds = false;
  return settings;
}

void write_old_settings(const fs::path& data) {
  fs::create_directories(data);
  ASSERT_TRUE(write_settings(data, old_settings()));
}

// What the page does to save: the live settings from the view state with new own words.
std::optional<Settings> save_words(Desktop& desktop, const std::string& words) {
  auto state = desktop.invoke("get_state");
  if (!state || !state->contains("settings")) return std::nullopt;
  base::Json settings = (*state)["settings"];
  settings["fixups"] = settings.value("fixups", std::string()) + words;
  auto saved = settings_from_value(settings);
  if (!saved) return std::nullopt;
  if (!desktop.invoke("save_settings", {{"settings", settings}})) return std::nullopt;
  return std::move(*saved);
}

// A settings save is a whole new file or none: after a kill the old or the new settings.
TEST_F(KillAtWrite, ASettingsSaveKilledAnywhereLeavesTheOldOrTheNewSettings) {
  std::optional<Settings> saved;
  Scenario save;
  save.prepare = [&] { write_old_settings(data()); };
  save.act = [&](Desktop& desktop) {
    if (auto now_saved = save_words(desktop, "\nKubernetes")) saved = now_saved;
  };
  save.done = [&] { return saved && load_settings(data()) == *saved; };
  save.check = [&](std::uint64_t n) {
    ASSERT_TRUE(saved);
    const auto settings = load_settings(data());
    EXPECT_TRUE(settings == old_settings() || settings == *saved)
        << "kill at " << n << ": " << testing::read_file(data() / "settings.json");
  };
  kill_through(save);
}

// A word list imported through the file dialog joins the own words in one settings save.
TEST_F(KillAtWrite, AWordListImportKilledAnywhereLeavesTheOldOrTheNewWords) {
  const auto list = dir_ / "woerter.xml";
  testing::write_file(list, R"(<?xml version="1.0" encoding="UTF-8"?>
<WordList>
  <Word>Kubernetes</Word>
  <Word>Figma</Word>
</WordList>
)");
  std::optional<Settings> saved;
  Scenario word_import;
  word_import.prepare = [&] { write_old_settings(data()); };
  word_import.act = [&](Desktop& desktop) {
    if (!desktop.act("dialog", {{"path", list.string()}})) return;
    auto imported = desktop.invoke("import_dragon_words");
    if (!imported || !imported->contains("words")) return;
    std::string words;
    for (const auto& word : (*imported)["words"]) words += "\n" + word.get<std::string>();
    if (auto now_saved = save_words(desktop, words)) saved = now_saved;
  };
  word_import.done = [&] { return saved && load_settings(data()) == *saved; };
  word_import.check = [&](std::uint64_t n) {
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->fixups.find("Figma"), std::string::npos);
    const auto settings = load_settings(data());
    EXPECT_TRUE(settings == old_settings() || settings == *saved)
        << "kill at " << n << ": " << testing::read_file(data() / "settings.json");
  };
  kill_through(word_import);
}

// A dictation from the hot key to its history entry: every recording that has its meta.json
// when the kill comes is delivered by a later start, and none is entered twice.
TEST_F(KillAtWrite, ADictationKilledAnywhereIsDeliveredOnceByTheNextStart) {
  {
    std::lock_guard lock(server_.state().mutex);
    server_.state().transcript = "Diktat {recordingId}.";
  }
  const auto recordings = [&] {
    std::map<std::string, std::optional<audio::Meta>> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data() / "recordings", ec)) {
      out[e.path().filename().string()] = audio::read_meta(e.path());
    }
    return out;
  };
  const auto entered = [&] {
    std::map<std::string, int> out;
    for (const auto& entry : text::read_history(data())) ++out[entry.text];
    return out;
  };
  // Nothing waits to be sent or entered any more.
  const auto settled = [&] {
    for (const auto& [id, meta] : recordings()) {
      if (meta && (meta->state != audio::RecordingState::kDone || meta->history_pending))
        return false;
    }
    return true;
  };
  std::set<std::string> made;  // the recordings a kill left with their meta.json
  // The server's answers so far to those a kill left with their text.
  std::map<std::string, std::uint64_t> answered;
  const auto answers = [&](const std::string& id) {
    std::lock_guard lock(server_.state().mutex);
    return server_.state().dictate_answers[id];
  };
  Scenario dictate;
  dictate.prepare = [&] {
    write_old_settings(data());
    made.clear();
    answered.clear();
  };
  dictate.act = [&](Desktop& desktop) {
    if (!desktop.act("microphone", {{"id", "mic"}})) return;
    // The key's events carry the time they were sent: a busy program that handles them late
    // still sees a hold of 900 ms, not a tap.
    auto key = [&](const std::string& action) {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
      return desktop.act(action, {{"shortcut", "control+alt+Space"}, {"at_ms", at.count()}});
    };
    // A press fails until the hot key is registered, which a slow start does well after it is
    // up, and for good once a kill has ended the program.
    if (!wait_until([&] { return key("press") || desktop.gone(); }, 60s)) {
      ADD_FAILURE() << "the hot key was not registered within 60 s of the start";
      return;
    }
    if (desktop.gone()) return;
    desktop.act("speak", {{"id", "mic"}, {"ms", 900}});
    key("release");
  };
  dictate.done = [&] { return !entered().empty() && settled(); };
  dictate.settled = settled;
  dictate.after_kill = [&](std::uint64_t) {
    for (const auto& [id, meta] : recordings()) {
      if (meta) made.insert(id);
      if (meta && meta->text) answered[id] = answers(id);
    }
  };
  dictate.check = [&](std::uint64_t n) {
    const auto history = entered();
    for (const auto& [text, times] : history) {
      EXPECT_EQ(times, 1) << "kill at " << n << ": " << text;
    }
    for (const auto& id : made) {
      EXPECT_TRUE(history.contains("Diktat " + id + ".")) << "kill at " << n << ": " << id;
    }
    // A text that was there is entered, not asked for again.
    for (const auto& [id, before] : answered) {
      EXPECT_EQ(answers(id), before) << "kill at " << n << ": " << id << " was sent again";
    }
  };
  kill_through(dictate);
}

// Switching the team archive on, as the team's owner: the server keeps the archive and this
// computer its key in a protected record. After a kill that record is none or whole.
TEST_F(KillAtWrite, SwitchingTheArchiveOnKilledAnywhereLeavesNoRecordOrAWholeOne) {
  // The server keeps an archive once switched on, so every start gets a team of its own.
  int team = 0;
  const auto owner = [&] { return "chefin" + std::to_string(team) + "@praxis.de"; };
  const auto new_team = [&] {
    ++team;
    httplib::Client control(server_.base_url());
    const base::Json body = {
        {"email", owner()}, {"teamId", "team-" + std::to_string(team)}, {"name", "Praxis"}};
    auto made = control.Post("/_standin/team", body.dump(), "application/json");
    ASSERT_TRUE(made && made->status == 200);
  };
  // Where the program keeps the record, and whether it is sealed.
  const auto record = [&]() -> std::optional<ProtectedStore> {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_ / "local", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name == "archive.json" || name == "archive.dpapi") {
        return ProtectedStore{it->path().parent_path(), name == "archive.dpapi"};
      }
    }
    return std::nullopt;
  };
  const auto state = [&]() -> std::optional<storage::ArchiveState> {
    auto store = record();
    if (!store) return std::nullopt;
    return storage::load_archive_state({*store, std::string(storage::kArchiveRecord)});
  };
  bool switched = false;
  Scenario on;
  on.prepare = [&] {
    write_old_settings(data());
    new_team();
  };
  on.act = [&](Desktop& desktop) {
    {
      std::lock_guard lock(server_.state().mutex);
      for (auto& [id, installation] : server_.state().installations) installation.email = owner();
    }
    switched = desktop.invoke("team_archive_enable").has_value();
  };
  on.done = [&] { return switched && state().has_value(); };
  on.check = [&](std::uint64_t n) {
    if (!record()) return;
    const auto whole = state();
    ASSERT_TRUE(whole) << "kill at " << n << ": the archive record does not read";
    EXPECT_EQ(whole->team_id, "team-" + std::to_string(team)) << "kill at " << n;
  };
  kill_through(on);
}

}  // namespace
}  // namespace wendrova::storage
