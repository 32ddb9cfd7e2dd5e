#include "archive/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>

#include "archive/keys.h"
#include "archive/pairing.h"
#include "archive_fixture.h"
#include "platform/headless/headless.h"
#include "standin/server.h"
#include "support/support.h"

namespace wendrova::archive {
namespace {

using platform::headless::HeadlessFiles;

// Covers no word at all, wrong case, an unknown word, a known word with a tail, and an empty word.
// Subcommands must match exactly.
TEST_F(CliTest, BadUsageGivesTheUsageLineAndSendsNothing) {
  Folder f;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"Status"}, {"help"}, {"status-"}, {""}}) {
    const ToolRun r = run(f, args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "archiv: " + std::string(kCliUsage) + "\n");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CliTest, SignInSendsTheCodeOfOneTrimmedLine) {
  Folder f;
  // The stand-in's code is random, so both answers are given here.
  answer("/v1/account/login", 200, R"({"requestId":"req-7"})");
  answer("/v1/account/verify", 200, "{}");
  // Only the first line counts: the blanks and the carriage return are trimmed off and "rest" is
  // ignored, as is the surplus argument.
  const ToolRun r = run(f, {"anmelden", "a@praxis.de", "extra"}, "  123456\r\nrest\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "angemeldet\n");
  EXPECT_EQ(r.err, kCodePrompt);
  EXPECT_EQ(server_.requests_to("/v1/account/login").at(0).json(),
            (Json{{"email", "a@praxis.de"}}));
  EXPECT_EQ(server_.requests_to("/v1/account/verify").at(0).json(),
            (Json{{"requestId", "req-7"}, {"code", "123456"}}));
}

TEST_F(CliTest, SignInAgainstTheRealCodeCheck) {
  Folder f;
  // End of input: an empty code goes out and the server's refusal is the failure.
  ToolRun r = run(f, {"anmelden", "a@praxis.de"}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(kCodePrompt) + "archiv: Der Code stimmt nicht.\n");
  EXPECT_EQ(server_.requests_to("/v1/account/verify").back().json().value()["code"], "");

  // Without an address the tool does no check of its own; an empty one is sent and the server's
  // text becomes the failure.
  r = run(f, {"anmelden"});
  EXPECT_EQ(r.err, "archiv: Bitte gib eine gültige E-Mail-Adresse ein.\n");
  EXPECT_EQ(server_.requests_to("/v1/account/login").back().json().value(), (Json{{"email", ""}}));

  // A login reply without requestId does not stop the sign-in; the verify request then carries an
  // empty id.
  answer("/v1/account/login", 200, "{}");
  r = run(f, {"anmelden", "a@praxis.de"}, "1\n");
  EXPECT_EQ(server_.requests_to("/v1/account/verify").back().json().value()["requestId"], "");

  // The byte 0xff never occurs in UTF-8. The tool has to refuse such a line itself, so the number
  // of verify requests must stay the same.
  const std::size_t verifies = server_.requests_to("/v1/account/verify").size();
  r = run(f, {"anmelden", "a@praxis.de"}, "12\xff\n");
  EXPECT_EQ(r.result.failure, "Die Eingabe ist kein gültiges UTF-8.");
  EXPECT_EQ(server_.requests_to("/v1/account/verify").size(), verifies);
}

TEST_F(CliTest, SwitchOnPairAndJoinFromThreeFolders) {
  Folder first, second, third;
  sign_in(first, "chef@praxis.de");

  ToolRun status = run(first, {"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, R"({"enabled":false,"keyId":1,"mail":false,"role":"owner","slack":false,)"
                        R"("team":{"id":"team-1","name":"Praxis"}})"
                        "\ngekoppelt: false\n");

  const ToolRun on = run(first, {"einschalten"});
  ASSERT_EQ(on.code, 0) << on.err;
  const std::string prefix = "Wiederherstellungsschlüssel: ";
  ASSERT_TRUE(on.out.starts_with(prefix));
  // Cuts off the prefix and the final newline, leaving the bare key.
  const std::string recovery = on.out.substr(prefix.size(), on.out.size() - prefix.size() - 1);
  EXPECT_EQ(recovery.size(), 39u);
  EXPECT_EQ(on.err, "");
  EXPECT_TRUE(run(first, {"status"}).out.ends_with("\ngekoppelt: true\n"));

  // Recovery key in lower case with blanks, read from standard input.
  sign_in(second, "b@praxis.de");
  std::string typed = recovery;
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  const ToolRun joined = run(second, {"koppeln", "-"}, typed + "\n");
  EXPECT_EQ(joined.out, "gekoppelt\n") << joined.err;
  EXPECT_EQ(storage::load_archive_state(second.store)->key,
            storage::load_archive_state(first.store)->key);
  // The typed recovery key must not reach the server in any request so far, neither from the
  // computer that created it nor from the one that joined with it.
  for (const auto& r : server_.requests())
    EXPECT_EQ(r.body.find(normalize_code(recovery)), std::string::npos) << r.path;

  // The code comes from the second computer, which shows that one that joined can admit others as
  // well.
  const ToolRun code = run(second, {"code"});
  ASSERT_EQ(code.code, 0) << code.err;
  ASSERT_TRUE(code.out.starts_with("Code: "));
  // "Code: " is 6 characters, the code 19, the newline 1; the same offsets cut out the code below.
  EXPECT_EQ(code.out.size(), 6u + 19u + 1u);

  sign_in(third, "c@praxis.de");
  const ToolRun paired = run(third, {"koppeln", code.out.substr(6, 19), "ignored"});
  EXPECT_EQ(paired.out, "gekoppelt\n") << paired.err;
  EXPECT_EQ(storage::load_archive_state(third.store)->key,
            storage::load_archive_state(first.store)->key);
}

TEST_F(CliTest, FailuresAreOneArchivLine) {
  Folder f;
  // Without a stored archive key the command fails locally, before anything is sent.
  ToolRun r = run(f, {"code"});
  EXPECT_EQ(r.err, "archiv: Dieser Computer hat das Archiv noch nicht.\n");
  EXPECT_TRUE(server_.requests().empty());

  // The team is asked for before the code is judged: "ABCD" is too short, but the failure reported
  // is the missing team, after one request.
  r = run(f, {"koppeln", "ABCD"});
  EXPECT_EQ(r.err, "archiv: Das Archiv gibt es nur im Team.\n");
  EXPECT_EQ(server_.requests_to("/v1/archive").size(), 1u);

  sign_in(f, "chef@praxis.de");
  r = run(f, {"koppeln", "ABCD-EFGH-IJKL-MNOP-QRST"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "archiv: " + std::string(kCodeLength) + "\n");
  // A missing argument is treated as an empty code and so fails on its length.
  r = run(f, {"koppeln"});
  EXPECT_EQ(r.err, "archiv: " + std::string(kCodeLength) + "\n");

  server_.stop();
  r = run(f, {"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "archiv: " + std::string(api::kNoConnectionText) + "\n");
}

TEST_F(CliTest, ASaveFailureAfterSetupIsOneFailureLineThatCarriesTheKey) {
  Folder f;
  sign_in(f, "chef@praxis.de");
  // Armed only after the sign-in, so that it hits what the setup stores. The server has the
  // archive by then, which is why the failure text must still hand over the key.
  hl_->files_.fail(HeadlessFiles::Op::kRename, f.dir.path().string(), EACCES);
  const ToolRun r = run(f, {"einschalten"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string marker = " Wiederherstellungsschlüssel: ";
  // Splits the line at the marker: the system error must stand before it, and after it exactly 39
  // characters of key and a newline.
  const auto at = r.err.find(marker);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("archiv: ")) << r.err;
  EXPECT_NE(r.err.substr(0, at).find("(os error"), std::string::npos) << r.err;
  ASSERT_TRUE(r.err.ends_with("\n"));
  EXPECT_EQ(std::ranges::count(r.err, '\n'), 1);
  const std::string recovery = r.err.substr(at + marker.size(), 39);
  EXPECT_EQ(at + marker.size() + 39 + 1, r.err.size()) << r.err;

  // The key in that line is the one the server keeps: another computer joins with it.
  Folder other;
  sign_in(other, "b@praxis.de");
  EXPECT_EQ(run(other, {"koppeln", recovery}).out, "gekoppelt\n");
}

TEST_F(CliTest, UploadWithoutRecordOrFolderCountsNothingAndSendsNothing) {
  Folder f;
  // Nothing to upload is a success with a count of zero, even without sign-in.
  const ToolRun none = run(f, {"hochladen"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "0 hochgeladen\n");
  sign_in(f, "a@praxis.de");
  ASSERT_EQ(run(f, {"einschalten"}).code, 0);
  // Drops the requests of sign-in and setup, so that the emptiness check below sees the upload
  // alone.
  server_.clear_requests();
  const ToolRun empty = run(f, {"hochladen"});
  EXPECT_EQ(empty.out, "0 hochgeladen\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST(CliArgs, SecondArgIsTheSubcommandsArgument) {
  // Too few words give an empty string rather than an error, which the subcommands then judge like
  // any other input.
  EXPECT_EQ(second_arg({}), "");
  EXPECT_EQ(second_arg({"koppeln"}), "");
  EXPECT_EQ(second_arg({"koppeln", "ABC", "x"}), "ABC");
}

}  // namespace
}  // namespace wendrova::archive
