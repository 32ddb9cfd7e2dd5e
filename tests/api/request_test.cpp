#include "api/request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dictation/send_fixture.h"
#include "text/snippets.h"

namespace wendrova::dictation {
namespace {

using api::ApiError;
using api::ApiErrorClass;

// Copies the bytes in host order, so it matches the little-endian WAV fields on a little-endian
// machine only. The caller must make sure that four bytes exist at the offset.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Skips the 44-byte header and takes two bytes per sample: sample 123 starts at byte 44 + 246 =
// 290.
std::int16_t pcm_at(const std::string& wav, std::size_t sample) {
  std::int16_t v = 0;
  std::memcpy(&v, wav.data() + 44 + 2 * sample, 2);
  return v;
}

class RequestTest : public StandinTest {
 protected:
  // Sends half a second of tone, 8000 samples at 16000 per second, from memory. Tests that care
  // about segments build their upload from a folder instead.
  std::expected<api::DictationResult, ApiError> send(const audio::Meta& meta) {
    api::AudioUpload upload;
    upload.data = audio::write_wav(tone_samples(8000));
    upload.seconds = 0.5;
    return api::send_dictation(upload, meta, service_);
  }

  // Sends the recording and returns the request the stand-in saw.
  standin::RecordedRequest sent_form(const audio::Meta& meta) {
    // Requests from earlier sends are dropped first, so the count of one below refers to this send
    // alone.
    server_.clear_requests();
    auto result = send(meta);
    EXPECT_TRUE(result) << (result ? "" : result.error().text);
    auto seen = dictations();
    EXPECT_EQ(seen.size(), 1u);
    // An empty request keeps the caller going after a failed count, where front() on an empty list
    // would be undefined.
    return seen.empty() ? standin::RecordedRequest{} : seen.front();
  }

  // Keeps a part that was not sent (nullopt) apart from one sent empty.
  std::optional<std::string> part(const standin::RecordedRequest& r, std::string_view name) {
    const auto* p = r.part(name);
    if (!p) return std::nullopt;
    return p->content;
  }
};

TEST_F(RequestTest, WavUploadJoinsTheSegmentsIntoOneCanonicalFile) {
  auto meta = pending_dictation();
  // Two segments: a cut at 35 s makes the writer close the first one.
  std::vector<float> samples = tone_samples(16000 * 36);
  auto folder = store_recording(meta, samples);
  ASSERT_EQ(audio::read_segments(folder).size(), 2u);

  // The segment range is half open: 0 to 2 takes both segments, and 0 to 1 further down only the
  // first.
  auto upload = api::wav_upload(folder, 0, 2);
  ASSERT_TRUE(upload) << upload.error();
  const std::size_t n = samples.size();
  EXPECT_EQ(upload->file_name, "audio.wav");
  EXPECT_EQ(upload->content_type, "audio/wav");
  EXPECT_DOUBLE_EQ(upload->seconds, static_cast<double>(n) / 16000.0);
  // Must stop the test on a mismatch, because the header and sample reads below index straight
  // into these bytes.
  ASSERT_EQ(upload->data.size(), 44 + 2 * n);
  EXPECT_EQ(upload->data.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first eight bytes: 44 + 2n - 8. The joined file needs sizes
  // for the whole recording, not those of its first segment.
  EXPECT_EQ(u32_at(upload->data, 4), 36 + 2 * n);
  EXPECT_EQ(upload->data.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(upload->data, 24), 16000u);
  EXPECT_EQ(u32_at(upload->data, 40), 2 * n);
  // The second segment follows the first without a gap (stored audio is 16-bit already, so
  // the value may differ by one step).
  for (std::size_t at : {std::size_t{123}, std::size_t{16000 * 35 + 123}, n - 1}) {
    // The second position, 560123, lies 123 samples into the second segment. If that segment's
    // header had been copied along, the audio there would be shifted by 22 samples.
    EXPECT_NEAR(pcm_at(upload->data, at), audio::to_pcm16(samples[at]), 1) << at;
  }

  auto only_first = api::wav_upload(folder, 0, 1);
  ASSERT_TRUE(only_first);
  // The first segment holds 35 s, so 560000 samples and 1120044 bytes in all.
  EXPECT_EQ(only_first->data.size(), 44 + 2 * std::size_t{16000 * 35});
}

TEST_F(RequestTest, AStreamedUploadSendsTheSameFileAndASegmentChangedMeanwhileIsARetry) {
  auto meta = pending_dictation();
  auto folder = store_recording(meta, tone_samples(16000 * 36));
  ASSERT_EQ(audio::read_segments(folder).size(), 2u);
  auto whole = api::wav_upload(folder, 0, 2);
  ASSERT_TRUE(whole) << whole.error();
  auto streamed = api::streamed_wav_upload(folder, 0, 2);
  ASSERT_TRUE(streamed) << streamed.error();
  // A streamed upload holds no bytes itself; the segments are read while the request is being
  // sent.
  EXPECT_TRUE(streamed->data.empty());
  EXPECT_DOUBLE_EQ(streamed->seconds, whole->seconds);

  server_.clear_requests();
  auto sent = api::send_dictation(*streamed, meta, service_);
  ASSERT_TRUE(sent) << sent.error().text;
  auto seen = dictations();
  ASSERT_EQ(seen.size(), 1u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print more than a megabyte of audio.
  EXPECT_TRUE(part(seen.front(), "audio") == whole->data);

  // Cut short after the upload was opened: the transfer ends and the send is tried again later.
  auto opened = api::streamed_wav_upload(folder, 0, 2);
  ASSERT_TRUE(opened);
  const auto second = folder / "seg-00001.wav";
  // The length was settled when the upload was opened, so the 100 missing bytes cannot be made up
  // and the transfer has to break off.
  std::filesystem::resize_file(second, std::filesystem::file_size(second) - 100);
  server_.clear_requests();
  auto failed = api::send_dictation(*opened, meta, service_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ApiErrorClass::Retry);
  // The broken transfer must not be recorded as a dictation, or half a recording could pass for a
  // whole one.
  EXPECT_TRUE(dictations().empty());
}

TEST_F(RequestTest, WavUploadOfNoSegmentsIsAnEmptyWavAndAMissingOneFails) {
  auto meta = pending_dictation();
  auto folder = store_recording(meta, tone_samples(16000));
  // An empty range is valid even beyond the last segment, here with a single one stored, and gives
  // just the header with a data size of zero.
  auto empty = api::wav_upload(folder, 5, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data.size(), 44u);
  EXPECT_EQ(u32_at(empty->data, 4), 36u);
  EXPECT_EQ(u32_at(empty->data, 40), 0u);
  EXPECT_EQ(empty->seconds, 0.0);

  std::filesystem::remove(folder / "seg-00000.wav");
  auto missing = api::wav_upload(folder, 0, 1);
  ASSERT_FALSE(missing);
  // The error is a text for the user, so its wording is part of what is checked.
  EXPECT_EQ(missing.error(), "Aufnahme ließ sich nicht lesen.");
}

TEST_F(RequestTest, TheFormCarriesEveryPartInOrderWithTheCredential) {
  auto meta = pending_dictation("1700000000000-00000001");
  meta.words = {"Müller", "GmbH"};
  meta.domains = {"Recht"};
  meta.context = audio::ContextFile{"mail", "Liebe Frau Müller", false, "formal"};

  auto r = sent_form(meta);
  std::vector<std::string> names;
  for (const auto& p : r.parts) names.push_back(p.name);
  // Compares the whole list, so an extra part or another order fails as well as a missing one.
  EXPECT_EQ(names, (std::vector<std::string>{"audio", "lang", "style", "words", "domains",
                                             "recordingId", "context"}));
  ASSERT_FALSE(r.parts.empty());
  EXPECT_EQ(r.parts[0].filename, "audio.wav");
  EXPECT_EQ(r.parts[0].content_type, "audio/wav");
  // The header plus 8000 samples of two bytes each.
  EXPECT_EQ(r.parts[0].content.size(), 44u + 16000u);
  for (std::size_t i = 1; i < r.parts.size(); ++i) {
    EXPECT_EQ(r.parts[i].filename, "") << r.parts[i].name;
  }
  EXPECT_EQ(part(r, "lang"), "de");
  EXPECT_EQ(part(r, "style"), "clean");
  EXPECT_EQ(part(r, "words"), "[\"Müller\",\"GmbH\"]");
  EXPECT_EQ(part(r, "domains"), "[\"Recht\"]");
  EXPECT_EQ(part(r, "recordingId"), "1700000000000-00000001");
  // The formulate flag is false here and therefore left out, not written as false.
  EXPECT_EQ(part(r, "context"),
            "{\"field\":\"mail\",\"material\":\"Liebe Frau Müller\",\"tone\":\"formal\"}");
  EXPECT_TRUE(r.header("Content-Type")->starts_with("multipart/form-data"));

  // The expected credential is read from the store after the send, so the header is compared with
  // the record as it stands then.
  auto install = api::load_install(service_.store);
  ASSERT_TRUE(install);
  EXPECT_EQ(r.header("Authorization"), api::authorization_value(*install));
}

TEST_F(RequestTest, OptionalPartsAndTheNormalisedContext) {
  struct Case {
    const char* what;
    std::optional<audio::ContextFile> context;
    std::optional<std::string> expected;
  };
  // Field and tone are matched exactly, case included. An unknown field becomes "other", while an
  // unknown tone, like "auto", is dropped. The part is missing altogether only when the recording
  // has no context.
  const Case cases[] = {
      {"no context", std::nullopt, std::nullopt},
      {"capital Mail is unknown", audio::ContextFile{"Mail", {}, false, {}},
       R"({"field":"other"})"},
      {"other, auto tone", audio::ContextFile{"other", {}, false, "auto"}, R"({"field":"other"})"},
      {"document formal", audio::ContextFile{"document", {}, false, "formal"},
       R"({"field":"document","tone":"formal"})"},
      {"everything", audio::ContextFile{"chat", "x", true, "casual"},
       R"({"field":"chat","material":"x","formulate":true,"tone":"casual"})"},
      {"tone spelled otherwise", audio::ContextFile{"social", {}, false, "Formal"},
       R"({"field":"social"})"},
  };
  for (const auto& c : cases) {
    auto meta = pending_dictation();
    meta.context = c.context;
    EXPECT_EQ(part(sent_form(meta), "context"), c.expected) << c.what;
  }

  auto meta = pending_dictation("");
  meta.smooth = false;
  auto r = sent_form(meta);
  // An empty id leaves the part out, whereas empty word and domain lists are still sent as [].
  EXPECT_EQ(r.part("recordingId"), nullptr);
  EXPECT_EQ(part(r, "style"), "raw");
  EXPECT_EQ(part(r, "words"), "[]");
  EXPECT_EQ(part(r, "domains"), "[]");
}

TEST_F(RequestTest, TheOriginalOfARewriteIsKeptOnlyWhenItSaysSomethingElse) {
  struct Case {
    const char* body;
    api::DictationResult expected;
  };
  // The original is kept only if kind is exactly "rewrite" and the cleaned original is neither
  // empty nor equal to the text. "  Hallo " trims to the same text, and "(Lachen)" is removed as a
  // noise mark, so both give nullopt. The text is cleaned too: the [MUSIC] mark goes and runs of
  // spaces shrink to one.
  const Case cases[] = {
      {R"({"text":"Sehr geehrte Frau Meier","kind":"rewrite","original":"hallo frau meier"})",
       {"Sehr geehrte Frau Meier", "hallo frau meier"}},
      {R"({"text":"Hallo","kind":"rewrite","original":"  Hallo "})", {"Hallo", std::nullopt}},
      {R"({"text":"Hallo","kind":"Rewrite","original":"hallo du"})", {"Hallo", std::nullopt}},
      {R"j({"text":"Hallo","kind":"rewrite","original":"(Lachen)"})j", {"Hallo", std::nullopt}},
      {R"({"text":"Hallo","kind":"rewrite","original":null})", {"Hallo", std::nullopt}},
      {R"({"text":"Hallo","kind":null,"original":"hallo du","extra":1})", {"Hallo", std::nullopt}},
      {R"({"text":"[MUSIC] Hallo   Welt"})", {"Hallo Welt", std::nullopt}},
  };
  for (const auto& c : cases) {
    script("/v1/dictate", 200, c.body);
    auto result = send(pending_dictation());
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(*result, c.expected) << c.body;
  }
}

TEST_F(RequestTest, FailedRepliesFromTheBaseServer) {
  struct Case {
    int status;
    const char* body;
    ApiError expected;
  };
  // Server errors and 429 may be retried, 400 is final, and 404 means the server lacks the
  // function, so its message is dropped. A readable message is passed on; otherwise a fixed text
  // stands in. A repeated text key makes a 200 reply as unusable as a missing one.
  const Case cases[] = {
      {500, R"({"message":"X"})", {ApiErrorClass::Retry, "X"}},
      {503, "kaputt", {ApiErrorClass::Retry, "Schrift-Dienst gerade nicht erreichbar."}},
      {404, R"({"message":"weg"})", {ApiErrorClass::NotSupported, ""}},
      {429, R"({"message":"langsam"})", {ApiErrorClass::Retry, "langsam"}},
      {400, R"({"message":"Zu lang"})", {ApiErrorClass::Refused, "Zu lang"}},
      // A success that is no DictateReply means the answer never really arrived.
      {200, "kein JSON", {ApiErrorClass::Retry, "Keine Verbindung zum Wendrova-Server."}},
      {200,
       R"({"kind":"rewrite"})",
       {ApiErrorClass::Retry, "Keine Verbindung zum Wendrova-Server."}},
      {200,
       R"({"text":"a","text":"b"})",
       {ApiErrorClass::Retry, "Keine Verbindung zum Wendrova-Server."}},
  };
  for (const auto& c : cases) {
    script("/v1/dictate", c.status, c.body);
    auto result = send(pending_dictation());
    ASSERT_FALSE(result) << c.status << " " << c.body;
    EXPECT_EQ(result.error(), c.expected) << c.status << " " << c.body;
  }
}

TEST_F(RequestTest, A401RenewsTheCredentialOnceAndTheSecondReplyCounts) {
  script("/v1/dictate", 401, "{}");
  // The scripted 401 serves one request, so the repeated send gets this normal reply.
  server_.state().transcript = "Zweiter Versuch";
  auto result = send(pending_dictation());
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->text, "Zweiter Versuch");
  auto seen = dictations();
  ASSERT_EQ(seen.size(), 2u);
  // The repeat must carry the renewed credential; the same one again would only earn another 401.
  EXPECT_NE(seen[0].header("Authorization"), seen[1].header("Authorization"));
  // One request for the first credential and one for the renewal.
  EXPECT_EQ(server_.requests_to("/v1/install").size(), 2u);

  // Twice in a row: refused with the server's words.
  script("/v1/dictate", 401, R"({"message":"Nicht erlaubt"})", 2);
  // Both attempts are used up, so the second 401 ends the send instead of starting another
  // renewal.
  auto twice = send(pending_dictation());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), (ApiError{ApiErrorClass::Refused, "Nicht erlaubt"}));
}

TEST_F(RequestTest, APendingSignInSendsNothing) {
  // The address sits in the relogin field and email is empty: a sign-in is pending before anything
  // is sent.
  ASSERT_TRUE(api::save_install(
      service_.store, api::Install{"id", "token", server_.base_url(), {}, "a@b.de", {}, false}));
  auto result = send(pending_dictation());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ApiErrorClass::SignInAgain);
  EXPECT_TRUE(dictations().empty());

  // Renewal after a 401 that leaves a sign-in pending ends the same way.
  ASSERT_TRUE(api::save_install(
      service_.store, api::Install{"id", "token", server_.base_url(), "a@b.de", {}, {}, false}));
  // This record has an email and no relogin, so the first request does go out and the 401 leads to
  // the renewal.
  script("/v1/dictate", 401, "{}");
  auto renewed = send(pending_dictation());
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().kind, ApiErrorClass::SignInAgain);
  // Only the attempt answered with 401 was sent; the audio is not sent again while a sign-in is
  // pending.
  EXPECT_EQ(dictations().size(), 1u);
}

TEST_F(RequestTest, NoConnectionIsARetry) {
  // Port 1 on the local machine, where normally nothing listens, so the connection is refused at
  // once without any outside network.
  auto dead = api::make_api_client("http://127.0.0.1:1");
  ASSERT_TRUE(dead);
  service_.client = std::move(*dead);
  auto result = send(pending_dictation());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (ApiError{ApiErrorClass::Retry, "Keine Verbindung zum Wendrova-Server."}));
}

TEST_F(RequestTest, RecordingsWithANodeGoToTheSwissServerOnly) {
  standin::Server swiss(server_.shared_state());
  ASSERT_TRUE(swiss.start());
  auto meta = pending_dictation();
  // The blanks, slashes and tab around the address must be stripped before the request path is
  // added.
  meta.node = " " + swiss.base_url() + "// \t";
  server_.state().transcript = "Grüezi";
  auto result = send(meta);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->text, "Grüezi");
  EXPECT_EQ(swiss.requests_to("/v1/dictate").size(), 1u);
  EXPECT_TRUE(dictations().empty());

  struct Case {
    int status;
    const char* body;
    ApiError expected;
  };
  const ApiError swiss_down{ApiErrorClass::Retry, "Keine Verbindung zum Schweizer Server."};
  // For 500 and 408 the node's message is replaced by the fixed Swiss text, unlike at the base
  // server, which passes a 500 message on. A 400 keeps its message unless that is blank, and 429
  // stays a retry.
  const Case cases[] = {
      {500, R"({"message":"X"})", swiss_down},
      {408, R"({"message":"X"})", swiss_down},
      {400, R"({"message":"Zu lang"})", {ApiErrorClass::Refused, "Zu lang"}},
      {400,
       R"({"message":"  "})",
       {ApiErrorClass::Refused, "Keine Verbindung zum Schweizer Server."}},
      {429, "kaputt", {ApiErrorClass::Retry, "Keine Verbindung zum Schweizer Server."}},
      {200, "kein JSON", swiss_down},
  };
  for (const auto& c : cases) {
    standin::Script s;
    s.path = "/v1/dictate";
    s.status = c.status;
    s.body = c.body;
    swiss.script(s);
    auto failed = send(meta);
    ASSERT_FALSE(failed) << c.status;
    EXPECT_EQ(failed.error(), c.expected) << c.status << " " << c.body;
  }
  // Covers the success and all the failed sends above: none of them fell back to the base server.
  EXPECT_TRUE(dictations().empty());
}

TEST_F(RequestTest, AnInsecureNodeNeverGetsTheAudioNorFallsBackToTheBase) {
  // In the third address the loopback number is only user info before the @, and the real host
  // follows it. An empty or blank node still counts as a node, so it fails rather than meaning the
  // base server.
  for (const char* node :
       {"http://example.org", "ftp://127.0.0.1", "http://127.0.0.1@evil.org", "", "  / "}) {
    auto meta = pending_dictation();
    meta.node = node;
    auto result = send(meta);
    ASSERT_FALSE(result) << node;
    EXPECT_EQ(result.error(),
              (ApiError{ApiErrorClass::Retry, "Keine Verbindung zum Schweizer Server."}))
        << node;
  }
  // Looks at every request, not just dictations: the refusal comes before even a credential is
  // asked for.
  EXPECT_TRUE(server_.requests().empty());
}

TEST(SwissNodeBase, OnlySecureOrLoopbackAddresses) {
  struct Case {
    const char* node;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" https://ch.example.org/ ", "https://ch.example.org"},
      {"HTTPS://ch.example.org//", "HTTPS://ch.example.org"},
      {"https://", std::nullopt},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://localhost:9/x", "http://localhost:9/x"},
      {"http://[::1]:80", "http://[::1]:80"},
      {"http://128.0.0.1", std::nullopt},
      {"http://127.0.0.1.evil.org", std::nullopt},
      {"http://127.0.0.256", std::nullopt},
      {"http://localhost.evil.org", std::nullopt},
      {"http://localhost:80x", std::nullopt},
      {"http://user@127.0.0.1", std::nullopt},
      {"http://ch.example.org", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api::swiss_node_base(c.node), c.expected) << c.node;
}

TEST_F(RequestTest, RulesAndSnippetsOfTheSnapshotApplyUnlessTheContextForbidsSnippets) {
  service_.settings.fixups = "Meier => Maier\nWendrova";
  // The team list written below has the same trigger with another text; the user's own entry must
  // win.
  service_.settings.snippets = {{"meine adresse", "Hauptstraße 1"}};
  text::write_team_snippets(dir_.path(),
                            {{"gruss", "Viele Grüße"}, {"meine adresse", "Team-Adresse"}});
  // The rule turns Meier into Maier. Each trigger matches regardless of case and takes its full
  // stop with it, so "Meine Adresse." becomes "Hauptstraße 1" with no stop after it.
  server_.state().transcript = "Frau Meier. Meine Adresse. Gruss.";

  struct Case {
    const char* what;
    std::optional<audio::ContextFile> context;
    std::string expected;
  };
  // Formulate or material switches off the snippets alone; the Maier rule still applies in all
  // four cases.
  const Case cases[] = {
      {"no context", std::nullopt, "Frau Maier. Hauptstraße 1 Viele Grüße"},
      {"plain context", audio::ContextFile{"note", {}, false, {}},
       "Frau Maier. Hauptstraße 1 Viele Grüße"},
      {"formulate", audio::ContextFile{"note", {}, true, {}}, "Frau Maier. Meine Adresse. Gruss."},
      {"material", audio::ContextFile{"mail", "Text", false, {}},
       "Frau Maier. Meine Adresse. Gruss."},
  };
  for (const auto& c : cases) {
    auto meta = pending_dictation();
    meta.context = c.context;
    auto result = send(meta);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->text, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace wendrova::dictation
