/*
 * Keeps a recording as numbered 16 kHz mono WAV files in one folder, beside a text list of their
 * lengths and a file of level bytes, and reads all of it back. write_samples fills a .part.wav
 * file and cuts it at a quiet moment or at the length limit; close_segment then completes its
 * header, renames it and adds its line to the list. read_segments merges that list with the closed
 * files found on disk, so a segment whose line was never written still counts. SegmentUpload
 * presents a range of segments as one WAV file that is produced piece by piece, and WavFileReader
 * decodes a 16-bit WAV file in blocks. Failures come back as text in std::expected, except for the
 * level file, where they only mean missing levels.
 */
#include "audio/segments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "audio/resample.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::audio {
namespace {

constexpr std::string_view kSegmentsFile = "segments.txt";
constexpr std::string_view kLevelsFile = "levels.bin";
// read_whole puts the same cap on levels.bin, which at 2 bytes per 100 ms reaches 4 MiB after
// about 58 hours.
constexpr std::uint64_t kSegmentsListMaxBytes = 4 << 20;
// A segment holds at most 35 s; the cap leaves room for any WAV header and rate.
constexpr std::uint64_t kSegmentMaxBytes = 64 << 20;

constexpr std::uint64_t kWindowSamples = 1600;  // 100 ms
constexpr double kMaxPartSeconds = 35.0;
// From 30 s on, the first 100 ms window below -40 dB ends the segment, so that cuts fall into
// pauses; without such a window it ends at 35 s.
constexpr double kQuietCutSeconds = 30.0;
constexpr double kQuietCutBelowDb = -40.0;
// Lower than the cut level, so a window at -41 dB counts as voiced and still permits a cut.
constexpr double kVoicedFromDb = -42.0;
constexpr std::uint64_t kLevelBlock = 1600;

// Rates a real WAV file can have; anything else is a broken header, and a rate of 0 or 1
// would divide by zero or blow the 16 kHz result up without bound.
constexpr std::uint32_t kMinWavRate = 1000;
constexpr std::uint32_t kMaxWavRate = 768000;

// Low byte first whatever the machine's own order: 0x1234 becomes 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller makes sure that at + 1 is inside b. Without the unsigned casts a byte from 0x80 up
// would be sign-extended and overwrite the other half.
std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

std::string pcm_bytes(std::span<const std::int16_t> samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

// Optional sign, digits with an optional point (at least one digit), optional exponent.
bool is_decimal_number(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  // Refuses "." and "+", while "5." and ".5" both pass.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

std::optional<double> parse_seconds(std::string_view t) {
  // from_chars alone would also take "inf" and "nan"; the pattern check keeps them out and
  // guarantees that t is not empty below.
  if (!is_decimal_number(t)) return std::nullopt;
  // from_chars accepts a leading minus but no plus.
  if (t.front() == '+') t.remove_prefix(1);
  double value = 0.0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), value);
  // A number beyond the range of double, such as 1e999, ends here as no value.
  if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = platform::files().read_file(path, kSegmentsListMaxBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// --- names and lines ---------------------------------------------------------------------

std::string segment_file_name(std::uint32_t number, bool part) {
  // The longest name has a ten-digit number: 4 + 10 + 9 characters and the terminator, 24 bytes.
  // Numbers are padded to five digits, so 7 gives seg-00007.wav, and from 100000 on the name
  // simply grows.
  char buf[40];
  std::snprintf(buf, sizeof buf, "seg-%05u.%s", static_cast<unsigned>(number),
                part ? "part.wav" : "wav");
  return buf;
}

std::string segment_line(std::uint32_t number, double seconds) {
  // to_chars, not printf: a desktop locale must not turn the point into a comma.
  char buf[400];
  char* end = std::to_chars(buf, buf + sizeof buf, number).ptr;
  *end++ = ' ';
  // The - 1 keeps room for the line feed. Even the largest double needs only 309 digits, a point
  // and three decimals, so the buffer suffices. Number 3 with 12.5 s gives "3 12.500".
  end = std::to_chars(end, buf + sizeof buf - 1, seconds, std::chars_format::fixed, 3).ptr;
  *end++ = '\n';
  return std::string(buf, end);
}

// Takes one optional plus and then digits only, so "+7" and "007" are both 7. A value above
// 4294967295 gives nothing instead of wrapping.
std::optional<std::uint32_t> parse_segment_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// --- WAV ---------------------------------------------------------------------------------

std::string wav_header(std::uint64_t n) {
  const auto data_size = static_cast<std::uint32_t>(2 * n);
  std::string h;
  h.reserve(kWavHeaderSize);
  h += "RIFF";
  // The RIFF size leaves out its own tag and size field: 44 header bytes less 8, plus the data.
  // For n = 16000 the data is 32000 bytes and this field 32036.
  put_u32(h, 36 + data_size);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);
  put_u16(h, 1);
  put_u32(h, kSampleRate);
  // Bytes per second: one channel of 2 bytes per sample. The 2 after it is the size of a frame and
  // the 16 the bits per sample.
  put_u32(h, kSampleRate * 2);
  put_u16(h, 2);
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_size);
  return h;
}

std::int16_t to_pcm16(float sample) {
  // clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(sample)) return 0;
  // The cast truncates towards zero: 0.5 gives 16383, not 16384. Since -1 gives -32767, the value
  // -32768 never comes out.
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

std::string write_wav(std::span<const float> samples) {
  std::string out = wav_header(samples.size());
  out.reserve(kWavHeaderSize + samples.size() * 2);
  for (float s : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(s)));
  return out;
}

namespace {

// Where a WAV file's format and data are. read(offset, count) gives the file's bytes there
// (fewer at its end) or the system's error text.
using ReadAt = std::function<std::expected<std::string, std::string>(std::uint64_t, std::size_t)>;

// Walks the chunks from byte 12 on, reading only their 8-byte heads and the format fields, so the
// audio itself is not loaded. It stops at the first data chunk, which means a format chunk counts
// only if it comes before it; without one the defaults of WavLayout and 16 bits apply.
// find_wav_data runs it on memory and open_wav on a file.
std::expected<WavLayout, std::string> find_wav_layout(std::uint64_t size, const ReadAt& read) {
  auto head = read(0, 12);
  if (!head) return std::unexpected(head.error());
  if (size <= 11 || head->size() < 12 || head->substr(0, 4) != "RIFF" ||
      head->substr(8, 4) != "WAVE") {
    return std::unexpected(std::string("keine WAV-Datei"));
  }
  std::uint16_t bits = 16;
  WavLayout wav;
  std::uint64_t pos = 12;
  while (pos + 8 <= size) {
    auto chunk = read(pos, 8);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->size() < 8) break;
    const std::string_view id = std::string_view(*chunk).substr(0, 4);
    const std::uint32_t chunk_size = get_u32(*chunk, 4);
    const std::uint64_t body_start = pos + 8;
    // The part of the chunk that is really in the file. With 1000 bytes, a body starting at 44 and
    // a declared size of 5000 this is 956. The sums are 64-bit, so a huge declared size cannot
    // wrap.
    const std::uint64_t body_size = std::min<std::uint64_t>(body_start + chunk_size, size) -
                                    std::min<std::uint64_t>(body_start, size);
    if (id == "fmt ") {
      if (body_size >= 16) {
        auto body = read(body_start, 16);
        if (!body) return std::unexpected(body.error());
        if (body->size() == 16) {
          wav.channels = get_u16(*body, 2);
          wav.rate = get_u32(*body, 4);
          bits = get_u16(*body, 14);
        }
      }
    } else if (id == "data") {
      if (bits != 16) return std::unexpected(std::string("nur 16-Bit-WAV"));
      if (wav.rate < kMinWavRate || wav.rate > kMaxWavRate) {
        return std::unexpected(std::string("WAV mit ungültiger Abtastrate"));
      }
      // A channel count of 0 is taken as 1; otherwise frame would be 0 and the remainder below a
      // division by zero.
      wav.channels = std::max<std::uint16_t>(wav.channels, 1);
      const std::uint64_t frame = std::uint64_t{2} * wav.channels;
      wav.data_offset = body_start;
      // Drops an incomplete last frame: 10 bytes of stereo, 4 per frame, become 8.
      wav.data_size = body_size - body_size % frame;
      return wav;
    }
    // RIFF chunks start at even offsets, so a body of 5 bytes is followed by one filler byte. pos
    // grows by at least 8 each round, which ends the loop even for empty chunks.
    pos = body_start + chunk_size + (chunk_size % 2);
  }
  return std::unexpected(std::string("WAV ohne Daten"));
}

// The format and the data chunk of a WAV file in memory, cut to whole frames.
struct WavData {
  std::uint32_t rate = kSampleRate;
  std::uint16_t channels = 1;
  // Points into the bytes given to find_wav_data, which must outlive it.
  std::string_view frames;
};

std::expected<WavData, std::string> find_wav_data(std::string_view bytes) {
  auto layout = find_wav_layout(
      bytes.size(),
      [&](std::uint64_t offset, std::size_t count) -> std::expected<std::string, std::string> {
        // substr throws for an offset beyond the end, so that case is answered with an empty read.
        if (offset >= bytes.size()) return std::string();
        return std::string(bytes.substr(offset, count));
      });
  if (!layout) return std::unexpected(layout.error());
  return WavData{layout->rate, layout->channels,
                 bytes.substr(layout->data_offset, layout->data_size)};
}

std::expected<std::string, std::string> read_segment_file(const std::filesystem::path& folder,
                                                          std::uint32_t number) {
  // Only the closed name is opened; a segment still being written has the .part.wav name and
  // counts as missing here.
  const auto path = folder / segment_file_name(number, false);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(std::string("Segment fehlt."));
  auto bytes = platform::files().read_file(path, kSegmentMaxBytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  return std::move(*bytes);
}

// Appends the channel average of each frame to out.
void append_mono(const std::vector<std::vector<float>>& channels, std::vector<float>& out) {
  // channels must not be empty. Should the lists differ in length, the shortest decides.
  std::size_t n = channels.front().size();
  for (const auto& c : channels) n = std::min(n, c.size());
  const auto count = static_cast<float>(channels.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Adding to -0.0 returns the other value unchanged, even a -0.0 sample, which a start at +0.0
    // would turn into +0.0.
    float sum = -0.0f;
    for (const auto& c : channels) sum += c[i];
    out.push_back(sum / count);
  }
}

// A stored 16-bit sample as it comes out of the float round trip s / 32768 -> to_pcm16: times
// 32767 / 32768 and truncated, which moves every value but 0 one step towards zero.
std::uint16_t upload_sample(std::uint16_t stored) {
  // For example 1000 becomes 999.97 and so 999, 1 becomes 0, and -32768 becomes -1.0 and so
  // -32767.
  const auto s = static_cast<std::int16_t>(stored);
  return static_cast<std::uint16_t>(s > 0 ? s - 1 : s < 0 ? s + 1 : 0);
}

}  // namespace

std::expected<std::vector<std::vector<float>>, std::string> read_wav(std::string_view bytes) {
  auto wav = find_wav_data(bytes);
  if (!wav) return std::unexpected(wav.error());
  return decode_wav_channels(wav->frames, wav->rate, wav->channels);
}

// --- segments.txt ------------------------------------------------------------------------

namespace {

struct ParsedList {
  std::vector<SegmentEntry> entries;  // in the file's order
  bool damaged = false;               // a whole line that is not an entry
  bool torn = false;                  // an unfinished last line
};

// A last line without its line feed is a write that was cut short (or one still under way): its
// seconds may be cut too, so it is not taken; the segment's file gives its length instead.
ParsedList parse_segment_list(std::string_view rest) {
  ParsedList parsed;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      // What a write cut short leaves of "<number> <seconds>"; anything else is damage.
      const bool prefix = std::ranges::all_of(
          rest, [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '.'; });
      (prefix ? parsed.torn : parsed.damaged) = true;
      break;
    }
    std::string_view line = rest.substr(0, lf);
    rest = rest.substr(lf + 1);
    // Lists with CR LF line ends are accepted too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first blank only, so a second blank would end up in the seconds and make them
    // unparsable.
    const std::size_t blank = line.find(' ');
    auto number = blank == std::string_view::npos ? std::nullopt
                                                  : parse_segment_number(line.substr(0, blank));
    auto seconds =
        blank == std::string_view::npos ? std::nullopt : parse_seconds(line.substr(blank + 1));
    // An empty line counts as damage as well. The good lines after a bad one are still taken.
    if (!number || !seconds) {
      parsed.damaged = true;
      continue;
    }
    parsed.entries.push_back({*number, *seconds});
  }
  return parsed;
}

void sort_segments(std::vector<SegmentEntry>& entries) {
  // A stable sort keeps equal numbers in their original order, and unique keeps the first of each,
  // so of two lines "4 10.000" and "4 12.000" the earlier one wins.
  std::ranges::stable_sort(entries, {}, &SegmentEntry::number);
  auto dup = std::ranges::unique(entries, {}, &SegmentEntry::number);
  entries.erase(dup.begin(), dup.end());
}

// The closed segment files of the folder that the list lacks, their length from their size.
void add_unlisted_files(const std::filesystem::path& folder, std::vector<SegmentEntry>& entries) {
  std::vector<std::uint32_t> listed;
  listed.reserve(entries.size());
  for (const auto& entry : entries) listed.push_back(entry.number);
  std::ranges::sort(listed);
  std::error_code ec;
  // An error while opening or stepping through the folder ends the scan quietly; what was found up
  // to then stays in entries.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A .part.wav name also ends in .wav, so it has to be excluded by itself.
    if (!name.starts_with("seg-") || !name.ends_with(".wav") || name.ends_with(".part.wav")) {
      continue;
    }
    // Cuts off "seg-" and ".wav", 4 characters each. The two cannot overlap, so the name has at
    // least 8 characters here.
    auto number = parse_segment_number(std::string_view(name).substr(4, name.size() - 8));
    // Number 7 is always opened as seg-00007.wav, so a file named seg-7.wav must not be listed:
    // nobody could load it by its number.
    if (!number || name != segment_file_name(*number, false)) continue;
    if (std::ranges::binary_search(listed, *number)) continue;
    std::error_code size_error;
    const std::uint64_t size = it->file_size(size_error);
    // Two bytes per sample after the header, as the writer stores them: 32044 bytes are 16000
    // samples or 1 s. A file that is no longer than its header, or whose size cannot be read, is
    // listed with 0 s.
    const std::uint64_t n = !size_error && size > kWavHeaderSize ? (size - kWavHeaderSize) / 2 : 0;
    entries.push_back({*number, static_cast<double>(n) / static_cast<double>(kSampleRate)});
  }
}

}  // namespace

// Looks at the list alone, without scanning the folder, and so can lack a segment that was closed
// but not yet listed.
std::vector<SegmentEntry> read_segment_list(const std::filesystem::path& folder) {
  std::vector<SegmentEntry> entries;
  if (auto text = read_whole(folder / kSegmentsFile)) entries = parse_segment_list(*text).entries;
  sort_segments(entries);
  return entries;
}

// The result is sorted by number without duplicates; open_segment_writer relies on the last entry
// being the largest. A length in the list takes precedence over one derived from the file size.
std::vector<SegmentEntry> read_segments(const std::filesystem::path& folder) {
  std::vector<SegmentEntry> entries;
  if (auto text = read_whole(folder / kSegmentsFile)) entries = parse_segment_list(*text).entries;
  add_unlisted_files(folder, entries);
  sort_segments(entries);
  return entries;
}

std::expected<void, std::string> append_segment_line(const std::filesystem::path& folder,
                                                     std::uint32_t number, double seconds) {
  auto& files = platform::files();
  const auto path = folder / kSegmentsFile;
  std::string line = segment_line(number, seconds);
  // An unfinished last line (a write cut short) would join this one, and neither would count.
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > 0) {
    if (auto reader = files.open_read(path)) {
      // If the last byte cannot be read, the line is appended as it is; this look is no reason to
      // fail.
      if (auto last = (*reader)->read_at(size - 1, 1); last && *last != "\n") line.insert(0, "\n");
    }
  }
  auto list = files.open_append(path);
  if (!list) return std::unexpected(list.error().text);
  if (auto w = (*list)->write_all(line); !w) return std::unexpected(w.error().text);
  // Success is reported only once the line has been synced, not merely written.
  if (auto s = (*list)->sync(); !s) return std::unexpected(s.error().text);
  return {};
}

void rewrite_damaged_segment_list(const std::filesystem::path& folder) {
  const auto path = folder / kSegmentsFile;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link with a missing target also counts as
  // present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  auto bytes = platform::files().read_file(path, kSegmentsListMaxBytes);
  ParsedList parsed;
  if (bytes) {
    parsed = parse_segment_list(*bytes);
  } else {
    // A list that cannot be read is treated like a damaged one: its content is unknown and must
    // not simply be overwritten.
    parsed.damaged = true;
  }
  if (!parsed.damaged && !parsed.torn) return;
  // Has to happen while the list is still in place, because its good lines are part of the result
  // and the step below may move it away.
  const auto entries = read_segments(folder);
  // A line cut short by a kill is expected and its length is on disk; anything else is kept
  // aside, so the new list does not wipe what was there.
  if (parsed.damaged) {
    storage::keep_unreadable(path, kSegmentsListMaxBytes, [](std::string_view text) {
      return !parse_segment_list(text).damaged;
    });
    // Still there means that it was not set aside, so writing now would destroy the only copy.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  }
  std::string text;
  for (const auto& entry : entries) text += segment_line(entry.number, entry.seconds);
  (void)storage::write_atomic(path, text);
}

// --- the writer --------------------------------------------------------------------------

std::expected<SegmentWriter, std::string> open_segment_writer(const std::filesystem::path& folder) {
  if (auto made = platform::files().create_dirs(folder); !made) {
    return std::unexpected(made.error().text);
  }
  SegmentWriter writer;
  writer.folder = folder;
  // Continues after the largest number in the list or on disk, without filling gaps. No segment
  // file is created yet; write_samples does that with the first sample.
  const auto listed = read_segments(folder);
  if (!listed.empty()) {
    // Continuing past the largest number would wrap to 0 and overwrite the first segment.
    if (listed.back().number == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(std::string("Die Aufnahme hat zu viele Teile."));
    }
    writer.segment = listed.back().number + 1;
  }
  return writer;
}

// The order matters: the true header is written and synced before the rename, so the final name
// stands only for a complete file, and the list line comes last. If that line fails, the renamed
// file is still found by add_unlisted_files.
std::expected<void, std::string> close_segment(const std::filesystem::path& folder,
                                               std::uint32_t number,
                                               std::unique_ptr<platform::File> file) {
  auto& files = platform::files();
  auto length = file->size();
  if (!length) return std::unexpected(length.error().text);
  // The length comes from the file, not from the writer's counters. The division drops an odd last
  // byte.
  const std::uint64_t n = *length >= kWavHeaderSize ? (*length - kWavHeaderSize) / 2 : 0;
  if (auto w = file->write_at(0, wav_header(n)); !w) return std::unexpected(w.error().text);
  if (auto s = file->sync(); !s) return std::unexpected(s.error().text);
  // Closes the file first, since not every platform lets an open file be renamed.
  file.reset();

  if (auto r = files.rename_replace(folder / segment_file_name(number, true),
                                    folder / segment_file_name(number, false));
      !r) {
    return std::unexpected(r.error().text);
  }
  return append_segment_line(folder, number,
                             static_cast<double>(n) / static_cast<double>(kSampleRate));
}

// Does nothing without an open part; the buffer is then kept. It is cleared only after a
// successful write.
std::expected<void, std::string> flush_samples(SegmentWriter& w) {
  if (w.buffer.empty() || !w.part) return {};
  if (auto written = w.part->write_all(pcm_bytes(w.buffer)); !written) {
    return std::unexpected(written.error().text);
  }
  w.buffer.clear();
  return {};
}

// Writes the buffered samples and closes the open part. The 100 ms window is left alone, so it
// runs on into the next segment.
std::expected<std::uint32_t, std::string> flush_segment(SegmentWriter& w) {
  if (auto flushed = flush_samples(w); !flushed) return std::unexpected(flushed.error());
  auto file = std::move(w.part);
  // Nothing was open: returns the number the next segment will get and changes nothing.
  if (!file) return w.segment;
  if (auto closed = close_segment(w.folder, w.segment, std::move(file)); !closed) {
    return std::unexpected(closed.error());
  }
  // Returns the number just closed and moves the writer on to the next one.
  const std::uint32_t number = w.segment++;
  w.samples_in_part = 0;
  return number;
}

// Returns the numbers of the segments closed during this call, which may be none or several. The
// counters and the window live in the writer, so the cuts do not depend on how the audio is
// divided into calls.
std::expected<std::vector<std::uint32_t>, std::string> write_samples(
    SegmentWriter& w, std::span<const float> samples) {
  std::vector<std::uint32_t> closed;
  for (float x : samples) {
    if (!w.part) {
      // Each part is created when its first sample arrives. Its header says 0 samples until
      // close_segment overwrites it.
      auto file = platform::files().create_truncate(w.folder / segment_file_name(w.segment, true));
      if (!file) return std::unexpected(file.error().text);
      if (auto h = (*file)->write_all(wav_header(0)); !h) return std::unexpected(h.error().text);
      // Taken over only after the header is written, so samples cannot land in a file without one.
      w.part = std::move(*file);
    }
    ++w.total_samples;
    // The comparison is false for NaN, which therefore never becomes the peak.
    if (std::fabs(x) > w.peak) w.peak = std::fabs(x);
    w.buffer.push_back(to_pcm16(x));
    ++w.samples_in_part;
    w.window_sum += static_cast<double>(x) * static_cast<double>(x);
    ++w.window_count;

    const double part_seconds =
        static_cast<double>(w.samples_in_part) / static_cast<double>(kSampleRate);
    bool cut = false;
    if (w.window_count == kWindowSamples) {
      // Mean square of the window in dB: a steady 0.1 gives -20 dB and a steady 0.001 gives -60
      // dB. The floor of 1e-12 turns digital silence into -120 dB instead of the logarithm of 0.
      const double level =
          10.0 * std::log10(std::max(w.window_sum / static_cast<double>(w.window_count), 1e-12));
      if (level >= kVoicedFromDb) ++w.voiced_windows;
      w.reset_window();
      // With windows aligned to the segment's start, a quiet cut is possible from the 300th window
      // on and the forced one comes at the 350th, after 560,000 samples.
      cut = part_seconds >= kMaxPartSeconds ||
            (part_seconds >= kQuietCutSeconds && level < kQuietCutBelowDb);
    } else {
      // Needed when a segment began in the middle of a window, as after a flush_segment call from
      // outside; the limit is then reached between two window ends.
      cut = part_seconds >= kMaxPartSeconds;
    }
    if (cut) {
      // The buffer already includes the current sample, so it is the last one of this segment and
      // the next one opens a new part.
      auto number = flush_segment(w);
      if (!number) return std::unexpected(number.error());
      closed.push_back(*number);
    }
  }
  // Writes out the remainder at the end of each call, so that samples do not pile up in memory
  // between calls.
  if (auto flushed = flush_samples(w); !flushed) return std::unexpected(flushed.error());
  return closed;
}

std::expected<std::vector<SegmentEntry>, std::string> finish_segments(SegmentWriter&& writer) {
  SegmentWriter w = std::move(writer);
  if (w.samples_in_part > 0 || !w.buffer.empty()) {
    if (auto closed = flush_segment(w); !closed) return std::unexpected(closed.error());
  } else if (w.part) {
    // The part holds no audio. It is closed before it is removed, as not every platform deletes
    // open files.
    w.part.reset();
    (void)platform::files().remove_file(w.folder / segment_file_name(w.segment, true));
  }
  // Read from the folder again, so segments from before this writer was opened are included.
  return read_segments(w.folder);
}

// Takes numbers from from up to but not including to, joined in ascending order. A listed segment
// whose file is missing or unreadable fails the whole load.
std::expected<std::vector<float>, std::string> load_segment_audio(
    const std::filesystem::path& folder, std::uint32_t from, std::uint32_t to) {
  std::vector<float> out;
  for (const auto& entry : read_segments(folder)) {
    if (entry.number < from || entry.number >= to) continue;
    auto bytes = read_segment_file(folder, entry.number);
    if (!bytes) return std::unexpected(bytes.error());
    auto channels = read_wav(*bytes);
    if (!channels) return std::unexpected(channels.error());
    append_mono(*channels, out);
  }
  return out;
}

namespace {

// A segment's audio as the upload carries it: the stored PCM with every value moved as the
// float round trip moves it, or, in another format, its decoded samples.
std::expected<std::string, std::string> segment_upload_bytes(const std::filesystem::path& folder,
                                                             std::uint32_t number) {
  auto bytes = read_segment_file(folder, number);
  if (!bytes) return std::unexpected(bytes.error());
  auto wav = find_wav_data(*bytes);
  if (!wav) return std::unexpected(wav.error());
  std::string out;
  if (wav->rate != kSampleRate || wav->channels != 1) {
    std::vector<float> samples;
    append_mono(decode_wav_channels(wav->frames, wav->rate, wav->channels), samples);
    out.reserve(2 * samples.size());
    for (float x : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(x)));
    return out;
  }
  // The common case gets by without floats: each value changes on its own, so the length stays the
  // same. frames is cut to whole 2-byte frames, so the pairs cover all of it.
  out.resize(wav->frames.size());
  const auto* in = reinterpret_cast<const unsigned char*>(wav->frames.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t i = 0; i + 1 < wav->frames.size(); i += 2) {
    const std::uint16_t v = upload_sample(static_cast<std::uint16_t>(in[i] | (in[i + 1] << 8)));
    to[i] = static_cast<unsigned char>(v & 0xff);
    to[i + 1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

// A WAV file opened for reading at offsets, and where its frames are.
struct OpenWav {
  std::unique_ptr<platform::File> file;
  WavLayout layout;
};

std::expected<OpenWav, std::string> open_wav(const std::filesystem::path& path) {
  auto file = platform::files().open_read(path);
  if (!file) return std::unexpected(file.error().text);
  auto size = (*file)->size();
  if (!size) return std::unexpected(size.error().text);
  // Refers to the object that the unique_ptr owns. The lambda uses it only during find_wav_layout,
  // before the pointer is moved into the result.
  platform::File& f = **file;
  auto layout = find_wav_layout(
      *size,
      [&](std::uint64_t offset, std::size_t count) -> std::expected<std::string, std::string> {
        auto bytes = f.read_at(offset, count);
        if (!bytes) return std::unexpected(bytes.error().text);
        return std::move(*bytes);
      });
  if (!layout) return std::unexpected(layout.error());
  return OpenWav{std::move(*file), *layout};
}

// The length of a segment's upload bytes, from its header alone when it is in the writer's
// own format.
std::expected<std::uint64_t, std::string> segment_upload_size(const std::filesystem::path& folder,
                                                              std::uint32_t number) {
  const auto path = folder / segment_file_name(number, false);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(std::string("Segment fehlt."));
  auto wav = open_wav(path);
  if (!wav) return std::unexpected(wav.error());
  if (wav->layout.rate == kSampleRate && wav->layout.channels == 1) return wav->layout.data_size;
  // After mixing and resampling the length is known only by doing the work, so such a segment is
  // decoded here once just to be measured.
  auto bytes = segment_upload_bytes(folder, number);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes->size();
}

}  // namespace

// Fixes the selection and every length up front, because the WAV header needs the total before any
// audio is read. ends_ holds running totals of the PCM bytes: segments of 100 and 60 bytes give
// 100 and 160.
std::expected<SegmentUpload, std::string> SegmentUpload::open(const std::filesystem::path& folder,
                                                              std::uint32_t from,
                                                              std::uint32_t to) {
  SegmentUpload upload;
  upload.folder_ = folder;
  std::uint64_t end = 0;
  for (const auto& entry : read_segments(folder)) {
    if (entry.number < from || entry.number >= to) continue;
    auto size = segment_upload_size(folder, entry.number);
    if (!size) return std::unexpected(size.error());
    end += *size;
    upload.numbers_.push_back(entry.number);
    upload.ends_.push_back(end);
  }
  return upload;
}

// Keeps just one segment's bytes in memory, so reading in order prepares each segment once, while
// jumping back and forth prepares it again each time. index must be below the number of segments.
std::expected<void, std::string> SegmentUpload::load(std::size_t index) {
  if (loaded_ == index) return {};
  auto bytes = segment_upload_bytes(folder_, numbers_[index]);
  if (!bytes) return std::unexpected(bytes.error());
  const std::uint64_t start = index == 0 ? 0 : ends_[index - 1];
  // Header and offsets were computed from the sizes found in open; a segment of another length
  // would shift everything after it.
  if (bytes->size() != ends_[index] - start) {
    return std::unexpected(std::string("Segment hat sich geändert."));
  }
  // Replaced only after the checks, so after an error the segment loaded before remains usable.
  bytes_ = std::move(*bytes);
  loaded_ = index;
  return {};
}

// offset counts from the start of the whole WAV file, header included. Without an error, fewer
// bytes than asked for come back only at the end, and 0 past it.
std::expected<std::size_t, std::string> SegmentUpload::read_at(std::uint64_t offset,
                                                               std::span<char> out) {
  std::size_t done = 0;
  if (offset < kWavHeaderSize) {
    const std::string header = wav_header(samples());
    // A read may straddle the border: with the 44-byte header, 10 bytes at offset 40 take 4 from
    // the header and 6 from the audio.
    done = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), kWavHeaderSize - offset));
    std::memcpy(out.data(), header.data() + offset, done);
  }
  while (done < out.size()) {
    // Cannot go below zero: the loop is reached with room left in out only when the header bytes
    // from offset on are already copied.
    const std::uint64_t at = offset + done - kWavHeaderSize;
    if (at >= data_size()) break;
    // Finds the first segment that ends after at. With ends 100 and 160, position 99 is in segment
    // 0 and position 100 in segment 1. Segments without audio share their end with the one before
    // and are skipped.
    const auto index =
        static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), at) - ends_.begin());
    if (auto loaded = load(index); !loaded) return std::unexpected(loaded.error());
    const std::uint64_t start = index == 0 ? 0 : ends_[index - 1];
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, ends_[index] - at));
    std::memcpy(out.data() + done, bytes_.data() + (at - start), n);
    done += n;
  }
  return done;
}

std::expected<std::string, std::string> segment_upload_wav(const std::filesystem::path& folder,
                                                           std::uint32_t from, std::uint32_t to) {
  auto upload = SegmentUpload::open(folder, from, to);
  if (!upload) return std::unexpected(upload.error());
  std::string out(static_cast<std::size_t>(upload->size()), '\0');
  auto read = upload->read_at(0, out);
  if (!read) return std::unexpected(read.error());
  return out;
}

// --- a WAV file piece by piece ------------------------------------------------------------

std::expected<WavFileReader, std::string> WavFileReader::open(const std::filesystem::path& path) {
  auto wav = open_wav(path);
  if (!wav) return std::unexpected(wav.error());
  const WavLayout& layout = wav->layout;
  WavFileReader reader;
  reader.file_ = std::move(wav->file);
  reader.layout_ = layout;
  // find_wav_layout guarantees at least one channel and a rate of at least 1000, so neither
  // division here can be by zero.
  reader.frames_left_ = layout.data_size / (std::uint64_t{2} * layout.channels);
  const std::uint64_t frames = reader.frames_left_;
  reader.samples_left_ = frames;
  if (layout.rate != kSampleRate && frames > 0) {
    // The promised output length, rounded down: 44100 frames at 44,100 Hz give 16000 samples, 1000
    // frames at 48,000 Hz give 333.
    reader.samples_left_ = static_cast<std::uint64_t>(
        std::floor(static_cast<double>(frames) * kSampleRate / static_cast<double>(layout.rate)));
    // One converter per channel, as each keeps its own filter history. At 16 kHz the list stays
    // empty, which tells next to pass the samples straight through.
    reader.resamplers_.assign(layout.channels, make_resampler(layout.rate));
  }
  reader.length_ = reader.samples_left_;
  return reader;
}

// Fills out with one list per channel for the next block and returns false once the frames are
// used up. The lists can be empty although it returns true, when the converter has nothing ready
// yet.
std::expected<bool, std::string> WavFileReader::next(std::vector<std::vector<float>>& out) {
  if (frames_left_ == 0) return false;
  const std::uint16_t channels = layout_.channels;
  const std::uint64_t frames = std::min<std::uint64_t>(frames_left_, kBlockFrames);
  const std::size_t width = std::size_t{2} * channels;
  auto bytes = file_->read_at(offset_ + layout_.data_offset, frames * width);
  if (!bytes) return std::unexpected(bytes.error().text);
  // The file got shorter while it was read: what is there is all there is.
  const std::size_t got = bytes->size() / width;
  // A short read makes this the last block, so the converters are still flushed below with what
  // did arrive.
  frames_left_ = got < frames ? 0 : frames_left_ - frames;
  offset_ += got * width;
  if (resamplers_.empty()) {
    pcm16_channels_into(std::string_view(*bytes).substr(0, got * width), channels, out);
  } else {
    pcm16_channels_into(std::string_view(*bytes).substr(0, got * width), channels, decoded_);
    out.resize(channels);
    for (std::size_t k = 0; k < channels; ++k) {
      // resample_append adds to the list, so the previous block has to go first; clear keeps the
      // memory for reuse.
      out[k].clear();
      resample_append(resamplers_[k], decoded_[k], out[k]);
      if (frames_left_ == 0) {
        // The filter's delay holds the last samples back; zeros push them out.
        const std::vector<float> flush((resamplers_[k].taps.size() - 1) / 2 + 2, 0.0f);
        resample_append(resamplers_[k], flush, out[k]);
      }
    }
    if (frames_left_ == 0) resamplers_.clear();
  }
  // The zeros of the flush can yield more samples than the length set in open; the surplus is cut
  // off, so the total never exceeds length_.
  const std::size_t keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(samples_left_, out.front().size()));
  for (auto& channel : out) channel.resize(keep);
  samples_left_ -= keep;
  return true;
}

// --- levels.bin --------------------------------------------------------------------------

std::uint8_t level_byte(double mean_square) {
  const double db = std::round(10.0 * std::log10(std::max(mean_square, 1e-10)) + 100.0);
  // max passes a NaN in its first argument through, and the cast below would be undefined for it.
  if (std::isnan(db)) return 0;
  return static_cast<std::uint8_t>(std::clamp(db, 0.0, 100.0));
}

// Appends, so a continued recording adds to its earlier levels. If the file cannot be opened, the
// writer has none and write_levels discards its results.
LevelWriter open_levels(const std::filesystem::path& folder) {
  LevelWriter writer;
  if (auto file = platform::files().open_append(folder / kLevelsFile)) {
    writer.file = std::move(*file);
  }
  return writer;
}

// The microphone sets the pace: system samples beyond its length are ignored and absent ones count
// as silence. A block left unfinished stays in the sums for the next call.
void write_levels(LevelWriter& w, std::span<const float> mic, std::span<const float> system) {
  for (std::size_t i = 0; i < mic.size(); ++i) {
    w.mic_sum += static_cast<double>(mic[i]) * static_cast<double>(mic[i]);
    if (i < system.size()) {
      w.system_sum += static_cast<double>(system[i]) * static_cast<double>(system[i]);
    }
    if (++w.count == kLevelBlock) {
      // Microphone first, then system, which is the order read_levels expects.
      w.buffer.push_back(static_cast<char>(level_byte(w.mic_sum / kLevelBlock)));
      w.buffer.push_back(static_cast<char>(level_byte(w.system_sum / kLevelBlock)));
      w.mic_sum = 0.0;
      w.system_sum = 0.0;
      w.count = 0;
    }
  }
  if (!w.buffer.empty() && w.file) {
    // After a failed write the file is given up for good, so later levels are dropped while the
    // recording itself goes on.
    if (!w.file->write_all(w.buffer)) w.file.reset();
  }
  // Also emptied without a file, or it would grow for the whole recording.
  w.buffer.clear();
}

std::vector<std::pair<float, float>> read_levels(const std::filesystem::path& folder) {
  std::vector<std::pair<float, float>> out;
  auto bytes = read_whole(folder / kLevelsFile);
  if (!bytes) return out;
  // Takes whole pairs only, so a single byte left at the end by a cut write is ignored. A byte of
  // 80 reads back as -20 dB.
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    out.emplace_back(static_cast<float>(static_cast<unsigned char>((*bytes)[i])) - 100.0f,
                     static_cast<float>(static_cast<unsigned char>((*bytes)[i + 1])) - 100.0f);
  }
  return out;
}

}  // namespace wendrova::audio
