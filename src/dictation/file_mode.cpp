/*
 * Turns a WAV file into text from the command line, over the same stored recording that a
 * dictation or meeting leaves behind. The audio is mixed to one channel, checked for silence,
 * written to a folder with its record, and sent from there; the result is then read back from that
 * record. The text or protocol goes to the output stream and messages go to the error stream, so
 * the output can be piped. The exit code is 0 on success, 2 if the file cannot be read or stored,
 * and 1 if there is too little sound, the client cannot be built or sending fails.
 */
#include "dictation/file_mode.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

#include "api/region.h"
#include "api/summary.h"
#include "app/data_dir.h"
#include "app/settings.h"
#include "audio/capture.h"
#include "audio/mixer.h"
#include "audio/recordings.h"
#include "audio/resample.h"
#include "audio/segments.h"
#include "base/utf8.h"
#include "dictation/cleanup.h"
#include "dictation/context.h"
#include "dictation/dictation.h"
#include "dictation/history.h"
#include "dictation/paste.h"
#include "dictation/request.h"
#include "dictation/send.h"
#include "meetings/protocol_markdown.h"
#include "meetings/speakers.h"
#include "platform/platform.h"

namespace wendrova::dictation {
namespace {

constexpr std::size_t kSilenceWindow = 1600;  // 100 ms at 16 kHz
// Relative to a full scale of 1.0: a mean square of about 0.000063, or an RMS level near 0.008.
constexpr double kVoicedDb = -42.0;
constexpr std::size_t kMinSamples = 8000;  // half a second
// They need not be adjacent; together they make about 300 ms of sound.
constexpr std::size_t kMinVoicedWindows = 3;
// Over an hour and a half of 48 kHz stereo; a device or an endless file stops here.
constexpr std::uint64_t kInputMaxBytes = std::uint64_t{1} << 30;

constexpr std::string_view kSilentNote = "stille oder zu kurz, nicht gesendet";

// A value that is not valid UTF-8 counts as unset, as it would otherwise end up in the stored
// record.
std::optional<std::string> valid_env(const char* name) {
  auto value = platform::system().env(name);
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The stand-in for the foreground application a hot-key dictation would have had.
std::optional<audio::ContextFile> context_from_environment(const app::Settings& settings) {
  auto field = valid_env("PARLENDO_TEST_FIELD");
  // The field decides whether there is a context; material or formulate without it are ignored.
  if (!field) return std::nullopt;
  audio::ContextFile context;
  context.field = std::move(*field);
  if (auto material = valid_env("PARLENDO_TEST_MATERIAL")) {
    context.material = prepare_material(*material);
  }
  context.formulate = platform::system().env("PARLENDO_TEST_FORMULATE") == "1";
  context.tone = tone_for(settings.tone, context.field);
  return context;
}

std::expected<std::string, std::string> read_file(std::string_view file) {
  auto bytes =
      platform::files().read_file(std::filesystem::path(std::string(file)), kInputMaxBytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  return std::move(*bytes);
}

// The signal that is stored and sent. A meeting file of two channels is the microphone and
// the computer's sound, mixed as a meeting recording mixes them; any other meeting file is
// one microphone.
std::vector<float> prepare_signal(const std::vector<std::vector<float>>& channels, bool meeting) {
  // There must be at least one channel, and the length of the first one sets the length of the
  // mix.
  const std::size_t n = channels.front().size();
  std::vector<float> mono;
  // A two-channel meeting skips this and leaves mono empty, because the mixer below takes its
  // channels separately. A stereo dictation is mixed to mono here and then high-passed.
  if (!meeting || channels.size() != 2) {
    mono = audio::mix_to_mono(channels, n, static_cast<float>(channels.size()));
  }
  if (!meeting) {
    audio::HighPass().run(mono);
    return mono;
  }
  audio::MeetingMixer mixer;
  if (channels.size() == 2) return audio::mix_meeting_audio(mixer, channels[0], channels[1]).mix;
  // One microphone and no computer sound, hence the empty second input.
  return audio::mix_meeting_audio(mixer, std::move(mono), std::nullopt).mix;
}

// Folder, meta.json, the levels of a two-channel meeting file and the audio; the error is the
// failure's text.
std::expected<void, std::string> store_recording(const std::filesystem::path& folder,
                                                 const audio::Meta& meta,
                                                 const std::vector<std::vector<float>>& channels,
                                                 const std::vector<float>& signal) {
  if (auto made = platform::files().create_dirs(folder); !made) {
    return std::unexpected(made.error().text);
  }
  if (auto written = audio::write_meta(folder, meta); !written) {
    return std::unexpected(written.error());
  }
  // Mixing loses which side a sound came from, so the levels are taken from the original channels
  // and not from the signal.
  if (meta.kind == audio::RecordingKind::kMeeting && channels.size() == 2) {
    auto levels = audio::open_levels(folder);
    audio::write_levels(levels, channels[0], channels[1]);
  }
  auto writer = audio::open_segment_writer(folder);
  if (!writer) return std::unexpected(writer.error());
  if (auto written = audio::write_samples(*writer, signal); !written) {
    return std::unexpected(written.error());
  }
  // Takes the writer over and closes the audio; until this has succeeded the recording is not
  // complete and must not be sent.
  if (auto finished = audio::finish_segments(std::move(*writer)); !finished) {
    return std::unexpected(finished.error());
  }
  return {};
}

}  // namespace

// Blank text gives none, so a context carries either real material or nothing.
std::optional<std::string> prepare_material(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(base::take_chars(trimmed, kMaxMaterialChars));
}

// Cuts the signal into 100 ms windows and counts those loud enough. The shortest accepted signal,
// 8000 samples, has five windows, and three of them must reach the threshold.
bool too_short_or_silent(std::span<const float> samples) {
  if (samples.size() < kMinSamples) return true;
  std::size_t voiced = 0;
  for (std::size_t start = 0; start < samples.size(); start += kSilenceWindow) {
    const auto window = samples.subspan(start, std::min(kSilenceWindow, samples.size() - start));
    double sum = 0.0;
    for (float s : window) sum += static_cast<double>(s) * static_cast<double>(s);
    // The last window may be shorter, so the mean uses its real size and not kSilenceWindow.
    const double mean_square = sum / static_cast<double>(window.size());
    // The lower bound keeps digital silence away from the logarithm of zero; it comes out at -120
    // dB.
    if (10.0 * std::log10(std::max(mean_square, 1e-12)) >= kVoicedDb) ++voiced;
  }
  return voiced < kMinVoicedWindows;
}

int run_file_mode(const FileModeSetup& setup, std::string_view file, bool meeting, bool paste,
                  std::ostream& out, std::ostream& err) {
  const app::Settings settings = app::load_settings(setup.data_dir);

  auto bytes = read_file(file);
  if (!bytes) {
    err << "datei: " << bytes.error() << "\n";
    return 2;
  }
  auto channels = audio::read_wav(*bytes);
  if (!channels) {
    err << "datei: " << channels.error() << "\n";
    return 2;
  }
  // The separate channels stay alive beside the mix, as store_recording needs them for the levels.
  const std::vector<float> signal = prepare_signal(*channels, meeting);
  if (too_short_or_silent(signal)) {
    err << kSilentNote << "\n";
    return 1;
  }

  const std::string id = new_recording_id(api::now_millis());
  const std::filesystem::path folder = setup.data_dir / kFileModeFolder / id;
  const auto rules = parse_fixups(settings.fixups);
  auto context = context_from_environment(settings);

  // The account refresh also tells the record about the Swiss node; its failure changes nothing.
  (void)api::fetch_me(setup.client, setup.store);
  auto node =
      api::swiss::dictate_base(setup.client.base, setup.store, setup.swiss_region, settings.swiss);

  audio::Meta meta;
  meta.id = id;
  meta.kind = meeting ? audio::RecordingKind::kMeeting : audio::RecordingKind::kDictation;
  // The audio is already complete, so the record starts as pending and not as recording, which is
  // what start_meta sets for a live dictation.
  meta.state = audio::RecordingState::kPending;
  meta.created_at = api::now_millis();
  meta.ended_at = api::now_millis();
  meta.language = settings.language;
  meta.smooth = settings.smooth;
  meta.words = vocabulary_hints(rules);
  // Meetings are stored without the domains.
  if (!meeting) meta.domains = settings.domains;
  meta.context = std::move(context);
  meta.node = std::move(node);
  if (auto stored = store_recording(folder, meta, *channels, signal); !stored) {
    err << "speichern: " << stored.error() << "\n";
    return 2;
  }

  ProcessingService service;
  service.settings = settings;
  service.client = setup.client;
  service.store = setup.store;
  service.data_dir = setup.data_dir;
  SendResult result;
  // One call may send just a part of the recording. batch_sent means there is more to do; another
  // outcome or an error ends the loop.
  do {
    result = send_stored_recording(folder, service, api::now_millis());
  } while (result && *result == SendOutcome::batch_sent);
  if (!result) {
    err << "fehler: " << send_error_text(result.error()) << " (aufnahme bleibt in "
        << folder.string() << ")\n";
    return 1;
  }

  // The sender leaves its result in the record on disk, so it is read again here. If that fails,
  // an empty record stands in and the output has no text.
  const audio::Meta sent = audio::read_meta(folder).value_or(audio::Meta{});
  if (meeting) {
    out << meetings::protocol_markdown(sent, meetings::read_speaker_names(folder),
                                       audio::format_date(sent.created_at));
    out.flush();
    err << "ich: " << sent.me.value_or("-") << "\n";
    if (sent.summary) {
      for (const auto& hint : sent.summary->names) {
        char confidence[64];
        // Two decimals: 0.876 is shown as 0.88.
        std::snprintf(confidence, sizeof confidence, "%.2f", hint.confidence);
        err << "vorschlag: " << hint.speaker << " = " << hint.name << " (" << confidence << ")\n";
      }
    }
    return 0;
  }
  const std::string text = sent.text.value_or("");
  // Empty texts stay out of the history even when it is switched on.
  if (settings.history && !text.empty()) {
    (void)add_history_entry(setup.data_dir, text, sent.original, api::now_millis());
  }
  // Even an empty text is pasted, as a hot-key dictation would; a failed paste still prints.
  if (paste) (void)paste_text(text, /*restore=*/true);
  out << text << "\n";
  out.flush();
  // The original is present when the text was rewritten; it goes to the error stream so the output
  // holds the final text alone.
  if (sent.original) err << "(umgeschrieben; original: " << *sent.original << ")\n";
  return 0;
}

// Builds the setup from the installed data folder, the store and the detected region, then runs
// the function above on the standard streams. The store is opened before the client is built, and
// a client that cannot be built ends the run before the file is read.
int run_file_mode(std::string_view file, bool meeting, bool paste) {
  FileModeSetup setup;
  setup.data_dir = app::data_dir();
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

}  // namespace wendrova::dictation
