#include "outbox/file_mode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/resample.h"
#include "audio/segments.h"
#include "base/clock.h"
#include "base/json.h"
#include "dictation/send_fixture.h"
#include "storage/data_dir.h"
#include "storage/settings.h"
#include "support/process.h"
#include "text/history.h"

namespace wendrova::outbox {
namespace {

// The fixtures and helpers of the tests below the outbox.
using namespace wendrova::dictation;

using testing::read_file;
using testing::write_file;

// WAV numbers are little-endian, so the low byte goes first. Bits above the lower 16 are dropped.
void put_u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xffff);
  put_u16(out, v >> 16);
}

// A PCM WAV file: frames of `channels` samples each, written with `bits` bits per sample.
std::string make_wav(const std::vector<std::vector<float>>& channels, std::uint32_t rate,
                     std::uint16_t bits = 16) {
  // There must be at least one channel, and the others must be no shorter than the first, whose
  // length sets the frame count.
  const std::size_t frames = channels.front().size();
  const std::uint16_t count = static_cast<std::uint16_t>(channels.size());
  const std::uint32_t data_size = static_cast<std::uint32_t>(frames * count * (bits / 8));
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes. What remains of the 44-byte header is 36: 4
  // for "WAVE", 24 for the format chunk and 8 for the head of the data chunk.
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  // Format 1 is plain PCM.
  put_u16(out, 1);
  put_u16(out, count);
  put_u32(out, rate);
  // Bytes per second, followed by bytes per frame; both must fit the rate, channel count and width
  // given above.
  put_u32(out, rate * count * (bits / 8));
  put_u16(out, count * (bits / 8));
  put_u16(out, bits);
  out += "data";
  put_u32(out, data_size);
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& channel : channels) {
      // Scaling by 32767 keeps a sample of 1.0 inside the 16-bit range.
      const auto v = static_cast<std::int32_t>(std::lround(channel[i] * 32767.0f));
      if (bits == 16) {
        put_u16(out, static_cast<std::uint32_t>(v) & 0xffff);
      } else {
        // Other widths keep the 16-bit scale. The tests use them just where the width itself is
        // refused, so the samples do not matter there.
        for (int b = 0; b < bits / 8; ++b) out += static_cast<char>(v >> (8 * b));
      }
    }
  }
  return out;
}

std::string speech_wav(double seconds = 1.0) {
  return make_wav({tone_samples(static_cast<std::size_t>(seconds * 16000))}, 16000);
}

class FileModeTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    clock_.set_wall_ms(kWall);
    // Pasting waits on the clock; those waits pass at once.
    clock_.set_auto_advance(true);
    base::set_default_clock(&clock_);
  }
  // The default clock is a plain pointer to a member of this fixture, so it has to be reset before
  // the fixture is destroyed.
  void TearDown() override { base::set_default_clock(nullptr); }

  // Overwrites the same input file each time, so a test can call it repeatedly; the recordings of
  // earlier calls stay unless the test removes them.
  int run(const std::string& wav_bytes, bool meeting = false, bool paste = false) {
    write_file(dir_ / "input.wav", wav_bytes);
    return run_path((dir_ / "input.wav").string(), meeting, paste);
  }
  // The streams are emptied first, so out_ and err_ hold the output of the latest call alone.
  int run_path(const std::string& path, bool meeting = false, bool paste = false) {
    out_.str("");
    err_.str("");
    FileModeSetup setup{dir_.path(), service_.store, service_.client, region_};
    return run_file_mode(setup, path, meeting, paste, out_, err_);
  }

  void save_settings(const storage::Settings& settings) {
    ASSERT_TRUE(storage::write_settings(dir_.path(), settings));
  }

  // With the error code a missing folder gives an empty list instead of an exception. Tests that
  // expect no recording rely on that.
  std::vector<std::filesystem::path> recordings() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "recordings-datei", ec)) {
      out.push_back(e.path());
    }
    return out;
  }
  // Falls back to a default Meta when there is no folder or it cannot be read, so the caller's
  // expectations fail with a message instead of a crash.
  audio::Meta only_meta() {
    auto folders = recordings();
    EXPECT_EQ(folders.size(), 1u);
    if (folders.empty()) return {};
    return audio::read_meta(folders.front()).value_or(audio::Meta{});
  }

  // This time lies on 15 June 2025, the date the meeting test expects in the printed protocol.
  static constexpr std::uint64_t kWall = 1'750'000'000'000;
  base::ManualClock clock_;
  bool region_ = false;
  std::ostringstream out_, err_;
};

TEST(PrepareMaterial, TrimsAndCutsByCharacters) {
  // The no-break space and the ideographic space below are trimmed like plain ones, and what is
  // then empty counts as no material.
  EXPECT_EQ(prepare_material(" \t\u00a0 "), std::nullopt);
  EXPECT_EQ(prepare_material(""), std::nullopt);
  EXPECT_EQ(prepare_material("\u3000 Liebe Grüße\n"), "Liebe Grüße");
  std::string long_text;
  for (int i = 0; i < 25'000; ++i) long_text += "ä";
  auto cut = prepare_material(long_text);
  ASSERT_TRUE(cut);
  // Each "ä" takes two bytes in UTF-8, so 20,000 characters are 40,000 bytes. A cut by bytes would
  // keep half as many letters.
  EXPECT_EQ(cut->size(), 2u * 20'000);
}

// At 16 kHz, 8000 samples are half a second, the shortest length accepted. Voice is judged in
// windows of 1600 samples, 100 ms each, and three of them must be loud enough.
TEST(SilenceTest, LengthAndVoicedWindowBounds) {
  auto with_voiced_windows = [](std::size_t total, std::size_t voiced) {
    std::vector<float> s(total, 0.0f);
    const auto loud = tone_samples(voiced * 1600);
    std::copy(loud.begin(), loud.end(), s.begin());
    return s;
  };
  EXPECT_FALSE(too_short_or_silent(tone_samples(8000)));
  EXPECT_TRUE(too_short_or_silent(tone_samples(7999)));
  EXPECT_FALSE(too_short_or_silent(with_voiced_windows(32000, 3)));
  EXPECT_TRUE(too_short_or_silent(with_voiced_windows(32000, 2)));
  EXPECT_TRUE(too_short_or_silent(std::vector<float>(32000, 0.0f)));
  // -42 dB is voiced: a constant 0.0080 is -41.9 dB, 0.0079 is -42.05 dB.
  EXPECT_FALSE(too_short_or_silent(std::vector<float>(16000, 0.0080f)));
  EXPECT_TRUE(too_short_or_silent(std::vector<float>(16000, 0.0079f)));
  // The short last window counts as a whole one.
  auto tail = std::vector<float>(8000 + 3 * 1600 - 1500, 0.0f);
  // The 11,300 samples start with 8000 silent ones, exactly five windows. The 3300 loud ones after
  // them fill two windows and leave 100 samples, which have to count as the third voiced window.
  for (std::size_t i = 8000; i < tail.size(); ++i) tail[i] = i % 2 ? 0.3f : -0.3f;
  EXPECT_FALSE(too_short_or_silent(tail));
}

TEST_F(FileModeTest, ASpeechFileIsSentAndItsTextPrinted) {
  storage::Settings settings;
  // A line without an arrow is a word for the server to know; a line with one is a replacement
  // made on the returned text. The server gets the right-hand side, "Maier", and its answer
  // "Meier" is corrected locally.
  settings.fixups = "Wendrova\nMeier => Maier";
  settings.domains = {"Medizin"};
  settings.language = "de-CH";
  // With smoothing off the request asks for the style "raw"; the default, seen in the process test
  // below, is "clean".
  settings.smooth = false;
  save_settings(settings);
  server_.state().transcript = "Hallo Frau Meier";

  EXPECT_EQ(run(speech_wav()), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Hallo Frau Maier\n");
  EXPECT_EQ(err_.str(), "");

  std::vector<std::string> paths;
  for (const auto& r : server_.requests()) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"POST /v1/install", "GET /v1/me", "POST /v1/dictate"}));
  auto r = dictations().at(0);
  std::vector<std::string> names;
  for (const auto& p : r.parts) names.push_back(p.name);
  // The parts are compared in order. There is no "context" part because no foreground field is
  // set.
  EXPECT_EQ(names, (std::vector<std::string>{"audio", "lang", "style", "words", "domains",
                                             "recordingId"}));
  EXPECT_EQ(r.part("lang")->content, "de-CH");
  EXPECT_EQ(r.part("style")->content, "raw");
  EXPECT_EQ(r.part("words")->content, R"(["Wendrova","Maier"])");
  EXPECT_EQ(r.part("domains")->content, R"(["Medizin"])");
  // A 44-byte header and two bytes for each of the 16,000 samples of one second.
  EXPECT_EQ(r.part("audio")->content.size(), 44u + 2 * 16000);

  auto folders = recordings();
  ASSERT_EQ(folders.size(), 1u);
  const std::string id = folders[0].filename().string();
  EXPECT_EQ(r.part("recordingId")->content, id);
  EXPECT_TRUE(id.starts_with(std::to_string(kWall) + "-")) << id;
  // The id is the wall time, a dash and eight more characters, which makes nine after the number.
  EXPECT_EQ(id.size(), std::to_string(kWall).size() + 9);
  auto meta = only_meta();
  EXPECT_EQ(meta.state, audio::RecordingState::kDone);
  EXPECT_EQ(meta.text, "Hallo Frau Maier");
  EXPECT_EQ(meta.created_at, kWall);
  EXPECT_EQ(meta.ended_at, kWall + 1000);  // the file's length
  EXPECT_EQ(meta.kind, audio::RecordingKind::kDictation);
  // No node is stored when the recording went to the base server.
  EXPECT_EQ(meta.node, std::nullopt);

  auto history = text::read_history(dir_.path());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, "Hallo Frau Maier");
  EXPECT_EQ(history[0].at, kWall);
  // The command line keeps its own installation record.
  EXPECT_TRUE(api::load_install(service_.store));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "install.json"));
}

TEST_F(FileModeTest, AStereoFileIsAveragedAndAnyRateResampled) {
  const auto left = tone_samples(44100);
  // The silent right channel makes the mix half as loud as the left one, which must still count as
  // speech.
  const std::vector<float> right(44100, 0.0f);
  EXPECT_EQ(run(make_wav({left, right}, 44100)), 0) << err_.str();
  auto audio = dictations().at(0).part("audio")->content;
  // One second at 16 kHz, give or take the resampler's edge.
  EXPECT_NEAR(static_cast<double>(audio.size() - 44) / 2.0, 16000.0, 64.0);
}

// The file is read, mixed and written a block at a time; the recording must be the one that
// decoding the whole file at once and writing it in one go gives.
TEST_F(FileModeTest, ALongFileIsStoredExactlyAsTheWholeFileDecodedAtOnce) {
  // 44100 Hz goes through the resampler and 16000 Hz is already the target rate, so both paths
  // have to agree with the reference.
  for (std::uint32_t rate : {44100u, 16000u}) {
    SCOPED_TRACE(rate);
    const std::size_t frames = std::size_t{rate} * 75;  // several blocks and two segment cuts
    std::vector<float> left = tone_samples(frames);
    std::vector<float> right(frames);
    // The right channel is a reordered, quieter copy of the left. The channels differ from frame
    // to frame, so pairing frames wrongly at a block edge would change the mix.
    for (std::size_t i = 0; i < frames; ++i) right[i] = 0.5f * left[(i * 7) % frames];
    const std::string wav = make_wav({left, right}, rate);
    std::error_code ec;
    // Removes the recording of the previous rate, as the folder count below expects exactly one.
    std::filesystem::remove_all(dir_ / "recordings-datei", ec);
    ASSERT_EQ(run(wav), 0) << err_.str();
    const auto folders = recordings();
    ASSERT_EQ(folders.size(), 1u);

    const auto reference = dir_ / "reference";
    std::filesystem::remove_all(reference, ec);
    // The reference takes the same steps on the whole signal: decode, mix, high-pass, write. The
    // filter carries state from sample to sample, so a version working in blocks has to keep it
    // across them.
    auto channels = audio::read_wav(wav);
    ASSERT_TRUE(channels.has_value());
    std::vector<float> signal = audio::mix_to_mono(*channels, channels->front().size(), 2.0f);
    audio::HighPass().run(signal);
    auto writer = audio::open_segment_writer(reference);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(audio::write_samples(*writer, signal).has_value());
    ASSERT_TRUE(audio::finish_segments(std::move(*writer)).has_value());

    const auto segments = audio::read_segments(reference);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(read_file(folders[0] / "segments.txt"), read_file(reference / "segments.txt"));
    for (const auto& entry : segments) {
      const std::string name = audio::segment_file_name(entry.number, false);
      // Compared inside EXPECT_TRUE so that a difference does not print the audio bytes of both
      // files.
      EXPECT_TRUE(read_file(folders[0] / name) == read_file(reference / name)) << name;
    }
    const auto sent = dictations();
    ASSERT_FALSE(sent.empty());
    // The upload must equal the WAV built from all three segments of the reference, so the cuts
    // leave no trace in what is sent.
    EXPECT_TRUE(sent.back().part("audio")->content == audio::segment_upload_wav(reference, 0, 3));
  }
}

TEST_F(FileModeTest, AFailedSendKeepsTheRecordingWithItsRetryState) {
  script("/v1/dictate", 500, R"({"message":"X"})");
  EXPECT_EQ(run(speech_wav()), 1);
  EXPECT_EQ(out_.str(), "");
  auto folders = recordings();
  ASSERT_EQ(folders.size(), 1u);
  // The error joins the server's own message with the note about the retry, and names the folder
  // so the user can find the audio.
  EXPECT_EQ(err_.str(),
            "fehler: X Wird nachgeholt. (aufnahme bleibt in " + folders[0].string() + ")\n");
  auto meta = only_meta();
  EXPECT_EQ(meta.state, audio::RecordingState::kPending);
  EXPECT_EQ(meta.attempts, 1u);
  // The first retry comes 5 s after the failure; the manual clock makes the time exact.
  EXPECT_EQ(meta.next_try, kWall + 5'000);
  EXPECT_EQ(meta.error, "X Wird nachgeholt.");
  EXPECT_TRUE(text::read_history(dir_.path()).empty());
}

TEST_F(FileModeTest, SilenceAndShortFilesSendNothing) {
  // The first file is long enough but silent, the second is loud but shorter than 8000 samples.
  // Both are turned away before an installation is requested or a folder is made.
  for (const auto& wav : {make_wav({std::vector<float>(32000, 0.0f)}, 16000),
                          make_wav({tone_samples(7000)}, 16000)}) {
    EXPECT_EQ(run(wav), 1);
    EXPECT_EQ(err_.str(), "stille oder zu kurz, nicht gesendet\n");
    EXPECT_EQ(out_.str(), "");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "recordings-datei"));
}

TEST_F(FileModeTest, UnusableFilesEndWithCodeTwo) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Good audio for all the bad headers, so a refusal can come from nothing but the header.
  const std::vector<float> one_second = tone_samples(16000);
  const Case cases[] = {
      {"not a WAV", "ID3 not a wave file at all", "datei: keine WAV-Datei\n"},
      {"8 bit", make_wav({one_second}, 16000, 8), "datei: nur 16-Bit-WAV\n"},
      {"24 bit", make_wav({one_second}, 16000, 24), "datei: nur 16-Bit-WAV\n"},
      {"rate 0", make_wav({one_second}, 0), "datei: WAV mit ungültiger Abtastrate\n"},
      {"rate 999", make_wav({one_second}, 999), "datei: WAV mit ungültiger Abtastrate\n"},
      {"rate 768001", make_wav({one_second}, 768'001), "datei: WAV mit ungültiger Abtastrate\n"},
      {"no data", make_wav({one_second}, 16000).substr(0, 36), "datei: WAV ohne Daten\n"},
  };
  // The cut at 36 bytes keeps the RIFF head and the whole format chunk, so what is missing is the
  // data chunk. The message has to say that, not that the file is no WAV.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.bytes), 2) << c.what;
    EXPECT_EQ(err_.str(), c.message) << c.what;
  }
  // An empty path and a missing file end in the same system error, 2, which is ENOENT.
  for (const std::string& path : {std::string(""), (dir_ / "missing.wav").string()}) {
    EXPECT_EQ(run_path(path), 2) << path;
    EXPECT_TRUE(err_.str().starts_with("datei: ")) << err_.str();
    EXPECT_NE(err_.str().find("(os error 2)"), std::string::npos) << err_.str();
  }
  // A FIFO or a device is refused before anything is read: no wait for a writer, no endless
  // read of /dev/zero.
  ASSERT_TRUE(testing::make_fifo(dir_ / "fifo.wav"));
  for (const std::string& path : {(dir_ / "fifo.wav").string(), std::string("/dev/zero")}) {
    // The steady clock measures real time, which the manual clock of the fixture does not affect.
    // Without the early refusal, opening the FIFO would wait for a writer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_path(path), 2) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << path;
    EXPECT_NE(err_.str().find("(os error 22)"), std::string::npos) << err_.str();
  }
  // A folder is named as one, in German.
  EXPECT_EQ(run_path(dir_.path().string()), 2);
  EXPECT_EQ(err_.str(), "datei: Das ist ein Ordner (os error 21)\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FileModeTest, TheEnvironmentStandsInForTheForegroundApplication) {
  struct Case {
    std::optional<std::string> field, material, formulate;
    std::string tone_setting;
    std::optional<std::string> context;
  };
  // Without a usable field there is no context at all, even if material is set; bytes that are not
  // UTF-8 count as unset. Formulate is on for exactly "1", so "1 ", "true" and "11" leave it out.
  // Under "auto" a chat gets "casual", a mail "formal" and a note no tone, while a fixed setting
  // wins over the field.
  const Case cases[] = {
      {std::nullopt, "Text", "1", "auto", std::nullopt},
      {"chat", "  Hallo du  ", "1", "auto",
       R"({"field":"chat","material":"Hallo du","formulate":true,"tone":"casual"})"},
      {"mail", std::nullopt, "1 ", "auto", R"({"field":"mail","tone":"formal"})"},
      {"note", "   ", "true", "auto", R"({"field":"note"})"},
      {"chat", std::nullopt, "11", "formal", R"({"field":"chat","tone":"formal"})"},
      {"", std::nullopt, std::nullopt, "auto", R"({"field":"other"})"},
      {std::string("\xff"), std::nullopt, std::nullopt, "auto", std::nullopt},
  };
  for (const auto& c : cases) {
    storage::Settings settings;
    settings.tone = c.tone_setting;
    save_settings(settings);
    hl_->system_.set_env("PARLENDO_TEST_FIELD", c.field);
    hl_->system_.set_env("PARLENDO_TEST_MATERIAL", c.material);
    hl_->system_.set_env("PARLENDO_TEST_FORMULATE", c.formulate);
    // Requests add up across the runs, and at(0) below must be the one of this case.
    server_.clear_requests();
    ASSERT_EQ(run(speech_wav()), 0) << err_.str();
    const auto request = dictations().at(0);
    const auto* part = request.part("context");
    // A missing part and an empty one must stay distinct, hence the optional.
    EXPECT_EQ(part ? std::optional<std::string>(part->content) : std::nullopt, c.context)
        << c.field.value_or("(unset)");
  }
}

TEST_F(FileModeTest, HistoryOnlyWithTheSettingAndAText) {
  storage::Settings settings;
  // The text is still printed and the recording kept; the setting governs the history file.
  settings.history = false;
  save_settings(settings);
  ASSERT_EQ(run(speech_wav()), 0);
  EXPECT_TRUE(text::read_history(dir_.path()).empty());

  // The defaults have the history on, so in the second run it is the missing text that keeps the
  // entry out.
  save_settings(storage::Settings{});
  server_.state().transcript = "";
  ASSERT_EQ(run(speech_wav()), 0);
  EXPECT_EQ(out_.str(), "\n");
  EXPECT_TRUE(text::read_history(dir_.path()).empty());
}

TEST_F(FileModeTest, ARewriteShowsItsOriginalAndPasteTypesTheText) {
  script("/v1/dictate", 200,
         R"({"text":"Sehr geehrte Damen","kind":"rewrite","original":"hallo"})");
  // Stands for something the user had copied before; pasting must put it back afterwards.
  hl_->clipboard_.copy_from_user("vorher");
  EXPECT_EQ(run(speech_wav(), false, /*paste=*/true), 0);
  EXPECT_EQ(out_.str(), "Sehr geehrte Damen\n");
  EXPECT_EQ(err_.str(), "(umgeschrieben; original: hallo)\n");
  auto history = text::read_history(dir_.path());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].original, "hallo");

  std::vector<std::string> sets, keys;
  for (const auto& e : hl_->clipboard_.log()) {
    // Reads of the clipboard are in the log too, so just the writes are picked out: first the text
    // to paste, then the user's old content.
    if (e.action == "set") sets.push_back(e.text);
  }
  for (const auto& e : hl_->keys_.log()) keys.push_back(e.event);
  EXPECT_EQ(sets, (std::vector<std::string>{"Sehr geehrte Damen", "vorher"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"down Control", "tap v", "up Control"}));

  // An empty result is still handed to the paste, but nothing reaches the history.
  server_.state().transcript = "";
  EXPECT_EQ(run(speech_wav(), false, /*paste=*/true), 0);
  EXPECT_EQ(out_.str(), "\n");
  // The log keeps growing across runs: three key events from each paste.
  EXPECT_EQ(hl_->keys_.log().size(), 6u);
  EXPECT_EQ(text::read_history(dir_.path()).size(), 1u);
}

TEST_F(FileModeTest, AMeetingFilePrintsItsProtocolAndTheSpeakerGuesses) {
  storage::Settings settings;
  settings.domains = {"Recht"};
  save_settings(settings);
  script("/v1/meeting/summary", 200,
         R"({"title":"Planung","summary":"Kurz.","decisions":["Sprecher 1 macht es."],)"
         R"("names":[{"speaker":"Sprecher 1","name":"Anna","confidence":0.8}]})");
  // Two channels: the microphone and the computer's sound.
  const auto wav = make_wav({tone_samples(32000), tone_samples(32000, 0.05f)}, 16000);
  // The name guess goes to the error output with its confidence and is not applied, so the
  // protocol on standard output still says "Sprecher 1".
  ASSERT_EQ(run(wav, /*meeting=*/true), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "# Planung\n\n15.06.2025\n\n## Zusammenfassung\n\nKurz.\n\n## Entscheidungen\n\n"
            "- Sprecher 1 macht es.\n\n## Transkript\n\n\n**Sprecher 1** (0:00)  \nTeil 0\n");
  EXPECT_EQ(err_.str(), "ich: -\nvorschlag: Sprecher 1 = Anna (0.80)\n");
  auto folder = recordings().at(0);
  auto meta = audio::read_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, audio::RecordingKind::kMeeting);
  // 32,000 frames at 16 kHz last 2000 ms, and the end is set from that length, not from the time
  // the run took.
  EXPECT_EQ(meta->ended_at, meta->created_at + 2000);
  EXPECT_EQ(meta->state, audio::RecordingState::kDone);
  // The domain from the settings is not copied into the meeting's file.
  EXPECT_TRUE(meta->domains.empty());
  EXPECT_EQ(std::filesystem::file_size(folder / "levels.bin"), 40u);
  EXPECT_TRUE(text::read_history(dir_.path()).empty());
  const auto batch = server_.requests_to("/v1/meeting/transcribe").at(0);
  // One 16-bit sample per frame: the two channels are mixed into one before the upload.
  EXPECT_EQ(batch.part("audio")->content.size(), 44u + 2 * 32000);

  // Three channels are one microphone: no levels.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(run(make_wav({tone_samples(16000), tone_samples(16000), tone_samples(16000)}, 16000),
                /*meeting=*/true),
            0)
      << err_.str();
  EXPECT_FALSE(std::filesystem::exists(recordings().at(0) / "levels.bin"));
  EXPECT_TRUE(out_.str().starts_with("# Protokoll "));
}

TEST_F(FileModeTest, InSwitzerlandTheNodeFromTheAccountSummaryIsUsed) {
  // Shares the state of the base server but counts its own requests, so the test can tell which of
  // the two got the audio.
  standin::Server swiss(server_.shared_state());
  ASSERT_TRUE(swiss.start());
  {
    std::lock_guard<std::mutex> guard(server_.state().mutex);
    // The address is given with a slash at the end, while the stored node is expected without it.
    server_.state().me["swiss"] = swiss.base_url() + "/";
    server_.state().me["swissOffered"] = true;
  }
  // Tells file mode that the computer is set to Switzerland; the fixture's default is false.
  region_ = true;
  ASSERT_EQ(run(speech_wav()), 0) << err_.str();
  EXPECT_EQ(swiss.requests_to("/v1/dictate").size(), 1u);
  EXPECT_TRUE(dictations().empty());
  auto meta = only_meta();
  EXPECT_EQ(meta.node, swiss.base_url());

  // The setting off keeps the next file at the base server.
  storage::Settings settings;
  // The region and the offer from the account stay in place, so the setting alone must be enough
  // to keep the audio at the base server.
  settings.swiss = false;
  save_settings(settings);
  ASSERT_EQ(run(speech_wav()), 0);
  EXPECT_EQ(dictations().size(), 1u);
}

TEST_F(FileModeTest, ARecordingThatCannotBeStoredEndsWithCodeTwo) {
  // A regular file with the folder's name makes creating the folder fail, even for a user with
  // full rights.
  write_file(dir_ / "recordings-datei", "a file where the folder belongs");
  EXPECT_EQ(run(speech_wav()), 2);
  EXPECT_TRUE(err_.str().starts_with("speichern: ")) << err_.str();
  EXPECT_TRUE(dictations().empty());
}

// The recordings folder only ever holds whole recordings: audio that could not be stored to
// the end leaves nothing there, nor beside it.
TEST_F(FileModeTest, AudioThatCannotBeStoredLeavesNoFolderBehind) {
  std::filesystem::create_directories(dir_ / "recordings-datei");
  // Storing a segment ends with a rename, and failing that step as if the disk were full
  // interrupts the recording after audio has been written. The folder exists beforehand, so its
  // creation cannot be what fails.
  hl_->files_.fail(platform::headless::HeadlessFiles::Op::kRename, "seg-00000", ENOSPC);
  EXPECT_EQ(run(speech_wav()), 2);
  EXPECT_TRUE(err_.str().starts_with("speichern: ")) << err_.str();
  EXPECT_TRUE(recordings().empty());
  EXPECT_TRUE(dictations().empty());
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // The dot at the end matters: it finds work folders beside "recordings-datei" but not the
    // folder itself, which was made above.
    EXPECT_FALSE(entry.path().filename().string().starts_with("recordings-datei.")) << entry.path();
  }
}

// --- the program itself ---------------------------------------------------------------

class FileModeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = wendrova::testing::build_dir() / "wendrova";
    // Without the built program the tests could not say anything, so a missing one fails here with
    // its path.
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " is not built";
    ASSERT_TRUE(server_.start());
    write_file(dir_ / "speech.wav", speech_wav(1.5));
  }

  // The environment cuts the program off from the machine it runs on: its data goes below dir_,
  // its requests to server_, and the headless platform takes the place of the desktop. The region
  // is fixed to Germany so that the host's setting cannot choose another server.
  wendrova::testing::ProcessResult run_program(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {program_.string(), "--datei", (dir_ / "speech.wav").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return wendrova::testing::run_process(program_, args,
                                          {{"PARLENDO_API", server_.base_url()},
                                           {"LOCALAPPDATA", (dir_ / "local").string()},
                                           {"APPDATA", std::nullopt},
                                           {"PARLENDO_TEST_FIELD", std::nullopt},
                                           {"PARLENDO_TEST_REGION", "de_DE"},
                                           {"WENDROVA_PLATFORM", "headless"}});
  }

  // The program makes this folder itself below LOCALAPPDATA, so it exists after a run, not before.
  std::filesystem::path data() const { return dir_ / "local" / std::string(storage::kAppId); }

  std::filesystem::path program_;
  testing::TempDir dir_;
  standin::Server server_;
};

TEST_F(FileModeProcessTest, TranscribesAFileAgainstTheStandIn) {
  // Set before the program starts, because its one dictation request is answered from this state.
  server_.state().transcript = "Das ist ein Diktat aus der Datei.";
  auto result = run_program();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Das ist ein Diktat aus der Datei.\n");
  EXPECT_EQ(result.err, "");

  std::vector<std::string> paths;
  for (const auto& r : server_.requests()) paths.push_back(r.path);
  // A fresh data folder has no installation yet, so the program registers first, then asks for the
  // account, then sends.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/install", "/v1/me", "/v1/dictate"}));
  auto r = server_.requests_to("/v1/dictate").at(0);
  std::vector<std::string> names;
  for (const auto& p : r.parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"audio", "lang", "style", "words", "domains",
                                             "recordingId"}));
  // No settings file exists here, so language and style are the program's defaults.
  EXPECT_EQ(r.part("lang")->content, "de");
  EXPECT_EQ(r.part("style")->content, "clean");
  // 1.5 s at 16 kHz are 24,000 samples of two bytes, after the 44-byte header.
  EXPECT_EQ(r.part("audio")->content.size(), 44u + 2 * 24000);
  EXPECT_TRUE(std::filesystem::exists(data() / "recordings-datei" / r.part("recordingId")->content /
                                      "meta.json"));
}

TEST_F(FileModeProcessTest, AServerFailureIsReportedAndRetriedLater) {
  standin::Script s;
  s.path = "/v1/dictate";
  s.status = 500;
  s.body = R"({"message":"X"})";
  server_.script(s);
  // The process runs on the real clock, so the retry time can just be enclosed. It must lie 5 s
  // after some moment between the two readings.
  const std::uint64_t before = api::now_millis();
  auto result = run_program();
  const std::uint64_t after = api::now_millis();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // The message goes on with the recording's id, which is not known in advance, so the comparison
  // stops at the folder above it.
  EXPECT_TRUE(result.err.starts_with("fehler: X Wird nachgeholt. (aufnahme bleibt in " +
                                     (data() / "recordings-datei").string()))
      << result.err;

  std::vector<std::filesystem::path> folders;
  for (const auto& e : std::filesystem::directory_iterator(data() / "recordings-datei")) {
    folders.push_back(e.path());
  }
  ASSERT_EQ(folders.size(), 1u);
  // Read as plain JSON, which also fixes the key names and the spelling "pending" as they stand on
  // disk.
  auto meta = base::parse_json_strict(read_file(folders[0] / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["attempts"], 1);
  EXPECT_EQ((*meta)["error"], "X Wird nachgeholt.");
  EXPECT_EQ((*meta)["state"], "pending");
  const auto next_try = (*meta)["nextTry"].get<std::uint64_t>();
  EXPECT_GE(next_try, before + 5'000);
  EXPECT_LE(next_try, after + 5'000);
}

TEST_F(FileModeProcessTest, AMeetingFilePrintsItsProtocolAndPastingStillPrints) {
  auto meeting = run_program({"--meeting"});
  EXPECT_EQ(meeting.exit_code, 0) << meeting.err;
  EXPECT_TRUE(meeting.out.starts_with("# Protokoll ")) << meeting.out;
  EXPECT_NE(meeting.out.find("## Transkript\n\n\n**Sprecher 1** (0:00)  \nTeil 0\n"),
            std::string::npos)
      << meeting.out;
  EXPECT_EQ(meeting.err, "ich: -\n");
  EXPECT_EQ(server_.requests_to("/v1/meeting/transcribe").size(), 1u);
  EXPECT_EQ(server_.requests_to("/v1/meeting/summary").size(), 1u);

  auto pasted = run_program({"--einfuegen"});
  EXPECT_EQ(pasted.exit_code, 0) << pasted.err;
  // Pasting comes on top of printing and does not replace it, so the text still reaches standard
  // output.
  EXPECT_EQ(pasted.out, "Hallo, das ist ein Test.\n");
  EXPECT_EQ(pasted.err, "");
}

}  // namespace
}  // namespace wendrova::outbox
