// The console tool as a real process: `wendrova --archiv ...` against the stand-in, each data
// folder a computer of its own.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "archive/cli.h"
#include "archive/pairing.h"
#include "base/json.h"
#include "standin/server.h"
#include "support/process.h"
#include "support/support.h"

namespace wendrova::archive {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
    ASSERT_TRUE(server_.start());
  }

  // The folder decides which computer a process is: the same folder in a later run finds the
  // earlier sign-in and key again.
  std::map<std::string, std::optional<std::string>> env(const testing::TempDir& folder) {
    return {{"WENDROVA_PLATFORM", "headless"},
            {"LOCALAPPDATA", folder.path().string()},
            {"APPDATA", std::nullopt},
            {"PARLENDO_API", server_.base_url()}};
  }

  ProcessResult tool(const testing::TempDir& folder, std::vector<std::string> args) {
    // The argument list includes the program name, so {"status"} becomes "wendrova --archiv
    // status".
    args.insert(args.begin(), {"wendrova", "--archiv"});
    return testing::run_process(program_, args, env(folder));
  }

  // The tool with one line on standard input, through a shell redirection.
  ProcessResult tool_with_input(const testing::TempDir& folder, const std::string& args,
                                const std::string& line) {
    testing::write_file(folder / "input.txt", line);
    // exec replaces the shell, so the exit code is the tool's own. The arguments are pasted in
    // unquoted and split at blanks, which "koppeln -" relies on; pass only words without special
    // meaning to the shell.
    const std::string command = "exec '" + program_.string() + "' --archiv " + args + " < '" +
                                (folder / "input.txt").string() + "'";
    return testing::run_process("/bin/sh", {"sh", "-c", command}, env(folder));
  }

  // `anmelden`: the mailed code is only known after the login request, so the process reads
  // it from a pipe that is fed once the stand-in has mailed it.
  void sign_in(const testing::TempDir& folder, const std::string& email) {
    const auto fifo = folder / "code.fifo";
    ASSERT_TRUE(testing::make_fifo(fifo));
    // Counted before the process starts. Otherwise the code mailed for an earlier sign-in could be
    // taken for the new one.
    std::size_t mails = 0;
    {
      std::lock_guard guard(server_.state().mutex);
      mails = server_.state().mails.size();
    }
    const std::string command = "exec '" + program_.string() + "' --archiv anmelden " + email +
                                " < '" + fifo.string() + "'";
    // Must start before the pipe is opened for writing, because that open blocks until there is a
    // reader.
    testing::Process process("/bin/sh", {"sh", "-c", command}, env(folder));
    std::ofstream to_program(fifo, std::ios::binary);  // waits for the shell to open its end
    ASSERT_TRUE(to_program.is_open());
    std::string code;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         code.empty() && std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard guard(server_.state().mutex);
        // The newline completes the line that the tool reads as its code.
        if (server_.state().mails.size() > mails) code = server_.state().mails.back().code + "\n";
      }
      if (code.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(code.empty()) << "no login code was mailed";
    // The flush pushes the code into the pipe, and the stream's state tells whether that worked.
    ASSERT_TRUE(to_program.write(code.data(), static_cast<std::streamsize>(code.size())).flush());
    to_program.close();
    const ProcessResult r = process.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "angemeldet\n");
    EXPECT_EQ(r.err, kCodePrompt);
  }

  void put_in_team(const std::string& email) {
    auto client = api::make_api_client(server_.base_url()).value();
    api::HttpRequest r;
    r.method = api::HttpMethod::Post;
    r.url = server_.base_url() + "/_standin/team";
    r.body = base::to_compact_json(
        base::Json{{"email", email}, {"teamId", "team-9"}, {"name", "Kanzlei"}});
    r.content_type = "application/json";
    auto reply = client.http->send(r);
    ASSERT_TRUE(reply && reply->status == 200);
  }

  // The expected text comes without the "archiv: " prefix and newline, which are added here;
  // standard output must stay empty.
  static void expect_failure(const ProcessResult& r, std::string_view text) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "archiv: " + std::string(text) + "\n");
  }

  const std::filesystem::path program_ = testing::build_dir() / "wendrova";
  standin::Server server_;
};

TEST_F(ConsoleTest, BadUsageAnywhereOnTheCommandLine) {
  testing::TempDir folder;
  expect_failure(tool(folder, {}), kCliUsage);
  expect_failure(tool(folder, {"Status"}), kCliUsage);
  // --archiv also counts after another flag, and the subcommand is the word that follows it.
  expect_failure(
      testing::run_process(program_, {"wendrova", "--leise", "--archiv", "help"}, env(folder)),
      kCliUsage);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ConsoleTest, SwitchOnJoinByRecoveryKeyAndByPairingCode) {
  testing::TempDir first, second, third, outsider;
  sign_in(first, "chef@kanzlei.de");
  put_in_team("chef@kanzlei.de");

  const ProcessResult on = tool(first, {"einschalten"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  const std::string prefix = "Wiederherstellungsschlüssel: ";
  ASSERT_TRUE(on.out.starts_with(prefix)) << on.out;
  // Checked before the key is cut out: prefix, 39 characters and a newline, nothing else.
  ASSERT_EQ(on.out.size(), prefix.size() + 39 + 1);
  const std::string key = on.out.substr(prefix.size(), 39);

  sign_in(second, "b@kanzlei.de");
  put_in_team("b@kanzlei.de");
  std::string lower = key, blanks = key, digits = key;
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : blanks) c = c == '-' ? ' ' : c;
  // Digits that look like letters must be read as those letters: a key part "BOI" typed as "801"
  // still has to fit.
  for (char& c : digits) c = c == 'O' ? '0' : c == 'I' ? '1' : c == 'B' ? '8' : c;
  // The same folder joins three times, so joining again when already joined must succeed too.
  for (const auto& typed : {lower, blanks, digits}) {
    const ProcessResult joined = tool(second, {"koppeln", typed});
    EXPECT_EQ(joined.exit_code, 0) << typed << ": " << joined.err;
    EXPECT_EQ(joined.out, "gekoppelt\n");
  }
  const ProcessResult piped = tool_with_input(second, "koppeln -", lower + "\n");
  EXPECT_EQ(piped.out, "gekoppelt\n") << piped.err;
  EXPECT_TRUE(tool(second, {"status"}).out.ends_with("\ngekoppelt: true\n"));

  const ProcessResult code = tool(first, {"code"});
  ASSERT_EQ(code.exit_code, 0) << code.err;
  ASSERT_TRUE(code.out.starts_with("Code: "));
  sign_in(third, "c@kanzlei.de");
  put_in_team("c@kanzlei.de");
  // The first line is the server's JSON; comparing from the first newline on leaves only the local
  // pairing state.
  EXPECT_EQ(tool(third, {"status"}).out.substr(tool(third, {"status"}).out.find('\n')),
            "\ngekoppelt: false\n");
  // Skips the 6 characters of "Code: " and takes the 19 of the code.
  const ProcessResult paired = tool(third, {"koppeln", code.out.substr(6, 19)});
  EXPECT_EQ(paired.exit_code, 0) << paired.err;
  EXPECT_EQ(paired.out, "gekoppelt\n");

  // The third computer already has the key, yet a code of the wrong length is still refused.
  expect_failure(tool(third, {"koppeln", "ABCDE-FGHIJ"}), kCodeLength);
  sign_in(outsider, "fremd@example.org");
  // This account is signed in but was never put into a team.
  expect_failure(tool(outsider, {"einschalten"}), kOnlyInTeam);
}

}  // namespace
}  // namespace wendrova::archive
