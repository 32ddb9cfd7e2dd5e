// The audio files of a recording folder: numbered 16 kHz mono WAV segments of at most 35 s,
// their list segments.txt, WAV reading and writing, and the meeting level file levels.bin.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/resample.h"
#include "platform/files.h"

namespace wendrova::audio {

inline constexpr std::size_t kWavHeaderSize = 44;

// One line of segments.txt.
struct SegmentEntry {
  std::uint32_t number = 0;
  double seconds = 0.0;
  bool operator==(const SegmentEntry&) const = default;
};

// Writes a capture's samples into part files and closes each into a listed segment. Owned by
// the one thread that feeds it. The capture loop reads the counters and may reset the window.
struct SegmentWriter {
  std::filesystem::path folder;
  std::unique_ptr<platform::File> part;  // the open seg-NNNNN.part.wav, if any
  std::vector<std::int16_t> buffer;      // converted samples not yet written to the part
  std::uint64_t samples_in_part = 0;
  double window_sum = 0.0;  // sum of squares of the running 100-ms window
  std::uint64_t window_count = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t voiced_windows = 0;  // completed windows at or above -42 dB
  std::uint32_t segment = 0;         // number of the part being written, or of the next one
  float peak = 0.0f;                 // largest absolute sample seen

  void reset_window() {
    window_sum = 0.0;
    window_count = 0;
  }
};

// Creates the folder and continues after the highest segment segments.txt lists.
std::expected<SegmentWriter, std::string> open_segment_writer(const std::filesystem::path& folder);
// Appends samples; returns the numbers of the segments closed during the call. A part is cut
// at 35 s, or at the end of a quiet 100-ms window once it is 30 s long.
std::expected<std::vector<std::uint32_t>, std::string> write_samples(
    SegmentWriter& writer, std::span<const float> samples);
// Writes the buffer and closes the open part; the closed part's number, or the current number
// when none was open.
std::expected<std::uint32_t, std::string> flush_segment(SegmentWriter& writer);
// Writes the buffer to the open part; on failure the samples stay in the buffer.
std::expected<void, std::string> flush_samples(SegmentWriter& writer);
// Finishes one part file: header for its true length, flushed, renamed to seg-NNNNN.wav and
// entered in segments.txt. The file is closed on every path.
std::expected<void, std::string> close_segment(const std::filesystem::path& folder,
                                               std::uint32_t number,
                                               std::unique_ptr<platform::File> file);
// Ends a capture: closes a part with samples, deletes a header-only one, and returns the list.
std::expected<std::vector<SegmentEntry>, std::string> finish_segments(SegmentWriter&& writer);

// Every closed segment of the folder, sorted by number: the entries of segments.txt (the first
// line of a number winning; bad lines and an unfinished last line skipped) and each
// seg-NNNNN.wav the list lacks, with the length its size gives. A damaged or missing list so
// never hides audio that is on disk.
std::vector<SegmentEntry> read_segments(const std::filesystem::path& folder);
// segments.txt alone, sorted as above; a missing or unreadable file gives an empty list.
std::vector<SegmentEntry> read_segment_list(const std::filesystem::path& folder);
// Appends one line to segments.txt, flushed, after ending an unfinished last line.
std::expected<void, std::string> append_segment_line(const std::filesystem::path& folder,
                                                     std::uint32_t number, double seconds);
// Writes segments.txt anew from read_segments when its last line is unfinished or it is
// damaged (cannot be read, or holds a line that is no entry); a damaged one is first kept as
// segments.txt.unreadable. Only while nothing records into the folder.
void rewrite_damaged_segment_list(const std::filesystem::path& folder);
// The audio of the listed segments with from <= number < to, channels averaged.
std::expected<std::vector<float>, std::string> load_segment_audio(
    const std::filesystem::path& folder, std::uint32_t from, std::uint32_t to);

// The same segments as one 16 kHz mono 16-bit WAV file, byte for byte what write_wav makes of
// load_segment_audio's samples, but built from the stored PCM without converting it to float.
std::expected<std::string, std::string> segment_upload_wav(const std::filesystem::path& folder,
                                                           std::uint32_t from, std::uint32_t to);

// The upload WAV of the segments [from, to), what segment_upload_wav gives, made a segment at
// a time while it is read, so that a long recording never sits in memory whole. Opening reads
// the segments' headers (and decodes a segment in another format, to know its length). One
// reader at a time.
class SegmentUpload {
 public:
  static std::expected<SegmentUpload, std::string> open(const std::filesystem::path& folder,
                                                        std::uint32_t from, std::uint32_t to);
  // The whole file's length, header included.
  std::uint64_t size() const { return kWavHeaderSize + data_size(); }
  std::uint64_t samples() const { return data_size() / 2; }
  // Fills out with the bytes from offset on; fewer only at the end. A segment whose length
  // changed since the opening fails.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, std::span<char> out);

 private:
  std::uint64_t data_size() const { return ends_.empty() ? 0 : ends_.back(); }
  std::expected<void, std::string> load(std::size_t index);

  std::filesystem::path folder_;
  std::vector<std::uint32_t> numbers_;
  std::vector<std::uint64_t> ends_;  // where each segment's bytes end, counted after the header
  std::optional<std::size_t> loaded_;
  std::string bytes_;  // the upload bytes of the segment loaded_
};

// "seg-00042.wav" or "seg-00042.part.wav"; at least five digits.
std::string segment_file_name(std::uint32_t number, bool part);
// "<number> <seconds with three decimals>\n", the form of segments.txt.
std::string segment_line(std::uint32_t number, double seconds);
// Decimal digits with one optional leading "+", at most 4294967295.
std::optional<std::uint32_t> parse_segment_number(std::string_view text);

// The 44-byte header of a 16 kHz mono 16-bit file of n samples (sizes wrap at 32 bits).
std::string wav_header(std::uint64_t n);
// Clamped to [-1, 1], times 32767, truncated; NaN gives 0.
std::int16_t to_pcm16(float sample);
// One 16 kHz list per channel of a 16-bit WAV file, or "keine WAV-Datei", "nur 16-Bit-WAV",
// "WAV ohne Daten", "WAV mit ungültiger Abtastrate".
std::expected<std::vector<std::vector<float>>, std::string> read_wav(std::string_view bytes);
std::string write_wav(std::span<const float> samples);

// Where a WAV file keeps its 16-bit frames.
struct WavLayout {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;  // at least 1
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;  // whole frames only
};

// A WAV file decoded a block at a time into 16 kHz channels, so that a long file never has to
// be in memory at once. Together the blocks hold exactly what read_wav gives for the whole
// file. Errors are read_wav's texts or the system's text for the file.
class WavFileReader {
 public:
  static std::expected<WavFileReader, std::string> open(const std::filesystem::path& path);
  // The next block into channels, one list per channel, all of the same length; the lists
  // keep their memory from block to block. False after the last block.
  std::expected<bool, std::string> next(std::vector<std::vector<float>>& channels);
  std::uint16_t channels() const { return layout_.channels; }
  // The number of 16 kHz samples per channel, known before the first block.
  std::uint64_t length() const { return length_; }

 private:
  static constexpr std::uint64_t kBlockFrames = 1 << 16;
  std::unique_ptr<platform::File> file_;
  WavLayout layout_;
  std::uint64_t offset_ = 0;  // into the data
  std::uint64_t frames_left_ = 0;
  std::uint64_t samples_left_ = 0;
  std::uint64_t length_ = 0;
  std::vector<Resampler> resamplers_;        // one per channel, none at 16 kHz
  std::vector<std::vector<float>> decoded_;  // the block at the file's rate, before resampling
};

// levels.bin: per 100 ms one byte of microphone and one of computer-sound level (dB + 100).
struct LevelWriter {
  std::unique_ptr<platform::File> file;  // none when the file could not be opened or written
  std::string buffer;
  double mic_sum = 0.0;
  double system_sum = 0.0;
  std::uint64_t count = 0;
};

LevelWriter open_levels(const std::filesystem::path& folder);
// Never fails: when the file cannot be written, levels are dropped from then on.
void write_levels(LevelWriter& writer, std::span<const float> mic, std::span<const float> system);
// (microphone dB, computer-sound dB) per 100 ms; empty when the file is missing.
std::vector<std::pair<float, float>> read_levels(const std::filesystem::path& folder);
// clamp(round(10 log10(max(mean_square, 1e-10)) + 100), 0, 100)
std::uint8_t level_byte(double mean_square);

}  // namespace wendrova::audio
