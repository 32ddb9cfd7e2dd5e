#include "meetings/protocol_delivery.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "account/account.h"
#include "api/install.h"
#include "bridge/bridge_fixture.h"
#include "crypto/cipher.h"
#include "meetings/meeting_edits.h"
#include "meetings/meeting_views.h"
#include "meetings/protocol_share.h"
#include "outbox/outbox.h"
#include "standin/server.h"
#include "standin/standin_protocol.h"

namespace wendrova::meetings {
namespace {

// The part before the dash is kStart in milliseconds, so the id and created_at of the default
// meeting agree.
constexpr const char* kId = "1773446400000-00001a2b";
constexpr std::uint64_t kStart = 1'773'446'400'000;
// An upper bound for waits on another thread; a test that passes does not use it up.
constexpr std::chrono::seconds kPatience{20};

// 32 bytes of 0x07, as a share stores its key.
std::string test_key() { return crypto::encode_b64(std::string(32, '\x07')); }

// Gives each test a core whose API client and stored installation point at its own server_. A
// share can then be sent without any sign-up request coming first.
class ProtocolDeliveryTest : public bridge::BridgeTest {
 protected:
  void SetUp() override {
    bridge::BridgeTest::SetUp();
    ASSERT_TRUE(server_.start());
    auto client = api::make_api_client(server_.base_url());
    ASSERT_TRUE(client);
    core_->api = *client;
    ASSERT_TRUE(api::save_install(
        core_->install, api::Install{"inst-1", "token-1", server_.base_url(), "ich@example.com",
                                     std::nullopt, std::nullopt, false}));
    // The id and token registered here must equal those saved in the installation above, because
    // they are how the server knows the sender. The lock is held until SetUp returns.
    std::lock_guard<std::mutex> guard(server_.state().mutex);
    server_.state().installations["inst-1"] = {"inst-1", "token-1", false, "ich@example.com"};
  }

  std::filesystem::path folder(const std::string& id = kId) const {
    return dir_.path() / "recordings" / id;
  }

  static audio::Meta meeting(const std::string& id = kId) {
    audio::Meta meta;
    meta.id = id;
    meta.kind = audio::RecordingKind::kMeeting;
    meta.state = audio::RecordingState::kDone;
    meta.created_at = kStart;
    meta.ended_at = kStart + 3'600'000;
    meta.me = "Sprecher 2";
    meta.lines = {{"Sprecher 1", 0, 2, "Hallo"}, {"Sprecher 2", 2, 4, "Hi"}};
    audio::Summary summary;
    summary.title = "  Sprecher 1 plant ";
    summary.summary = "Sprecher 2 berichtet.";
    summary.decisions = {"Sprecher 1 macht es."};
    summary.todos = {"Sprecher 10 fragt."};
    meta.summary = summary;
    meta.event = audio::Event{"Runde", {{"Anna", "anna@example.com"}, {"Ich", "ICH@example.com"}}};
    return meta;
  }

  void store(const audio::Meta& meta) {
    std::filesystem::create_directories(folder(meta.id));
    ASSERT_TRUE(audio::write_meta(folder(meta.id), meta));
  }

  // Leaves due and next_try at their defaults, so the share is ready for a pass at any of the
  // times used here.
  static Share due_share(std::vector<std::string> pending) {
    Share share;
    share.key = test_key();
    share.pending = std::move(pending);
    return share;
  }

  // Replies queue up in the desk and are used by later uploads. The body is dereferenced
  // unchecked, so it has to be valid JSON.
  void reply_next(int status, const std::string& body_json) {
    std::lock_guard<std::mutex> guard(server_.state().mutex);
    server_.state().slot<standin::ProtocolDesk>().replies.push_back(
        {status, *base::parse_json_strict(body_json)});
  }

  // Returns a copy made under the lock, so a test can go through the uploads while the server
  // keeps running.
  standin::ProtocolDesk desk() {
    std::lock_guard<std::mutex> guard(server_.state().mutex);
    return server_.state().slot<standin::ProtocolDesk>();
  }

  static void team_rule(const std::string& protocol_json) {
    base::Json team = base::Json::object();
    team["protocol"] = *base::parse_json_strict(protocol_json);
    account::apply_team_policy(team, api::now_millis());
  }

  standin::Server server_;
};

// Each case writes a share, queues one server reply, runs one pass and compares the whole stored
// share with the expected one. The pass reports true in all of them, refusals and outages
// included, because the share on disk changed.
TEST_F(ProtocolDeliveryTest, TheServerOpensTheSealedProtocolAndItsAnswerIsRecordedInTheShare) {
  store(meeting());
  ASSERT_TRUE(audio::write_speaker_names(folder(), {{"Sprecher 1", "Anna"}}));
  const std::uint64_t now = kStart + 7'200'000;
  struct Case {
    const char* what;
    Share before;
    int status;
    std::string reply;
    Share after;
  };
  const Share two = due_share({"a@x.de", " B@X.de "});
  Share partly = two;
  partly.pending = {" B@X.de "};
  partly.sent = {"a@x.de"};
  partly.attempts = 1;
  // The wait grows with the attempts: 5 s after the first, 300 s after the fourth and 900 s after
  // the sixth in these cases.
  partly.next_try = now + 5'000;
  partly.error = "Wird später nachgeholt.";
  partly.expires_at = 99;
  Share fourth_try = partly;
  fourth_try.attempts = 3;
  fourth_try.next_try = 0;
  Share fourth_after = fourth_try;
  fourth_after.attempts = 4;
  fourth_after.next_try = now + 300'000;
  // The reply of this case has no expiresAt, so none may appear in the share. It is cleared on
  // both sides because both were copied from a share that had 99.
  fourth_after.expires_at = std::nullopt;
  fourth_try.expires_at = std::nullopt;
  Share dropped = two;
  // A 200 whose total is 0 or not a whole number empties the pending list without filling sent.
  // The expiresAt of 5 in the fraction case is not stored either.
  dropped.pending.clear();
  Share refused = two;
  // A 403 ends the sending: the server's message becomes the error and the address list stays as
  // it was. No attempt is counted and no next try is set.
  refused.failed = true;
  refused.error = "Nein.";
  Share later = two;
  later.attempts = 5;
  Share later_after = later;
  later_after.attempts = 6;
  later_after.next_try = now + 900'000;
  later_after.error = "Schrift-Dienst gerade nicht erreichbar. Wird nachgeholt.";
  const Case cases[] = {
      {"one of two held back", two, 200,
       R"({"total":2,"waiting":["b@x.de",7,"kaputt"],"expiresAt":99})", partly},
      {"held back on the fourth try", fourth_try, 200, R"({"total":1,"waiting":[" b@X.de"]})",
       fourth_after},
      {"nobody taken", two, 200, R"({"total":0})", dropped},
      {"a fraction is not taken", two, 200, R"({"total":1.5,"expiresAt":5})", dropped},
      {"refused", two, 403, R"({"message":"Nein."})", refused},
      {"server away", later, 503, "{}", later_after},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_share_store(folder(), c.before));
    reply_next(c.status, c.reply);
    EXPECT_TRUE(run_share_pass(handle_, now)) << c.what;
    EXPECT_EQ(read_share_store(folder()), c.after) << c.what;
    const auto seen = desk();
    // Stops the test before back() would be called on an empty list.
    ASSERT_FALSE(seen.uploads.empty()) << c.what;
    EXPECT_EQ(seen.uploads.back().attendees, c.before.pending) << c.what;
    EXPECT_EQ(seen.uploads.back().key, test_key()) << c.what;
  }
  const auto seen = desk();
  // The message after << is evaluated just when the expectation fails, so front() is not reached
  // on an empty list.
  EXPECT_TRUE(seen.problems.empty()) << seen.problems.front();
  // The own label stays a label; "Sprecher 10" is not Anna's.
  EXPECT_EQ(base::to_compact_json(seen.uploads.back().payload),
            R"({"decisions":["Anna macht es."],"from":"ich@example.com","kind":"protocol",)"
            R"("questions":[],"startedAt":1773446400000,"summary":"Sprecher 2 berichtet.",)"
            R"("title":"Anna plant","todos":["Sprecher 10 fragt."],"v":1})");
  // The request around the sealed payload says "meeting", while the payload inside says
  // "protocol"; the two kinds are separate fields.
  EXPECT_EQ(server_.requests_to("/v1/protocol").back().json()->at("kind"), "meeting");
}

TEST_F(ProtocolDeliveryTest, SharesThatAreNotDueOrCannotBeSealedAreLeftAlone) {
  auto meta = meeting();
  meta.summary->sections = {{"Sprecher 1 Punkte", {"Sprecher 1 zuerst"}}};
  meta.summary->title = " ";
  store(meta);
  ASSERT_TRUE(audio::write_speaker_names(folder(), {{"Sprecher 1", "Anna"}}));
  const std::uint64_t now = kStart + 7'200'000;
  Share bad_key = due_share({"a@x.de"});
  // Too short to be a 32-byte key, so the protocol cannot be sealed and the address has to stay
  // pending.
  bad_key.key = "abc";
  Share stopped = due_share({"a@x.de"});
  stopped.stopped = true;
  Share later = due_share({"a@x.de"});
  // One millisecond ahead is already too early, both here for due and below for next_try.
  later.due = now + 1;
  Share retry_later = due_share({"a@x.de"});
  retry_later.next_try = now + 1;
  Share failed = due_share({"a@x.de"});
  failed.failed = true;
  for (const Share& share : {bad_key, stopped, later, retry_later, failed, due_share({})}) {
    ASSERT_TRUE(write_share_store(folder(), share));
    const std::string before = testing::read_file(folder() / "share.json");
    EXPECT_FALSE(run_share_pass(handle_, now));
    EXPECT_EQ(testing::read_file(folder() / "share.json"), before);
  }
  // Another sender holds the share.
  ASSERT_TRUE(write_share_store(folder(), due_share({"a@x.de"})));
  // A pass claims "share:" plus the meeting id while it sends. Holding that claim here stands for
  // a second sender; once it is released, the very same share goes out.
  ASSERT_TRUE(core::claim_busy_id(*core_, std::string("share:") + kId));
  EXPECT_FALSE(run_share_pass(handle_, now));
  core::release_busy_id(*core_, std::string("share:") + kId);
  EXPECT_TRUE(server_.requests_to("/v1/protocol").empty());

  // Section titles go as stored, their items with names; the title falls back to the event's.
  EXPECT_TRUE(run_share_pass(handle_, now));
  const auto seen = desk();
  ASSERT_EQ(seen.uploads.size(), 1u) << (seen.problems.empty() ? "" : seen.problems.front());
  EXPECT_EQ(base::to_compact_json(seen.uploads[0].payload["sections"]),
            R"([{"items":["Anna zuerst"],"title":"Sprecher 1 Punkte"}])");
  EXPECT_EQ(seen.uploads[0].payload["title"], "Runde");
  EXPECT_EQ(read_share_store(folder())->sent, (std::vector<std::string>{"a@x.de"}));
}

// Four meetings cover the ways scheduling can end: a share with recipients, no share because the
// meeting is too old, an empty share, and no share without a calendar event.
TEST_F(ProtocolDeliveryTest, FreshMeetingsGetAnAutomaticShareToTheAllowedAttendees) {
  team_rule(R"({"to":"company","domain":"example.com"})");
  const std::uint64_t now = api::now_millis();
  auto fresh = meeting("1-fresh");
  // 71 hours after its end a meeting still gets a share; at exactly 72 hours, as for "2-old"
  // below, it does not.
  fresh.ended_at = now - 71 * 3'600'000ull;
  fresh.event->attendees.push_back({"Extern", "x@extern.org"});
  for (int i = 0; i < 35; ++i) {
    fresh.event->attendees.push_back({"P", "p" + std::to_string(i) + "@example.com"});
  }
  store(fresh);
  auto old = meeting("2-old");
  old.ended_at = now - 72 * 3'600'000ull;
  store(old);
  auto nobody = meeting("3-nobody");
  nobody.ended_at = now;
  nobody.event->attendees = {{"Extern", "x@extern.org"}};
  store(nobody);
  auto no_event = meeting("4-noevent");
  no_event.ended_at = now;
  no_event.event.reset();
  store(no_event);

  EXPECT_TRUE(run_share_pass(handle_, now));
  auto share = read_share_store(folder("1-fresh"));
  ASSERT_TRUE(share);
  // Allowed are Anna and p0 to p34, 36 addresses, since the user's own and the external one drop
  // out. The list is cut at 30, which leaves Anna and p0 to p28, so index 29 is p28.
  ASSERT_EQ(share->pending.size(), 30u);
  EXPECT_EQ(share->pending[0], "anna@example.com");
  EXPECT_EQ(share->pending[29], "p28@example.com");
  // 32 bytes are 256 bits, which take 43 base64 characters when no padding is added.
  EXPECT_EQ(share->key.size(), 43u);
  EXPECT_EQ(share->due, now + 600'000);
  EXPECT_TRUE(share->automatic);
  EXPECT_FALSE(read_share_store(folder("2-old")));
  EXPECT_FALSE(read_share_store(folder("4-noevent")));
  // With nobody allowed, a share without key or recipients is still written. It marks the meeting
  // as handled, so a later pass does not schedule it again.
  Share empty;
  empty.due = now + 600'000;
  empty.automatic = true;
  EXPECT_EQ(read_share_store(folder("3-nobody")), empty);
  EXPECT_TRUE(server_.requests_to("/v1/protocol").empty());

  // Scheduled once: the next pass changes nothing until the share is due.
  const std::string before = testing::read_file(folder("1-fresh") / "share.json");
  EXPECT_FALSE(run_share_pass(handle_, now + 1));
  EXPECT_EQ(testing::read_file(folder("1-fresh") / "share.json"), before);
  // The share is due at exactly this time, ten minutes after it was scheduled.
  EXPECT_TRUE(run_share_pass(handle_, now + 600'000));
  EXPECT_EQ(read_share_store(folder("1-fresh"))->sent.size(), 30u);
  EXPECT_TRUE(desk().problems.empty());
}

TEST_F(ProtocolDeliveryTest, ADamagedShareIsKeptAsideAndNothingGoesOutUntilTheUserActs) {
  team_rule(R"({"to":"all"})");
  const std::uint64_t now = api::now_millis();
  // The meeting is fresh and the rule allows everybody, so without the damaged file a pass would
  // schedule an automatic share. The damaged text names a stop and an earlier recipient, which a
  // new share would ignore.
  auto fresh = meeting();
  fresh.ended_at = now;
  store(fresh);
  // Has no opening brace; each damaged text below adds it and then breaks the JSON in its own way.
  const std::string stopped_sent = R"("stopped": true, "sent": ["anna@example.com"])";
  const std::string damages[] = {
      "{" + stopped_sent,                                                          // cut off
      "{" + stopped_sent + R"(, "attempts": "2"})",                                // wrong type
      "{" + stopped_sent + R"(, "stopped": true})",                                // a key twice
      "{" + stopped_sent + ", \"error\": \"" + std::string(1 << 20, 'x') + "\"}",  // too large
  };
  for (const auto& damaged : damages) {
    // Keeps the megabyte of the last case out of the failure messages.
    const std::string what = damaged.substr(0, 60);
    std::filesystem::remove(folder() / "share.json.unreadable");
    testing::write_file(folder() / "share.json", damaged);
    EXPECT_FALSE(run_share_pass(handle_, now)) << what;
    // 700 s is past the ten-minute delay of an automatic share, so one scheduled by the first pass
    // would show up here.
    EXPECT_FALSE(run_share_pass(handle_, now + 700'000)) << what;
    EXPECT_FALSE(std::filesystem::exists(folder() / "share.json")) << what;
    EXPECT_EQ(testing::read_file(folder() / "share.json.unreadable"), damaged) << what;
    auto detail = meeting_detail(handle_, kId);
    ASSERT_TRUE(detail) << what;
    EXPECT_EQ(detail->share.text, kShareUnknownText) << what;
  }
  EXPECT_TRUE(server_.requests_to("/v1/protocol").empty());

  // Stopping on the page settles it; sending by hand would too.
  ASSERT_TRUE(share_protocol_stop(handle_, kId));
  // The stop writes a new share.json that can be read again, while the damaged copy beside it
  // stays.
  EXPECT_TRUE(read_share_store(folder())->stopped);
  EXPECT_FALSE(run_share_pass(handle_, now + 700'000));
  EXPECT_TRUE(server_.requests_to("/v1/protocol").empty());
  EXPECT_TRUE(std::filesystem::exists(folder() / "share.json.unreadable"));
}

TEST_F(ProtocolDeliveryTest, AnAddressAddedOrAStopMadeDuringASlowUploadSurvivesIt) {
  team_rule(R"({"to":"all"})");
  store(meeting());
  ASSERT_TRUE(write_share_store(folder(), due_share({"a@x.de"})));
  const std::uint64_t now = api::now_millis();
  // Runs one pass on a second thread and calls meanwhile while the server holds the upload back.
  // The order matters: the hold must be scripted before the pass starts, and wait_held makes sure
  // the request has arrived before the share is changed. If an assertion leaves the lambda early,
  // the future's destructor still waits for the pass, so the captured references stay valid.
  auto slow_pass = [&](auto&& meanwhile) {
    standin::Script hold;
    hold.path = "/v1/protocol";
    hold.hold = true;
    server_.script(hold);
    auto pass = std::async(std::launch::async, [&] { return run_share_pass(handle_, now); });
    ASSERT_TRUE(server_.wait_held("/v1/protocol", 1, kPatience));
    meanwhile();
    server_.release("/v1/protocol");
    ASSERT_EQ(pass.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(pass.get());
  };

  slow_pass([&] { EXPECT_EQ(share_protocol_to(handle_, kId, "c@x.de"), "Geht an 1 Teilnehmer."); });
  auto share = read_share_store(folder());
  EXPECT_EQ(share->pending, (std::vector<std::string>{"c@x.de"}));
  EXPECT_EQ(share->sent, (std::vector<std::string>{"a@x.de"}));
  // The new address was not part of the upload, so it does not count as held back and causes no
  // retry wait.
  EXPECT_EQ(share->attempts, 0u);
  EXPECT_EQ(share->error, std::nullopt);

  slow_pass([&] { EXPECT_TRUE(share_protocol_stop(handle_, kId)); });
  share = read_share_store(folder());
  EXPECT_TRUE(share->stopped);
  EXPECT_TRUE(share->pending.empty());
  // The server took c@x.de before the stop arrived.
  EXPECT_EQ(share->sent, (std::vector<std::string>{"a@x.de", "c@x.de"}));
}

TEST_F(ProtocolDeliveryTest, TheOutboxSendsDueSharesAndForgetsTheKeysOfExpiredLinks) {
  store(meeting());
  ASSERT_TRUE(write_share_store(folder(), due_share({"a@x.de"})));
  outbox::OutboxState state;
  const std::uint64_t now = api::now_millis();
  EXPECT_TRUE(outbox::outbox_cycle(handle_, state, now));
  // Shares are looked at again 30 s after this cycle.
  EXPECT_EQ(state.next_mail_out, now + 30'000);
  auto share = read_share_store(folder());
  ASSERT_EQ(share->sent, (std::vector<std::string>{"a@x.de"}));
  ASSERT_TRUE(share->expires_at);

  // One millisecond before the expiry the key is still there; at the expiry itself it is erased,
  // while the rest of the share stays readable.
  outbox::clean_old_recordings(handle_, *share->expires_at - 1);
  EXPECT_EQ(read_share_store(folder())->key, test_key());
  outbox::clean_old_recordings(handle_, *share->expires_at);
  EXPECT_EQ(read_share_store(folder())->key, "");
}

// "Jetzt schicken" and typed addresses are sent by the cycle the command wakes, and a change
// that asks the archive for a resend gets the archive's pass there too; passes nobody asked for
// keep their pace.
TEST_F(ProtocolDeliveryTest, ACommandThatWakesTheOutboxGetsItsPassInTheNextCycle) {
  store(meeting());
  team_rule(R"({"to":"all"})");
  const std::uint64_t now = api::now_millis();
  Share later = due_share({"a@x.de"});
  later.due = now + 600'000;
  ASSERT_TRUE(write_share_store(folder(), later));
  outbox::OutboxState state;
  outbox::outbox_cycle(handle_, state, now);
  // The share is due in ten minutes, so this cycle sends nothing but starts the pace that the
  // following cycles are measured against.
  ASSERT_TRUE(desk().uploads.empty());
  ASSERT_EQ(state.next_archive_pass, now + 60'000);

  ASSERT_TRUE(share_protocol_now(handle_, kId));
  // 5 s later the pace would still hold the share back; the command lifts both the due time and
  // the pace.
  outbox::outbox_cycle(handle_, state, now + 5'000);
  EXPECT_EQ(desk().uploads.size(), 1u);
  EXPECT_EQ(read_share_store(folder())->sent, (std::vector<std::string>{"a@x.de"}));

  // A share made due behind the outbox's back waits for the pace of 30 s.
  Share behind = *read_share_store(folder());
  // Written straight to disk, so no command wakes the outbox.
  behind.pending = {"b@x.de"};
  ASSERT_TRUE(write_share_store(folder(), behind));
  outbox::outbox_cycle(handle_, state, now + 10'000);
  EXPECT_EQ(desk().uploads.size(), 1u);
  EXPECT_EQ(share_protocol_to(handle_, kId, "c@x.de"), "Geht an 1 Teilnehmer.");
  outbox::outbox_cycle(handle_, state, now + 15'000);
  EXPECT_EQ(desk().uploads.size(), 2u);
  outbox::outbox_cycle(handle_, state, now + 20'000);
  EXPECT_EQ(desk().uploads.size(), 2u);

  // The share commands have left the archive's time alone; the rename is what brings it forward.
  EXPECT_EQ(state.next_archive_pass, now + 60'000);
  ASSERT_TRUE(rename_speaker(handle_, kId, "Sprecher 1", "Anna"));
  outbox::outbox_cycle(handle_, state, now + 25'000);
  // The pass ran at 25 s, and 25 s plus the usual 60 s gives 85 s. The cycle at 30 s leaves that
  // time as it is, so one rename brings one extra pass.
  EXPECT_EQ(state.next_archive_pass, now + 85'000);
  outbox::outbox_cycle(handle_, state, now + 30'000);
  EXPECT_EQ(state.next_archive_pass, now + 85'000);
}

}  // namespace
}  // namespace wendrova::meetings
