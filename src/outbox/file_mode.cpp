#include "outbox/file_mode.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

#include "account/summary.h"
#include "api/region.h"
#include "api/request.h"
#include "audio/capture.h"
#include "audio/mixer.h"
#include "audio/recordings.h"
#include "audio/resample.h"
#include "audio/segments.h"
#include "audio/speakers.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "dictation/context.h"
#include "dictation/dictation.h"
#include "dictation/paste.h"
#include "dictation/send.h"
#include "meetings/protocol_markdown.h"
#include "platform/platform.h"
#include "storage/data_dir.h"
#include "storage/settings.h"
#include "text/cleanup.h"
#include "text/history.h"

namespace wendrova::outbox {
namespace {

constexpr std::size_t kSilenceWindow = 1600;  // 100 ms at 16 kHz
constexpr double kVoicedDb = -42.0;
constexpr std::size_t kMinSamples = 8000;  // half a second
constexpr std::size_t kMinVoicedWindows = 3;

// Added to the recordings folder's name for the folder a file's audio is staged in.
constexpr const char* kStagingSuffix = ".neu";

constexpr std::string_view kSilentNote = "stille oder zu kurz, nicht gesendet";

std::optional<std::string> valid_env(const char* name) {
  auto value = platform::system().env(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The stand-in for the foreground application a hot-key dictation would have had.
std::optional<audio::ContextFile> context_from_environment(const storage::Settings& settings) {
  auto field = valid_env("PARLENDO_TEST_FIELD");
  if (!field) return std::nullopt;
  audio::ContextFile context;
  context.field = std::move(*field);
  if (auto material = valid_env("PARLENDO_TEST_MATERIAL")) {
    context.material = prepare_material(*material);
  }
  context.formulate = platform::system().env("PARLENDO_TEST_FORMULATE") == "1";
  context.tone = dictation::tone_for(settings.tone, context.field);
  return context;
}

// The voiced 100-ms windows of a signal that comes in pieces, counted from its start; a last,
// shorter window counts as a whole one.
class VoicedWindows {
 public:
  void add(std::span<const float> samples) {
    for (float s : samples) {
      sum_ += static_cast<double>(s) * static_cast<double>(s);
      if (++length_ == kSilenceWindow) close_window();
    }
  }
  std::size_t finish() {
    if (length_ > 0) close_window();
    return voiced_;
  }

 private:
  void close_window() {
    const double mean_square = sum_ / static_cast<double>(length_);
    if (10.0 * std::log10(std::max(mean_square, 1e-12)) >= kVoicedDb) ++voiced_;
    sum_ = 0.0;
    length_ = 0;
  }
  double sum_ = 0.0;
  std::size_t length_ = 0;
  std::size_t voiced_ = 0;
};

struct Streamed {
  std::size_t voiced_windows = 0;
  std::optional<std::string> store_error;  // the first failure to write the audio
};

// The signal of one block that is stored and sent. A meeting file of two channels is the
// microphone and the computer's sound, mixed as a meeting recording mixes them (and their
// levels kept); any other meeting file is one microphone.
struct BlockMixer {
  bool meeting = false;
  float divisor = 1.0f;
  audio::HighPass high_pass;
  audio::MeetingMixer mixer;
  std::optional<audio::LevelWriter> levels;

  std::vector<float> signal;  // the block as stored; its memory serves every block

  std::span<const float> run(const std::vector<std::vector<float>>& channels) {
    const std::size_t n = channels.front().size();
    if (!meeting) {
      audio::mix_to_mono_into(channels, n, divisor, signal);
      high_pass.run(signal);
      return signal;
    }
    if (channels.size() == 2) {
      if (levels) audio::write_levels(*levels, channels[0], channels[1]);
      signal = audio::mix_meeting_audio(mixer, channels[0], channels[1]).mix;
      return signal;
    }
    audio::mix_to_mono_into(channels, n, divisor, signal);
    signal = audio::mix_meeting_audio(mixer, std::move(signal), std::nullopt).mix;
    return signal;
  }
};

// Reads, mixes and filters the file a block at a time and writes each block to the recording's
// segments at once, so that memory does not grow with the file. A failure to write stops the
// writing, not the reading: a silent file must still be told apart from a full disk. The error
// is the file's.
std::expected<Streamed, std::string> stream_recording(audio::WavFileReader& reader,
                                                      const std::filesystem::path& folder,
                                                      bool meeting) {
  Streamed result;
  VoicedWindows voiced;
  auto writer = audio::open_segment_writer(folder);
  if (!writer) result.store_error = writer.error();
  BlockMixer mix;
  mix.meeting = meeting;
  mix.divisor = static_cast<float>(reader.channels());
  if (meeting && reader.channels() == 2 && writer) mix.levels = audio::open_levels(folder);
  std::vector<std::vector<float>> block;
  for (;;) {
    auto more = reader.next(block);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const std::span<const float> signal = mix.run(block);
    voiced.add(signal);
    if (!result.store_error) {
      if (auto written = audio::write_samples(*writer, signal); !written) {
        result.store_error = written.error();
      }
    }
  }
  result.voiced_windows = voiced.finish();
  if (!result.store_error) {
    if (auto finished = audio::finish_segments(std::move(*writer)); !finished) {
      result.store_error = finished.error();
    }
  }
  return result;
}

// Takes a recording that is not kept away again, and the staging folder when it is empty.
void remove_staged(const std::filesystem::path& staged) {
  std::error_code ec;
  std::filesystem::remove_all(staged, ec);
  std::filesystem::remove(staged.parent_path(), ec);
}

// Moves a finished recording (audio and meta.json) from its staging folder into the folder of
// the file mode's recordings, which sees only whole recordings.
std::expected<void, std::string> keep_staged(const std::filesystem::path& staged,
                                             const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (!ec) std::filesystem::rename(staged, folder, ec);
  if (ec) {
    remove_staged(staged);
    return std::unexpected(base::os_error_text(ec.value()));
  }
  std::filesystem::remove(staged.parent_path(), ec);
  return {};
}

}  // namespace

std::optional<std::string> prepare_material(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(base::take_chars(trimmed, kMaxMaterialChars));
}

bool too_short_or_silent(std::span<const float> samples) {
  if (samples.size() < kMinSamples) return true;
  VoicedWindows voiced;
  voiced.add(samples);
  return voiced.finish() < kMinVoicedWindows;
}

int run_file_mode(const FileModeSetup& setup, std::string_view file, bool meeting, bool paste,
                  std::ostream& out, std::ostream& err) {
  const storage::Settings settings = storage::load_settings(setup.data_dir);

  const std::filesystem::path path = base::path_from_utf8(file);
  // Every open refuses what is not a regular file alike; a folder is the one users name.
  if (std::error_code ec; std::filesystem::is_directory(path, ec)) {
    err << "datei: " << base::os_error_text(EISDIR) << "\n";
    return 2;
  }
  auto reader = audio::WavFileReader::open(path);
  if (!reader) {
    err << "datei: " << reader.error() << "\n";
    return 2;
  }
  if (reader->length() < kMinSamples) {
    err << kSilentNote << "\n";
    return 1;
  }
  const std::string id = audio::new_recording_id(api::now_millis());
  const std::filesystem::path folder = setup.data_dir / kFileModeFolder / id;
  // The audio is stored while the file is read, beside the recordings: only a file that is not
  // silent, with its meta.json, becomes a recording, and a run ended midway leaves none behind.
  const std::filesystem::path staged =
      setup.data_dir / (std::string(kFileModeFolder) + kStagingSuffix) / id;
  auto streamed = stream_recording(*reader, staged, meeting);
  if (!streamed) {
    remove_staged(staged);
    err << "datei: " << streamed.error() << "\n";
    return 2;
  }
  if (streamed->voiced_windows < kMinVoicedWindows) {
    remove_staged(staged);
    err << kSilentNote << "\n";
    return 1;
  }
  if (streamed->store_error) {
    remove_staged(staged);
    err << "speichern: " << *streamed->store_error << "\n";
    return 2;
  }

  const auto rules = text::parse_fixups(settings.fixups);
  auto context = context_from_environment(settings);

  // The account refresh also tells the record about the Swiss node; its failure changes nothing.
  (void)account::fetch_me(setup.client, setup.store);
  auto node =
      api::swiss::dictate_base(setup.client.base, setup.store, setup.swiss_region, settings.swiss);

  audio::Meta meta;
  meta.id = id;
  meta.kind = meeting ? audio::RecordingKind::kMeeting : audio::RecordingKind::kDictation;
  meta.state = audio::RecordingState::kPending;
  meta.created_at = api::now_millis();
  // The recording lasts as long as the file: 16 samples a millisecond.
  meta.ended_at = meta.created_at + reader->length() / 16;
  meta.language = settings.language;
  meta.smooth = settings.smooth;
  meta.words = text::vocabulary_hints(rules);
  if (!meeting) meta.domains = settings.domains;
  meta.context = std::move(context);
  meta.node = std::move(node);
  if (auto written = audio::write_meta(staged, meta); !written) {
    remove_staged(staged);
    err << "speichern: " << written.error() << "\n";
    return 2;
  }
  if (auto kept = keep_staged(staged, folder); !kept) {
    err << "speichern: " << kept.error() << "\n";
    return 2;
  }

  api::ProcessingService service;
  service.settings = settings;
  service.client = setup.client;
  service.store = setup.store;
  service.data_dir = setup.data_dir;
  dictation::SendResult result;
  do {
    result = dictation::send_stored_recording(folder, service, api::now_millis());
  } while (result && *result == dictation::SendOutcome::batch_sent);
  if (!result) {
    err << "fehler: " << api::send_error_text(result.error()) << " (aufnahme bleibt in "
        << folder.string() << ")\n";
    return 1;
  }

  auto stored = audio::read_meta(folder);
  // A record that does not read back is a failure, never an empty protocol.
  if (!stored) {
    err << "fehler: Die Aufnahme ließ sich nicht mehr lesen. (aufnahme bleibt in "
        << folder.string() << ")\n";
    return 1;
  }
  const audio::Meta& sent = *stored;
  if (meeting) {
    out << meetings::protocol_markdown(sent, audio::read_speaker_names(folder),
                                       audio::format_date(sent.created_at));
    out.flush();
    err << "ich: " << sent.me.value_or("-") << "\n";
    if (sent.summary) {
      for (const auto& hint : sent.summary->names) {
        char confidence[64];
        auto end = std::to_chars(confidence, confidence + sizeof confidence, hint.confidence,
                                 std::chars_format::fixed, 2)
                       .ptr;
        err << "vorschlag: " << hint.speaker << " = " << hint.name << " ("
            << std::string_view(confidence, end) << ")\n";
      }
    }
    return 0;
  }
  const std::string text = sent.text.value_or("");
  if (settings.history && !text.empty()) {
    (void)text::add_history_entry(setup.data_dir, text, sent.original, api::now_millis());
  }
  // Even an empty text is pasted, as a hot-key dictation would; a failed paste still prints.
  if (paste) {
    (void)dictation::paste_text(text, /*restore=*/true);
    // The earlier clipboard, given back as this process's own, must outlive the process.
    platform::clipboard().keep_after_exit();
  }
  out << text << "\n";
  out.flush();
  if (sent.original) err << "(umgeschrieben; original: " << *sent.original << ")\n";
  return 0;
}

int run_file_mode(std::string_view file, bool meeting, bool paste) {
  FileModeSetup setup;
  setup.data_dir = storage::data_dir();
  setup.store = api::install_cli_store(setup.data_dir);
  auto client = api::build_api_client();
  if (!client) {
    std::cerr << "fehler: " << client.error() << "\n";
    return 1;
  }
  setup.client = std::move(*client);
  setup.swiss_region = api::detect_swiss_region();
  const int code = run_file_mode(setup, file, meeting, paste, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}

}  // namespace wendrova::outbox
