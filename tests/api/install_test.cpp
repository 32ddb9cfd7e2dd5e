/*
 * Checks how the installation record is kept on disk: its exact JSON text, what is accepted when
 * reading it back, and which calls rewrite it. A test either saves a record and compares the file,
 * or plants a file by hand and asks the readers and setters about it. The setters take an
 * installation id and must leave the record alone when that id is not the stored one. The later
 * tests inject a failing rename and a broken protector, and then store a record in protected form.
 */
#include "api/install.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "api_test_support.h"
#include "platform/headless/headless.h"
#include "support/support.h"

namespace wendrova::api {
namespace {

using platform::headless::HeadlessFiles;
using platform::headless::HeadlessProtector;
using testing::read_file;
using testing::write_file;

class InstallRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hl_ = &platform::headless::install();
    store_ = plain_install_store(dir_.path());
  }
  std::filesystem::path file() const { return dir_ / "install.json"; }

  // Not owned; it points at the backend that install() returns by reference, so that a test can
  // make renames or the protector fail.
  platform::headless::HeadlessBackend* hl_ = nullptr;
  // Declared before store_, so the directory object is destroyed after the store that was built
  // from its path.
  testing::TempDir dir_;
  InstallStore store_;
};

TEST_F(InstallRecordTest, WritesPrettyJsonInFixedOrderWithOptionalKeysOnlyWhenPresent) {
  // Install is filled by position: id, token, server, email, relogin, swiss, swissOffered. Three
  // neighbouring fields are optional strings, so swapping two of them still compiles.
  Install full{"id-1", "tok", "http://s", "a@b.de", "old@b.de", "https://ch.node", true};
  ASSERT_TRUE(write_install(store_, full));
  EXPECT_EQ(read_file(file()),
            "{\n  \"installId\": \"id-1\",\n  \"token\": \"tok\",\n  \"server\": \"http://s\",\n"
            "  \"email\": \"a@b.de\",\n  \"relogin\": \"old@b.de\",\n"
            "  \"swiss\": \"https://ch.node\",\n  \"swissOffered\": true\n}");
  EXPECT_EQ(load_install(store_), full);

  // An empty e-mail is present and written; absent keys and a false flag are left out.
  Install bare{"id-2", "tok", "http://s", "", std::nullopt, std::nullopt, false};
  // Saving over the full record shows that a save replaces the whole file: relogin, swiss and
  // swissOffered must vanish, not linger from the first write.
  ASSERT_TRUE(save_install(store_, bare));
  EXPECT_EQ(read_file(file()),
            "{\n  \"installId\": \"id-2\",\n  \"token\": \"tok\",\n  \"server\": \"http://s\",\n"
            "  \"email\": \"\"\n}");
  EXPECT_EQ(load_install(store_), bare);
}

TEST_F(InstallRecordTest, ReadingIsLenientAboutFormAndStrictAboutContent) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Unknown keys, another key order and null for an optional key are accepted. A missing or
  // mistyped required key, a mistyped optional one, a repeated key, trailing text, a non-object
  // and an empty file each make the record unreadable.
  const Case cases[] = {
      {R"({"server":"s","token":"t","installId":"i","extra":[1]})", true},
      {R"({"installId":"i","token":"t","server":"s","email":null,"swiss":null})", true},
      {R"({"installId":"i","token":"t"})", false},
      {R"({"installId":7,"token":"t","server":"s"})", false},
      {R"({"installId":"i","token":"t","server":"s","installId":"j"})", false},
      {R"({"installId":"i","token":"t","server":"s","swissOffered":"yes"})", false},
      {R"({"installId":"i","token":"t","server":"s","email":3})", false},
      {R"({"installId":"i","token":"t","server":"s"} x)", false},
      {R"(["i","t","s"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(read_install_file(store_.records, store_.name).has_value(), c.readable) << c.text;
  }
  write_file(file(), R"({"installId":"i","token":"t","server":"s","email":null})");
  auto read = read_install(store_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->email, std::nullopt);
  EXPECT_FALSE(read->swiss_offered);
}

TEST_F(InstallRecordTest, EmptyTokenCountsAsNoRecordButKeepsItsSwissNode) {
  write_file(file(), R"({"installId":"i","token":"","server":"http://s","swiss":"https://n"})");
  EXPECT_EQ(read_install(store_), std::nullopt);
  EXPECT_EQ(load_install(store_), std::nullopt);
  // The file itself still parses, so it is read_install that turns the empty token into no record,
  // not the parser.
  EXPECT_TRUE(read_install_file(store_.records, store_.name));
  // The node belongs to the server it was stored with; asking for another server yields nothing.
  EXPECT_EQ(stored_swiss_node(store_, "http://s"), "https://n");
  EXPECT_EQ(stored_swiss_node(store_, "http://other"), std::nullopt);
}

// An unknown key survives only as long as nobody rewrites the file, which shows whether a
// call wrote.
constexpr char kWithMarker[] =
    R"({"installId":"i","token":"t","server":"s","email":"a@b.de","marker":1})";
constexpr char kReloginMarker[] =
    R"({"installId":"i","token":"t","server":"s","email":"a@b.de","relogin":"x@b.de","marker":1})";

bool rewritten(const std::filesystem::path& path) {
  return read_file(path).find("marker") == std::string::npos;
}

TEST_F(InstallRecordTest, SetAccountEmailWritesOnlyWhenSomethingChanges) {
  write_file(file(), kWithMarker);
  set_account_email(store_, "other-id", "new@b.de");
  EXPECT_FALSE(rewritten(file())) << "a replaced installation must not be touched";
  // Relies on the marker having survived the call above, so the file need not be planted again.
  set_account_email(store_, "i", "a@b.de");
  EXPECT_FALSE(rewritten(file())) << "same address, no relogin: nothing to write";

  write_file(file(), kReloginMarker);
  // The address is the same as before, but the pending relogin makes this a change: signing in
  // with an address drops the request.
  set_account_email(store_, "i", "a@b.de");
  ASSERT_TRUE(rewritten(file()));
  auto read = load_install(store_);
  EXPECT_EQ(read->email, "a@b.de");
  EXPECT_EQ(read->relogin, std::nullopt);

  // Signing out keeps a pending sign-in-again request.
  write_file(file(), kReloginMarker);
  set_account_email(store_, "i", std::nullopt);
  read = load_install(store_);
  EXPECT_EQ(read->email, std::nullopt);
  EXPECT_EQ(read->relogin, "x@b.de");
}

TEST_F(InstallRecordTest, StoreSwissNodeTrimsAndTreatsBlankAsNone) {
  write_file(file(), R"({"installId":"i","token":"t","server":"s","marker":1})");
  // Trimming leaves nothing, which equals the missing swiss key, and a missing swissOffered reads
  // as false, so there is no difference to write.
  store_swiss_node(store_, "i", " \t ", false);
  EXPECT_FALSE(rewritten(file())) << "blank node and false flag equal the stored state";
  store_swiss_node(store_, "other", "https://n", true);
  EXPECT_FALSE(rewritten(file()));

  store_swiss_node(store_, "i", "  https://ch.example/ \n", false);
  auto read = load_install(store_);
  // Only the outer whitespace goes; the trailing slash stays in the file.
  EXPECT_EQ(read->swiss, "https://ch.example/");
  EXPECT_FALSE(read->swiss_offered);

  store_swiss_node(store_, "i", "   ", true);
  read = load_install(store_);
  EXPECT_EQ(read->swiss, std::nullopt);
  EXPECT_TRUE(read->swiss_offered);
  // The closing quote in the search text matters: without it the swissOffered key, which is
  // written here, would match too.
  EXPECT_EQ(read_file(file()).find("\"swiss\""), std::string::npos);
}

TEST_F(InstallRecordTest, ClearReloginRemovesOnlyTheRequest) {
  write_file(file(), kReloginMarker);
  ASSERT_TRUE(clear_relogin(store_));
  auto read = load_install(store_);
  EXPECT_EQ(read->relogin, std::nullopt);
  EXPECT_EQ(read->email, "a@b.de");
}

TEST_F(InstallRecordTest, WriteFailuresAreReportedAndLeaveTheOldRecord) {
  Install old{"id-1", "tok", "s", std::nullopt, std::nullopt, std::nullopt, false};
  ASSERT_TRUE(save_install(store_, old));
  // Failing the rename hits the last step of the save, so the old file must still be in place.
  // EACCES gives the 13 in the expected message.
  hl_->files_.fail(HeadlessFiles::Op::kRename, "install", EACCES);
  Install next = old;
  next.install_id = "id-2";
  auto saved = save_install(store_, next);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("(os error 13)"), std::string::npos) << saved.error();
  EXPECT_EQ(load_install(store_), old);

  // A copy, so that turning protection on does not change the plain store of the fixture.
  InstallStore sealed = store_;
  sealed.records.protect = true;
  hl_->protector_.set_mode(HeadlessProtector::Mode::kBroken);
  // A record that cannot be protected must make the save fail.
  EXPECT_FALSE(save_install(sealed, next));
}

TEST_F(InstallRecordTest, ProtectedRecordsRoundTripThroughTheCodec) {
  InstallStore sealed = store_;
  sealed.records.protect = true;
  Install rec{"id-1", "secret-token", "s", "a@b.de", std::nullopt, std::nullopt, false};
  ASSERT_TRUE(save_install(sealed, rec));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "install.json")) << "no plain copy";
  // The protected record lives under its own file name, and the token must not be readable in its
  // bytes.
  EXPECT_EQ(read_file(dir_ / "install.dpapi").find("secret-token"), std::string::npos);
  EXPECT_EQ(load_install(sealed), rec);
}

}  // namespace
}  // namespace wendrova::api
