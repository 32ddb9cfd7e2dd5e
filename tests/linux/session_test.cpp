// The session services against real session servers: a private D-Bus with gnome-keyring as
// Secret Service, a fake screen saver service on it, and XDG files in temporary folders.
#include "platform/linux/session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/segments.h"
#include "base/encoding.h"
#include "linux/e2e_x11.h"
#include "linux/servers.h"
#include "platform/headless/headless.h"
#include "platform/linux/linux.h"
#include "standin/server.h"
#include "storage/data_dir.h"
#include "storage/protected_store.h"
#include "support/process.h"
#include "support/support.h"

// Runs the services that open_session() hands out (secret protector, keep-awake, autostart, URL
// opener) and the built program against private D-Bus buses, temporary folders and changed
// environment variables. The code under test finds its bus through the environment, so a test sets
// the address first and opens the session after that. The keyring tests run a real daemon as a
// child process; the other bus services are fakes on threads of their own, which record each call
// under a lock for the test to compare. What happens on another thread or in another process is
// polled for with a time limit. Where no private bus can be started, tests that depend on one are
// skipped.
extern char** environ;

namespace wendrova::platform::linuxdesk::session_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::desktop::SessionBus;

using testing::ScopedEnv;

// Polls done every 10 ms in the calling thread. done may run many times, so it must not change
// what it checks. The steady clock keeps the limit independent of changes to the system time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and done runs at least once even with a limit of zero.
  return done();
}

// A test's own connection to its bus.
GDBusConnection* connect(const std::string& address) {
  // The message-bus flag makes GLib say Hello to the bus, without which the bus accepts no other
  // call. Unlike g_bus_get_sync this is not the process's shared connection, so closing or
  // releasing it leaves the code under test alone. Null on failure; otherwise the caller owns the
  // reference.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Asks the bus itself, not the service, so the question neither starts the service nor waits for
// it. A failed call or one past its 2 s limit counts as "no owner", which suits callers that poll.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Points this process's session bus at address while it lives. GLib's gdbus thread reads the
// environment at any moment (gettext looks up LANGUAGE for every error text, as when the last
// read of a closed connection ends), and glibc's setenv moves and frees the environment's array
// whenever it adds a variable: a reader there crashes. So the variable is added at most once, by
// the first of these in the process, before its first GDBus call, and from then on only replaced
// in place; it is left pointing nowhere rather than removed.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) {
    // The value is copied into a string here because the pointer from getenv may no longer hold
    // after the setenv below.
    if (const char* old = std::getenv(kName)) old_ = old;
    ::setenv(kName, address.c_str(), 1);
  }
  ~BusAddress() { ::setenv(kName, old_.c_str(), 1); }
  // A copy would put the old address back a second time, possibly in the middle of another test's
  // use of the variable.
  BusAddress(const BusAddress&) = delete;
  BusAddress& operator=(const BusAddress&) = delete;

 private:
  static constexpr const char* kName = "DBUS_SESSION_BUS_ADDRESS";
  // What the destructor sets when the variable did not exist before. Nothing listens there, so a
  // later connection fails instead of falling back to the real session bus of whoever runs the
  // tests.
  std::string old_ = "unix:path=/nonexistent/wendrova-test-bus";
};

// A session bus with gnome-keyring as the Secret Service, its login keyring unlocked, all in
// folders of its own.
struct Keyring {
  // The order of the members matters for the end: the destructor stops the daemon while its bus
  // and home still exist, then home goes, the environment is put back, and the bus ends last.
  std::unique_ptr<SessionBus> bus;
  // The process's session bus is this one, from before the fixture's first GDBus call on.
  std::optional<BusAddress> bus_env;
  TempDir home;
  // -1 while no daemon runs. It must never reach kill(), where -1 means every process the user may
  // signal; stop_daemon checks for that.
  pid_t pid = -1;

  ~Keyring() { stop_daemon(); }

  // Empty when it runs, else why not.
  std::string start() {
    bus = testing::desktop::start_session_bus();
    if (!bus) return "no session bus: " + testing::desktop::last_server_error();
    // Set before start_daemon makes the first connection, as BusAddress requires for the one time
    // the variable may be added.
    bus_env.emplace(bus->address);
    fs::create_directories(home / "run");
    // The XDG base directory specification demands that the runtime folder belong to the user
    // alone, mode 0700.
    fs::permissions(home / "run", fs::perms::owner_all);
    return start_daemon();
  }

  // The daemon alone, on the bus it had: a keyring that comes up after its clients.
  std::string start_daemon() {
    // A complete environment, not an addition to ours: the daemon sees only these folders and this
    // bus, so a developer's own keyring is neither read nor changed.
    std::vector<std::string> env_text{"HOME=" + home.path().string(),
                                      "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                      "XDG_DATA_HOME=" + (home / "data").string(),
                                      "XDG_CONFIG_HOME=" + (home / "config").string(),
                                      "DBUS_SESSION_BUS_ADDRESS=" + bus->address,
                                      "PATH=/usr/bin:/bin"};
    // envp holds pointers into the strings of env_text, so env_text must neither grow nor go away
    // before the spawn. The null at the end marks the end of the array; argv below follows the
    // same rules.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // In the foreground the daemon remains our direct child, so pid is the process that
    // stop_daemon waits for and signals. With --unlock it reads the password from its standard
    // input.
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--unlock",
                                  "--components=secrets"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    // Close-on-exec keeps both ends out of the child except the copy that dup2 makes for its
    // standard input. If the child also held the writing end, it would never see the end of the
    // password.
    if (::pipe2(in, O_CLOEXEC) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const std::string log = (home / "keyring.log").string();
    // Truncated at each start, so the log quoted in a failure message belongs to the current
    // daemon only.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must come after standard output has been opened: the actions run in the order they were
    // added, and this one copies what descriptor 1 is at that moment.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawnp gives the error back as its result. It looks for the program in this process's
    // PATH, not in the one prepared for the child.
    int rc =
        ::posix_spawnp(&pid, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      // After a failed spawn the content of pid is not defined; put back to -1, it keeps
      // stop_daemon from signalling some other process.
      pid = -1;
      return "gnome-keyring-daemon cannot start (Debian package gnome-keyring)";
    }
    // The login keyring's password; it is created with it on the first start.
    (void)!::write(in[1], "test-password", 13);
    ::close(in[1]);
    GDBusConnection* connection = connect(bus->address);
    if (connection == nullptr) return "cannot connect to the test bus";
    // The daemon owning the name is the sign that clients can reach it, so an empty result from
    // start means that calls can begin. On a timeout the daemon is still running, and the
    // destructor ends it.
    bool owned =
        eventually([&] { return name_has_owner(connection, "org.freedesktop.secrets"); }, 10s);
    g_object_unref(connection);
    if (!owned) return "gnome-keyring-daemon did not take the Secret Service: " + read_file(log);
    return "";
  }

  void stop_daemon() {
    // Makes a second call harmless and covers a start that never got as far as the daemon.
    if (pid <= 0) return;
    int status = 0;
    // With WNOHANG the result is pid only if the daemon has already ended, and this call has then
    // reaped it too. A daemon still running gives 0 and is ended and reaped in the other branch,
    // so neither way leaves a zombie.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // It ended under the test: what it said is the only clue to why.
      ADD_FAILURE() << "gnome-keyring-daemon ended during the test (status " << status
                    << "): " << read_file(home / "keyring.log");
    } else {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
    }
    // Lets start_daemon be called again on the same bus and home.
    pid = -1;
  }

  // Locks the login keyring, as it is after an automatic login.
  bool lock() {
    // Uses a connection of its own, so the lock does not depend on the state of the connection the
    // code under test uses.
    GDBusConnection* connection = connect(bus->address);
    if (connection == nullptr) return false;
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&paths, "o", "/org/freedesktop/secrets/collection/login");
    // The reply holds the objects locked at once and a prompt path. Only its arrival is checked,
    // so true means that the service answered the call.
    GVariant* locked = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths),
        G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(connection);
    if (locked == nullptr) return false;
    g_variant_unref(locked);
    return true;
  }

  // Unlocks the login keyring with its password, as the login does (gnome-keyring's own
  // interface, which asks nobody).
  bool unlock() {
    GDBusConnection* connection = connect(bus->address);
    if (connection == nullptr) return false;
    bool ok = false;
    // The password has to be sent within a session. "plain" means no encryption of the transfer,
    // and its input is an empty string. The session belongs to this connection, so the unlock call
    // must use the same one.
    GVariant* opened = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (opened != nullptr) {
      GVariant* output = nullptr;
      const gchar* session = nullptr;
      // With & the session path still points into opened, so opened may be released only after the
      // unlock call has used it. output is a reference of its own and is released separately.
      g_variant_get(opened, "(v&o)", &output, &session);
      const std::string password = "test-password";
      // The inner structure is the Secret Service's form of a secret: session, parameters (empty
      // for a plain session), the bytes and their content type. No reply type is demanded; that a
      // reply came at all counts as success.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
          g_variant_new(
              "(o(o@ay@ays))", "/org/freedesktop/secrets/collection/login", session,
              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
              "text/plain"),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
      g_variant_unref(output);
      g_variant_unref(opened);
    }
    g_object_unref(connection);
    return ok;
  }

  // How many keys of the program the keyring holds, locked or not.
  std::size_t keys() {
    // A failed connection or search counts as 0 keys, so a test that expects 1 cannot pass on an
    // error.
    GDBusConnection* connection = connect(bus->address);
    if (connection == nullptr) return 0;
    GVariantBuilder attributes;
    // An item must carry both attributes to be found, so other entries in the keyring are not
    // counted.
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "purpose", "records");
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "de.wendrova.Schluessel");
    GVariant* found = g_dbus_connection_call_sync(
        connection, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(connection);
    if (found == nullptr) return 0;
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    // SearchItems reports unlocked and locked items in two lists. With @ each comes out as a new
    // reference, which is why all three variants are released below.
    g_variant_get(found, "(@ao@ao)", &unlocked, &locked);
    std::size_t count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(found);
    return count;
  }
};

// Gives each test a bus and keyring of its own, so no test finds a key left by another. A skip in
// SetUp also keeps the test body from running. The protectors a test opens are its locals and are
// gone before the keyring stops.
class SecretProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = keyring_.start(); !why.empty()) GTEST_SKIP() << why;
  }
  Keyring keyring_;
};

TEST_F(SecretProtectorTest, SealsAndOpensAndANewStartReadsWhatTheFirstSealed) {
  auto protector = open_session().protector;
  // The length is given because the text begins and ends with a zero byte: three bytes, a blank,
  // four letters and the last zero make 9. Without it the string would be empty.
  const std::string binary("\0\x01\xff zwei\0", 9);
  const std::vector<std::string> plains{"", "wendrova", binary, std::string(100000, 'x'),
                                        R"({"token":"geheim"})"};
  std::vector<std::string> sealed;
  for (const auto& plain : plains) {
    auto s = protector->protect(plain);
    ASSERT_TRUE(s) << s.error();
    // One version byte, 12 bytes of nonce and a 16 byte tag surround a ciphertext as long as the
    // text: "" becomes 29 bytes, "wendrova" 37.
    EXPECT_EQ(s->size(), plain.size() + 1 + 12 + 16);
    // Leaves out the empty text, which find reports at position 0 of any string.
    if (plain.size() > 4) {
      EXPECT_EQ(s->find(plain), std::string::npos);
    }
    auto opened = protector->unprotect(*s);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);
    sealed.push_back(*s);
  }
  // A fresh nonce each time: the same text never seals the same way twice.
  auto first = protector->protect("wendrova"), second = protector->protect("wendrova");
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_NE(*first, *second);

  // A second session shares no object with the first, so it can open the old texts only with a key
  // that came back from the keyring.
  auto restarted = open_session().protector;
  for (std::size_t i = 0; i < plains.size(); ++i) {
    auto opened = restarted->unprotect(sealed[i]);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plains[i]);
  }
}

TEST_F(SecretProtectorTest, RefusesAnythingAltered) {
  auto protector = open_session().protector;
  auto protected_key = protector->protect("ein Zugangsschlüssel");
  ASSERT_TRUE(protected_key) << protected_key.error();
  const std::string sealed = *protected_key;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Changes one bit in a copy. Byte 0 is the version, 1 to 12 the nonce, the last 16 the tag and
  // the ciphertext lies between, so 5 falls in the nonce and 14 on the second byte of the
  // ciphertext.
  auto flipped = [&](std::size_t at) {
    std::string s = sealed;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // The last cases concern length and form. Anything below 29 bytes cannot hold version, nonce and
  // tag, as with the 20 byte header, the empty input and the plain text of 21 bytes.
  const Case cases[] = {
      {"version", flipped(0)},
      {"nonce", flipped(5)},
      {"ciphertext", flipped(14)},
      {"tag", flipped(sealed.size() - 1)},
      {"cut short", sealed.substr(0, sealed.size() - 1)},
      {"only a header", sealed.substr(0, 20)},
      {"appended", sealed + "x"},
      {"empty", ""},
      {"plain text", "ein Zugangsschlüssel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = protector->unprotect(c.bytes);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
  }
  // The refusals must leave the protector usable: the unaltered bytes still open with the same
  // object.
  auto opened = protector->unprotect(sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "ein Zugangsschlüssel");
}

TEST_F(SecretProtectorTest, ALockedKeyringIsRefusedWithoutAskingTheUser) {
  // Without a key made beforehand, the refusal below could come from the attempt to create one
  // instead of from reading a locked one.
  ASSERT_TRUE(open_session().protector->protect("wendrova"));  // the key exists now
  ASSERT_TRUE(keyring_.lock());

  auto start = std::chrono::steady_clock::now();
  // A new session, so that nothing read before the lock can serve it.
  auto sealed = open_session().protector->protect("wendrova");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("gesperrt"), std::string::npos) << sealed.error();
  // A prompt that waited for a user would run past this limit, as nobody is there to answer it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Six first starts at once, as a session's autostart and a user's clicks can make them: one
// key, and what each sealed opens in a later start.
TEST_F(SecretProtectorTest, SixFirstStartsAtOnceMakeOneKey) {
  constexpr int kStarts = 6;
  // Sized before the threads start. Each thread writes only the elements at its own index, and
  // they are read after the joins, so no lock is needed.
  std::vector<std::string> sealed(kStarts), errors(kStarts);
  std::atomic<int> ready{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      // Opened before the barrier so that the protect calls themselves, where the key is first
      // needed, start as close together as possible.
      auto protector = open_session().protector;
      // The thread that brings the count to six releases all the others, which have been spinning
      // until then.
      ++ready;
      while (ready.load() < kStarts) std::this_thread::yield();
      auto s = protector->protect("Start " + std::to_string(i));
      if (s) {
        sealed[i] = *s;
      } else {
        errors[i] = s.error();
      }
    });
  }
  for (auto& t : starts) t.join();
  // Counts in the keyring itself. A second key might otherwise go unnoticed as long as a later
  // start happened to pick one that opens the text at hand.
  EXPECT_EQ(keyring_.keys(), 1u);
  auto later = open_session().protector;
  // If two starts had sealed with different keys, a later start using one of them would fail on
  // the other's text.
  for (int i = 0; i < kStarts; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(errors[i].empty()) << errors[i];
    auto opened = later->unprotect(sealed[i]);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "Start " + std::to_string(i));
  }
}

// The program itself, as its console mode starts: a keyring locked for a whole start leaves the
// installation it holds for the next, and a start waits for a keyring unlocked meanwhile.
TEST_F(SecretProtectorTest, AKeyringLockedAtOneStartKeepsTheInstallationForTheNext) {
  standin::Server server;
  ASSERT_TRUE(server.start());
  TempDir dir;
  // At the 16000 samples a second used in the sine below, this is one second of a 440 Hz tone.
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000.0));
  const fs::path speech = dir / "sprache.wav";
  write_file(speech, audio::write_wav(samples));
  // Its console mode needs only the session bus with the keyring.
  auto env =
      testing::desktop::program_env_on(dir.path(), {nullptr, keyring_.bus.get(), nullptr, &server});
  // The checks below look for German words in the program's error output, so the language is fixed
  // whatever the machine uses.
  env["LANG"] = "de_DE.UTF-8";
  const fs::path program = testing::build_dir() / "wendrova";
  const std::vector<std::string> args{"wendrova", "--datei", speech.string()};
  const fs::path data = testing::desktop::program_data_dir(dir.path());
  // Counts over all runs, as the one server lives through the whole test: it must stay at 1
  // although the program starts three times.
  auto registrations = [&] { return server.requests_to("/v1/install").size(); };
  // The Authorization header of the latest dictation, or an empty string if there was none.
  // Comparing it across runs shows whether the program kept its installation.
  auto credential = [&] {
    auto sent = server.requests_to("/v1/dictate");
    return sent.empty() ? std::string() : sent.back().header("Authorization").value_or("");
  };

  auto first = testing::run_process(program, args, env, 120s);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(registrations(), 1u);
  const std::string used = credential();
  ASSERT_FALSE(used.empty());
  // Kept byte for byte, to show after the locked start that the sealed record was not rewritten.
  const std::string record = read_file(data / "install-cli.dpapi");
  ASSERT_FALSE(record.empty());

  ASSERT_TRUE(keyring_.lock());
  auto locked = testing::run_process(program, args, env, 120s);
  // The failed start must change nothing that lasts: no second registration, no plain record
  // beside the sealed one, and the sealed one as it was.
  EXPECT_NE(locked.exit_code, 0);
  EXPECT_NE(locked.err.find("Schlüsselbund"), std::string::npos) << locked.err;
  EXPECT_EQ(registrations(), 1u);
  EXPECT_FALSE(fs::exists(data / "install-cli.json"));
  EXPECT_EQ(read_file(data / "install-cli.dpapi"), record);

  // The keyring is unlocked only once the start is waiting for it, as a login does.
  testing::Process late(program, args, env);
  // Reads the error file of the running program until it says that it waits. Unlocking earlier
  // could let the start find an open keyring and never go through the waiting at all.
  EXPECT_TRUE(eventually(
      [&] { return read_file(late.err_path()).find("wartet") != std::string::npos; }, 60s))
      << read_file(late.err_path());
  ASSERT_TRUE(keyring_.unlock());
  auto result = late.wait(120s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The late start must have opened the old record: no new registration, the same credential as in
  // the first run, and still a single key.
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(credential(), used);
  EXPECT_EQ(keyring_.keys(), 1u);
}

// The program's protected-record store on top of a backend whose protector is the real one.
class SecretBackend : public headless::HeadlessBackend {
 public:
  Protector& protector() override { return *protector_; }
  // Opened as the object is built, so the bus address must be in place before a SecretBackend is
  // made. Each new backend therefore acts like a new start of the program, with a protector that
  // has read nothing yet.
  std::shared_ptr<Protector> protector_ = open_session().protector;
};

TEST_F(SecretProtectorTest, ProtectedRecordsAreSealedWithTheKeyring) {
  auto backend = std::make_shared<SecretBackend>();
  set_backend(backend);
  TempDir root;
  // Set in the backend's own table of variables, not in the process's environment. The folder for
  // sealed records is expected below this path.
  backend->system_.set_env("LOCALAPPDATA", (root / "local").string());
  fs::create_directories(root / "data");
  // A plain record from before the protection: initialising the store has to seal it, remove this
  // file and keep its content readable.
  write_file(root / "data" / "install.json", R"({"id":"abc"})");

  auto store = storage::init_protected_store(root / "data");
  EXPECT_TRUE(store.protect);
  EXPECT_EQ(store.folder, root / "local" / std::string(storage::kAppId));
  EXPECT_FALSE(fs::exists(root / "data" / "install.json"));
  const std::string bytes = read_file(store.folder / "install.dpapi");
  EXPECT_EQ(bytes.find("abc"), std::string::npos);
  auto record = storage::read_protected_record(store, "install");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["id"], "abc");
}

TEST(SecretProtectorWithoutBus, FailsAndTheRecordsStayPlain) {
  TempDir root;
  // A path in the test's own folder where no socket exists, so connecting fails at once and no
  // real bus is reached.
  BusAddress bus("unix:path=" + (root / "no-bus").string());
  auto protector = open_session().protector;
  auto sealed = protector->protect("wendrova");
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("Schlüsselbund"), std::string::npos) << sealed.error();
  // 41 bytes, more than the 29 that an empty sealed text takes, so the input is not refused merely
  // for being too short.
  auto opened = protector->unprotect(std::string(1, '\x01') + std::string(40, 'a'));
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());

  auto backend = std::make_shared<SecretBackend>();
  set_backend(backend);
  backend->system_.set_env("LOCALAPPDATA", (root / "local").string());
  fs::create_directories(root / "data");
  auto store = storage::init_protected_store(root / "data");
  // Without a working protector the store stays in the data folder and writes plain JSON, so
  // records are still kept.
  EXPECT_FALSE(store.protect);
  EXPECT_EQ(store.folder, root / "data");
  ASSERT_TRUE(storage::write_protected_record(store, "install", base::Json{{"id", "abc"}}));
  EXPECT_NE(read_file(root / "data" / "install.json").find("abc"), std::string::npos);
}

// ---------------------------------------------------------------- keep-awake

// The objects of a service on the test bus, owning the service's name, answering each call
// with what `answer` gives and recording it as the text `answer` puts into the list.
class FakeBusService {
 public:
  // Handed to an answer for the length of one call. The pointers belong to GLib, so an answer must
  // copy whatever it wants to keep, as the recorded texts do.
  struct Call {
    GDBusConnection* bus;
    const gchar* path;
    const gchar* method;
    GVariant* params;
  };
  using Answer = std::function<GVariant*(const Call& call, std::vector<std::string>& calls)>;
  // Each object: its path and the introspection XML of its one interface.
  using Objects = std::vector<std::pair<std::string, std::string>>;
  // Starts the thread once the other members are in place and waits until it has reported. It
  // returns after a failure too, so a test must check serving() before relying on the service.
  FakeBusService(const std::string& address, std::string name, Objects objects, Answer answer)
      : name_(std::move(name)), objects_(std::move(objects)), answer_(std::move(answer)) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeBusService() {
    {
      std::lock_guard lock(mutex_);
      // Done under the lock, since serve clears loop_ under the same lock before it releases the
      // loop: the pointer is either valid here or null. quit_loop also ends a run that has not
      // begun yet, without which the join could wait forever.
      if (loop_ != nullptr) quit_loop(loop_);
    }
    thread_.join();
  }
  // False if the connection, the registration of an object or the request for the name failed.
  bool serving() {
    std::lock_guard lock(mutex_);
    return serving_;
  }
  // A copy, so the test can go through it while further calls arrive.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection* bus, const gchar*, const gchar* path, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<FakeBusService*>(self_ptr);
    // Held while the answer runs, so an answer must not call calls() or serving(), which would
    // wait for this same lock. The call is recorded before the reply leaves: a client that has its
    // reply can already be found in the list.
    std::lock_guard lock(self->mutex_);
    // A null answer sends an empty reply, for methods without a result. GLib takes over the
    // returned variant and the invocation.
    g_dbus_method_invocation_return_value(
        invocation, self->answer_(Call{bus, path, method, params}, self->calls_));
  }

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GLib delivers the calls to an object in the context that was the thread's default when the
    // object was registered. Without this they would go to the global context, which nobody runs
    // here.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = connect(address);
    GDBusInterfaceVTable vtable{&on_call, nullptr, nullptr, {}};
    std::vector<GDBusNodeInfo*> infos;
    bool ok = bus != nullptr;
    for (const auto& [path, xml] : objects_) {
      infos.push_back(g_dbus_node_info_new_for_xml(xml.c_str(), nullptr));
      // After the first failure nothing more is registered, which also keeps a null connection
      // away from GLib. The parsed descriptions are still collected so that all of them are
      // released at the end.
      ok = ok && g_dbus_connection_register_object(bus, path.c_str(), infos.back()->interfaces[0],
                                                   &vtable, this, nullptr, nullptr) != 0;
    }
    // The name is requested only after the objects are registered, so a client that sees the name
    // owned also finds them.
    if (ok) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply != nullptr) g_variant_unref(reply);
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      serving_ = ok;
      ready_ = true;
    }
    cv_.notify_all();
    // Runs even when setting up failed, so that the destructor has one way to end the thread in
    // both cases.
    g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      // From here on the destructor leaves the loop alone, which must be so before the reference
      // is given up.
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    for (auto* info : infos) g_dbus_node_info_unref(info);
    if (bus != nullptr) {
      // Closing the connection also gives up the name on the bus, so no client finds a service
      // that nobody answers for.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // These three are set before the thread starts and never change, so the thread reads them
  // without the lock. The flags, loop_ and calls_ are shared and need it.
  const std::string name_;
  const Objects objects_;
  const Answer answer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool serving_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> calls_;
  std::thread thread_;
};

// org.freedesktop.ScreenSaver on the test bus, recording what it was asked.
class FakeScreenSaver : public FakeBusService {
 public:
  explicit FakeScreenSaver(const std::string& address)
      : FakeBusService(address, "org.freedesktop.ScreenSaver",
                       {{"/org/freedesktop/ScreenSaver", kXml}}, &answer) {}

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.ScreenSaver'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  static GVariant* answer(const Call& call, std::vector<std::string>& calls) {
    if (g_strcmp0(call.method, "Inhibit") == 0) {
      const gchar* app = nullptr;
      const gchar* reason = nullptr;
      g_variant_get(call.params, "(&s&s)", &app, &reason);
      calls.push_back(std::string("Inhibit ") + app + " / " + reason);
      // A fixed cookie, so the test can recognise it in the later release: "UnInhibit 4711".
      return g_variant_new("(u)", 4711u);
    }
    // Only UnInhibit can arrive here, as GLib itself turns away methods that the XML does not
    // declare.
    guint32 cookie = 0;
    g_variant_get(call.params, "(u)", &cookie);
    calls.push_back("UnInhibit " + std::to_string(cookie));
    return nullptr;
  }
};

// The desktop's notification service on the test bus: "summary / body" of each notice.
class FakeNotifications : public FakeBusService {
 public:
  explicit FakeNotifications(const std::string& address)
      : FakeBusService(address, "org.freedesktop.Notifications",
                       {{"/org/freedesktop/Notifications", kXml}}, &answer) {}

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "</interface></node>";

  static GVariant* answer(const Call& call, std::vector<std::string>& calls) {
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // A null skips a value. Of the eight arguments only the fourth and fifth, summary and body,
    // are taken, and they point into the parameters until they are copied in the next statement.
    g_variant_get(call.params, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body,
                  nullptr, nullptr, nullptr);
    calls.push_back(std::string(summary) + " / " + body);
    return g_variant_new("(u)", 1u);
  }
};

// The Secret Service on the test bus as far as a stored key is read: one key item in a
// collection that can be locked. Unlock hands out a prompt; the prompt's Completed comes before
// the prompt call's reply, and either unlocks or tells of a dismissal. Records "Unlock" and
// "Prompt <window>".
class FakeSecretService : public FakeBusService {
 public:
  static constexpr const char* kItem = "/org/freedesktop/secrets/collection/login/1";

  // Makes the state first and passes it on, so that the answer function and this object hold the
  // same one.
  FakeSecretService(const std::string& address, std::string secret, bool dismiss)
      : FakeSecretService(address, std::make_shared<State>(std::move(secret), dismiss)) {}

  // Changes the state directly, without a call over the bus, so that locking leaves nothing in the
  // recorded calls.
  void lock() {
    std::lock_guard lock(state_->mutex);
    state_->locked = true;
  }

 private:
  // Has a mutex of its own because lock() comes from the test's thread and cannot use the private
  // one of the base class. An answer takes the base's lock first and then this one; lock() takes
  // only this one, so the two cannot block each other.
  struct State {
    State(std::string s, bool d) : secret(std::move(s)), dismiss(d) {}
    std::mutex mutex;
    const std::string secret;
    const bool dismiss;
    bool locked = false;
  };
  static constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/p1";

  FakeSecretService(const std::string& address, std::shared_ptr<State> state)
      : FakeBusService(
            address, "org.freedesktop.secrets",
            {{"/org/freedesktop/secrets", kServiceXml}, {kItem, kItemXml}, {kPrompt, kPromptXml}},
            [state](const Call& call, std::vector<std::string>& calls) {
              return answer(*state, call, calls);
            }),
        state_(std::move(state)) {}

  static GVariant* answer(State& state, const Call& call, std::vector<std::string>& calls) {
    std::lock_guard lock(state.mutex);
    const std::string method = call.method;
    if (method == "OpenSession")
      return g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1");
    if (method == "SearchItems") {
      // The item stands in exactly one of the two lists, depending on the lock, and the other one
      // goes out empty.
      GVariantBuilder unlocked, locked;
      g_variant_builder_init(&unlocked, G_VARIANT_TYPE("ao"));
      g_variant_builder_init(&locked, G_VARIANT_TYPE("ao"));
      g_variant_builder_add(state.locked ? &locked : &unlocked, "o", kItem);
      return g_variant_new("(aoao)", &unlocked, &locked);
    }
    if (method == "Unlock") {
      calls.push_back("Unlock");
      // An empty list of unlocked objects with a prompt path tells the client that nothing is open
      // until the prompt has been run.
      return g_variant_new("(@aoo)", g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0),
                           kPrompt);
    }
    if (method == "Prompt") {
      const gchar* window = nullptr;
      g_variant_get(call.params, "(&s)", &window);
      calls.push_back(std::string("Prompt ") + window);
      // Changed before the signal goes out, so that a client searching again on Completed finds
      // the item unlocked.
      if (!state.dismiss) state.locked = false;
      // Completed carries a flag for dismissal and a result: the list with the one item when
      // unlocked, an empty string when dismissed. Signal and reply use the same connection, so
      // they arrive in the order sent, and a client that subscribes only after the reply misses
      // the signal.
      GVariant* result = state.dismiss ? g_variant_new_string("") : g_variant_new_objv(&kItem, 1);
      (void)g_dbus_connection_emit_signal(call.bus, nullptr, kPrompt,
                                          "org.freedesktop.Secret.Prompt", "Completed",
                                          g_variant_new("(bv)", state.dismiss, result), nullptr);
      return nullptr;
    }
    // GetSecret: the plain form, no parameters.
    return g_variant_new(
        "((o@ay@ays))", "/org/freedesktop/secrets/session/s1",
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, state.secret.data(), state.secret.size(), 1),
        "text/plain");
  }

  static constexpr const char* kServiceXml =
      "<node><interface name='org.freedesktop.Secret.Service'>"
      "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
      "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
      "<method name='SearchItems'><arg type='a{ss}' direction='in'/>"
      "<arg type='ao' direction='out'/><arg type='ao' direction='out'/></method>"
      "<method name='Unlock'><arg type='ao' direction='in'/>"
      "<arg type='ao' direction='out'/><arg type='o' direction='out'/></method>"
      "</interface></node>";
  static constexpr const char* kItemXml =
      "<node><interface name='org.freedesktop.Secret.Item'>"
      "<method name='GetSecret'><arg type='o' direction='in'/>"
      "<arg type='(oayays)' direction='out'/></method>"
      "</interface></node>";
  static constexpr const char* kPromptXml =
      "<node><interface name='org.freedesktop.Secret.Prompt'>"
      "<method name='Prompt'><arg type='s' direction='in'/></method>"
      "</interface></node>";

  // Shared with the answer function. This member is destroyed before the base class stops its
  // thread, so a call arriving in between still finds the state alive.
  std::shared_ptr<State> state_;
};

// A keyring still locked at a start with sealed records asks the user once, with the service's
// own prompt and no window of ours: unlocked, the records open; dismissed, they stay sealed and
// untouched, and nothing plain is written in their place.
TEST(KeyringUnlock, AStartAsksOnceAndOpensTheRecordsOnlyWhenTheUserUnlocks) {
  for (const bool dismiss : {false, true}) {
    SCOPED_TRACE(dismiss ? "dismissed" : "unlocked");
    auto bus = testing::desktop::start_session_bus();
    if (!bus) GTEST_SKIP() << testing::desktop::last_server_error();
    BusAddress env(bus->address);
    // The key is kept as base64 text in the secret: 32 bytes become 44 characters. The service
    // must be up before the first start, which reads this key.
    FakeSecretService keyring(bus->address, base::base64_encode(std::string(32, 'k')), dismiss);
    ASSERT_TRUE(keyring.serving());
    TempDir root;
    fs::create_directories(root / "data");
    // One start of the program as far as its records go: a new backend, with a protector that must
    // fetch the key again, on the same folders. The 1500 ms limit how long the store may wait for
    // the keyring.
    auto start = [&] {
      auto backend = std::make_shared<SecretBackend>();
      set_backend(backend);
      backend->system_.set_env("LOCALAPPDATA", (root / "local").string());
      return storage::init_protected_store(root / "data", 1500ms);
    };
    {
      auto first = start();
      ASSERT_TRUE(first.protect);
      ASSERT_TRUE(storage::write_protected_record(first, "install", base::Json{{"id", "abc"}}));
    }
    const std::string sealed =
        read_file(root / "local" / std::string(storage::kAppId) / "install.dpapi");
    ASSERT_FALSE(sealed.empty());
    // With the keyring open, the first start must manage without an unlock or a prompt.
    EXPECT_TRUE(keyring.calls().empty());

    keyring.lock();
    auto store = start();
    EXPECT_TRUE(store.protect);
    // The blank after "Prompt" is followed by an empty window name, so the prompt was given no
    // window of ours. Exactly one of each call means the user was asked once.
    EXPECT_EQ(keyring.calls(), (std::vector<std::string>{"Unlock", "Prompt "}));
    auto record = storage::read_protected_record(store, "install");
    auto why = storage::protected_records_unavailable(store);
    if (dismiss) {
      EXPECT_FALSE(record);
      ASSERT_TRUE(why);
      EXPECT_NE(why->find("gesperrt"), std::string::npos) << *why;
      // A refused write is what keeps the sealed record: with no key to be had, neither a plain
      // file nor a new sealed one may take its place.
      EXPECT_FALSE(storage::write_protected_record(store, "install", base::Json{{"id", "neu"}}));
      EXPECT_FALSE(fs::exists(root / "data" / "install.json"));
      EXPECT_EQ(read_file(store.folder / "install.dpapi"), sealed);
    } else {
      ASSERT_TRUE(record);
      EXPECT_EQ((*record)["id"], "abc");
      EXPECT_FALSE(why) << *why;
    }
  }
}

// Started from the menu or at login, a start that cannot go on says why where the user looks.
// A thread's loop is often ended before its thread has begun to run it (a service torn down
// right after its start); that run must end too, or the owner waits forever in its join.
TEST(QuitLoop, EndsARunThatBeginsAfterTheQuit) {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  // Runs the loop on a thread of its own, calls quit there first when asked, and says whether
  // the run ended within 10 s.
  auto run_ends = [&](bool quit_before_run) {
    // GLib's own g_main_loop_quit would have no effect here, because g_main_loop_run marks the
    // loop as running when it begins.
    if (quit_before_run) quit_loop(loop);
    std::promise<void> ended;
    std::thread runner([&] {
      // Only the thread that iterates the context may have it as its default, so it is set in the
      // runner and taken off before the result is reported.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
      ended.set_value();
    });
    if (!quit_before_run) {
      while (!g_main_loop_is_running(loop)) std::this_thread::sleep_for(1ms);
      quit_loop(loop);
    }
    // Waits on the promise and not on the thread, so that a run that does not end shows as false
    // instead of hanging the test in join.
    const bool in_time = ended.get_future().wait_for(10s) == std::future_status::ready;
    if (!in_time) g_main_loop_quit(loop);  // the run has begun by now: end it for the join
    runner.join();
    return in_time;
  };
  EXPECT_TRUE(run_ends(true));
  // Uses the same loop again, so the earlier quit must not keep it from running a second time.
  EXPECT_TRUE(run_ends(false));  // and one that is already running
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

TEST(StartFailure, ReachesTheDesktopsNotificationsNotOnlyStandardError) {
  auto bus = testing::desktop::start_session_bus();
  if (!bus) GTEST_SKIP() << testing::desktop::last_server_error();
  // In place before the program starts, since a notice sent while nobody owns the name would not
  // be recorded. The program gets the bus address in its own environment, so this process's
  // variable stays as it is.
  FakeNotifications notifications(bus->address);
  ASSERT_TRUE(notifications.serving());
  TempDir dir;
  // An entry without a value takes the variable out of the child's environment. With neither
  // DISPLAY nor WAYLAND_DISPLAY the program has no screen to connect to, which is the failure
  // wanted here.
  auto result = testing::run_process(testing::build_dir() / "wendrova", {"wendrova"},
                                     {{"WENDROVA_PLATFORM", "linux"},
                                      {"WENDROVA_PLATFORM_SERVICES", std::nullopt},
                                      {"DISPLAY", std::nullopt},
                                      {"WAYLAND_DISPLAY", std::nullopt},
                                      {"DBUS_SESSION_BUS_ADDRESS", bus->address},
                                      {"XDG_RUNTIME_DIR", dir.path().string()},
                                      {"LOCALAPPDATA", (dir / "local").string()},
                                      {"LSAN_OPTIONS", testing::desktop::toolkit_leak_options()}},
                                     60s);
  EXPECT_EQ(result.exit_code, 101) << result.err;
  auto calls = notifications.calls();
  // The program has ended by now, so its notice must have reached the service before the exit.
  ASSERT_EQ(calls.size(), 1u) << result.err;
  EXPECT_TRUE(calls[0].starts_with("Wendrova konnte nicht starten / ")) << calls[0];
  EXPECT_NE(calls[0].find("X-Server"), std::string::npos) << calls[0];
}

TEST(KeepAwake, InhibitsOnceAndReleasesWithTheSameCookie) {
  auto bus = testing::desktop::start_session_bus();
  if (!bus) GTEST_SKIP() << testing::desktop::last_server_error();
  BusAddress env(bus->address);
  FakeScreenSaver saver(bus->address);
  ASSERT_TRUE(saver.serving());

  auto system = open_session().system;
  system->keep_awake(true);
  ASSERT_TRUE(eventually([&] { return saver.calls().size() == 1; }));
  EXPECT_EQ(saver.calls()[0], "Inhibit Wendrova / Aufnahme läuft");
  system->keep_awake(true);  // already held
  // Gives a wrong second Inhibit time to arrive. It would then stand at index 1, where the release
  // is expected below.
  std::this_thread::sleep_for(200ms);
  system->keep_awake(false);
  ASSERT_TRUE(eventually([&] { return saver.calls().size() == 2; }));
  EXPECT_EQ(saver.calls()[1], "UnInhibit 4711");
  // A release sent here by mistake would show as an extra entry in the comparison at the end.
  system->keep_awake(false);  // nothing held
  system->keep_awake(true);
  ASSERT_TRUE(eventually([&] { return saver.calls().size() == 3; }));
  system.reset();  // the end of the program gives it back
  // Read without polling: the release has to have arrived by the time the destructor of the system
  // returns, as a program that ends gets no later chance.
  EXPECT_EQ(saver.calls(),
            (std::vector<std::string>{"Inhibit Wendrova / Aufnahme läuft", "UnInhibit 4711",
                                      "Inhibit Wendrova / Aufnahme läuft", "UnInhibit 4711"}));
}

TEST(KeepAwake, WithoutBusOrServiceNothingHappensAndNothingWaits) {
  TempDir root;
  auto bus = testing::desktop::start_session_bus();
  std::vector<std::string> addresses{"unix:path=" + (root / "no-bus").string()};
  // Without a bus daemon on the machine this case is left out, and the one with the missing socket
  // still runs.
  if (bus) addresses.push_back(bus->address);  // a bus without a screen saver
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    BusAddress env(address);
    auto system = open_session().system;
    // A call that waited for the missing service would take the bus's 25 s call limit; what
    // goes out without an answer returns at once, whatever else keeps the machine busy.
    auto start = std::chrono::steady_clock::now();
    system->keep_awake(true);
    system->keep_awake(false);
    system->keep_awake(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    system.reset();
    // Measured from the same start, so the end of the service, which may have a release to send,
    // must not wait for an answer either.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(SessionSystem, FactsOfTheProcess) {
  auto system = open_session().system;
  EXPECT_EQ(system->process_id(), static_cast<std::uint32_t>(::getpid()));
  const std::string version = system->os_version();
  EXPECT_NE(version.find("Linux"), std::string::npos) << version;
  // Neither the key nor the quotes of a line in os-release may show up in the text, only its
  // value.
  EXPECT_EQ(version.find("PRETTY_NAME"), std::string::npos) << version;
  EXPECT_EQ(version.find('"'), std::string::npos) << version;
  {
    // In a block of its own, so that the variable is back to its old state before the next case
    // removes it.
    ScopedEnv data("XDG_DATA_HOME", "/srv/daten");
    EXPECT_EQ(system->default_local_data_dir(), "/srv/daten");
  }
  ScopedEnv none("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/anna");
  EXPECT_EQ(system->default_local_data_dir(), "/home/anna/.local/share");
  EXPECT_EQ(system->env("HOME"), "/home/anna");
}

// ---------------------------------------------------------------- start at login

std::string own_exe() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(XdgAutostart, WritesTheEntryAndReadsItsState) {
  TempDir config;
  ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  auto autostart = open_session().autostart;
  const fs::path entry = config / "autostart" / "Parlendo.desktop";

  EXPECT_EQ(autostart->is_enabled("Parlendo"), false);
  ASSERT_TRUE(autostart->enable("Parlendo", {}));
  // Compares the whole file. The path is quoted in Exec, which is a command line, but not in
  // TryExec, which is a plain path.
  EXPECT_EQ(read_file(entry), "[Desktop Entry]\nType=Application\nName=Parlendo\nExec=\"" +
                                  own_exe() + "\"\nTryExec=" + own_exe() +
                                  "\nX-GNOME-Autostart-enabled=true\nNoDisplay=false\n");
  EXPECT_EQ(autostart->is_enabled("Parlendo"), true);
  EXPECT_EQ(autostart->is_enabled("Andere"), false);

  // The desktop's own switch writes one of these into the entry.
  for (const char* off :
       {"Hidden=true", "X-GNOME-Autostart-enabled=false", " X-GNOME-Autostart-enabled = false "}) {
    SCOPED_TRACE(off);
    // The last variant has blanks around key and value, which must not hide the switch.
    write_file(entry, std::string("[Desktop Entry]\nType=Application\n") + off + "\n");
    EXPECT_EQ(autostart->is_enabled("Parlendo"), false);
  }
  // Hidden stands in another group here and says nothing about the entry itself, so the entry
  // still counts as enabled.
  write_file(entry, "[Desktop Entry]\nExec=x\n[Desktop Action neu]\nHidden=true\n");
  EXPECT_EQ(autostart->is_enabled("Parlendo"), true);

  ASSERT_TRUE(autostart->enable("Parlendo", {"--meeting"}));  // renews the entry
  // The closing quote of the program, a blank, then the quoted argument at the end of the line.
  EXPECT_NE(read_file(entry).find("\" \"--meeting\"\n"), std::string::npos);
  EXPECT_EQ(autostart->is_enabled("Parlendo"), true);
  ASSERT_TRUE(autostart->disable("Parlendo"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart->is_enabled("Parlendo"), false);
  EXPECT_TRUE(autostart->disable("Parlendo"));  // nothing there is fine
  // Only the entry is left behind, no temporary file.
  EXPECT_TRUE(fs::is_empty(config / "autostart"));
}

TEST(XdgAutostart, FallsBackToHomeAndRefusesNamesThatAreNoFileName) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home_env("HOME", home.path().string());
  auto autostart = open_session().autostart;
  ASSERT_TRUE(autostart->enable("Parlendo", {}));
  EXPECT_TRUE(fs::exists(home / ".config/autostart/Parlendo.desktop"));
  // Each of these would give no usable file name or one outside the autostart folder:
  // "../Parlendo" would end up in .config itself, which the last check looks for.
  for (const char* bad : {"", ".", "..", "../Parlendo", "a/b", "zwei\nZeilen"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(autostart->enable(bad, {}));
    EXPECT_FALSE(autostart->is_enabled(bad));
    EXPECT_FALSE(autostart->disable(bad));
  }
  EXPECT_FALSE(fs::exists(home / ".config/Parlendo.desktop"));
}

// For a running program whose file was replaced or removed, Linux adds " (deleted)" to the target
// of /proc/self/exe. The ending is cut off, unless a file with exactly that name exists, as the
// one written here does.
TEST(XdgAutostart, NamesTheProgramAtItsPathAfterItsFileWasReplaced) {
  TempDir dir;
  const std::string odd = (dir / "w (deleted)").string();
  write_file(odd, "");
  struct Case {
    std::string link;
    std::string program;
  } cases[] = {
      {"/usr/bin/wendrova", "/usr/bin/wendrova"},
      {"/usr/bin/wendrova (deleted)", "/usr/bin/wendrova"},
      {(dir / "neu (deleted)").string(), (dir / "neu").string()},
      // A file that really has this name is the program.
      {odd, odd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(program_path_from_link(c.link), c.program);
  }
}

// Two layers of escaping follow each other. The argument a\b becomes a\\b inside the quotes and
// a\\\\b in the file; $HOME becomes \$HOME and then \\$HOME. A percent sign is doubled because a
// single one starts a field code such as %f.
TEST(XdgAutostart, ExecValueQuotesEveryArgument) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string exec;
  } cases[] = {
      {"/usr/bin/wendrova", {}, R"("/usr/bin/wendrova")"},
      {"/opt/mein programm/w",
       {"--datei", "a b.wav"},
       R"("/opt/mein programm/w" "--datei" "a b.wav")"},
      // Inside quotes: \" \` \$ \\ ; then the file's own escape doubles every backslash.
      {"/p",
       {"say \"hi\"", "$HOME", "`id`", "a\\b"},
       R"("/p" "say \\"hi\\"" "\\$HOME" "\\`id\\`" "a\\\\b")"},
      {"/p", {"100%", "%f"}, R"("/p" "100%%" "%%f")"},
      {"/p", {"zwei\nZeilen", "tab\t"}, R"("/p" "zwei\nZeilen" "tab\t")"},
      {"/p", {""}, R"("/p" "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(desktop_exec_value(c.program, c.args), c.exec);
  }
}

// ---------------------------------------------------------------- URLs

// A fake xdg-open first on PATH that writes its pid and arguments, one a line.
class UrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    // Written to a second name and then moved: the rename happens in one step, so a reader that
    // sees the file finds it complete. The first line is the shell's own pid, which is that of the
    // child started by the opener.
    write_file(bin_ / "xdg-open",
               "#!/bin/sh\nout=" + (dir_ / "argv").string() +
                   "\n{ echo $$; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\""
                   "\nmv \"$out.tmp\" \"$out\"\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    // The fake is found first; the system folders stay because the script needs mv.
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  // Waits up to 5 s for the fake to have run, otherwise nothing is returned. Element 0 is the pid
  // and the arguments follow from 1.
  std::optional<std::vector<std::string>> recorded() {
    if (!eventually([&] { return fs::exists(dir_ / "argv"); })) return std::nullopt;
    std::vector<std::string> lines;
    std::string text = read_file(dir_ / "argv"), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
  TempDir dir_;
  // Built from dir_, which must therefore be declared before it.
  fs::path bin_ = dir_ / "bin";
  std::optional<ScopedEnv> path_;
};

TEST_F(UrlOpenerTest, HandsTheUrlAsTheOnlyArgumentAndReapsTheChild) {
  auto urls = open_session().urls;
  // Blanks, quotes, a command substitution and a pipe sign: if a shell took part on the way, the
  // text would arrive changed or in several pieces.
  const std::string url = "https://example.org/a b?x=1&y=$(id);`id`|'q'";
  ASSERT_TRUE(urls->open_url(url));
  auto argv = recorded();
  ASSERT_TRUE(argv);
  // The pid and a single argument.
  ASSERT_EQ(argv->size(), 2u);
  EXPECT_EQ((*argv)[1], url);
  // Once it has ended the child is gone entirely: no zombie is left.
  const fs::path proc = "/proc/" + (*argv)[0];
  // A zombie keeps its folder in /proc until its parent has waited for it, so only a reaped child
  // makes the folder disappear.
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << read_file(proc / "stat");
}

TEST_F(UrlOpenerTest, RefusesWhatCouldBecomeAnOptionAndReportsAMissingHandler) {
  auto urls = open_session().urls;
  // A leading dash would be read as an option by xdg-open; the empty text and control characters,
  // DEL among them, must be refused as well.
  for (const char* bad : {"-x", "--help", "", "https://a\n-x", "https://a\tb", "https://a\x7f"}) {
    SCOPED_TRACE(bad);
    auto opened = urls->open_url(bad);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
  }
  // A handler started by mistake runs on its own, so it gets a moment to leave its file before the
  // check that there is none.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir_ / "argv"));

  // Names a folder that was never created, so no xdg-open can be found, neither the fake nor one
  // installed on the machine.
  ScopedEnv empty_path("PATH", bin_.string() + "/leer");
  auto opened = urls->open_url("https://example.org/");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("xdg-open"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace wendrova::platform::linuxdesk::session_test
