/*
 * Exercises the segment store end to end: float samples at 16 kHz go through a SegmentWriter into
 * numbered 16-bit WAV files, and each closed file gets a line in segments.txt. The list and the
 * files are then read back as one sample buffer, as an upload held in memory or as an upload read
 * in pieces. Files on disk and the list must agree at each stage, so many tests damage one of
 * them, or make a file operation fail, and check what survives. The WAV parser and the level file
 * beside the segments are covered at the end. Expected bytes are mostly assembled by the small
 * helpers at the top.
 */
#include "audio/segments.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "platform/headless/headless.h"
#include "platform/platform.h"
#include "support/support.h"

namespace wendrova::audio {
namespace {

using platform::headless::HeadlessFiles;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Low byte first, as WAV stores its numbers: 16384 (0x4000) becomes the bytes 00 40. Negative
// samples are passed in cast to uint16_t, which keeps their two's complement bits.
std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

// The low half goes first, so 44 becomes 2c 00 00 00.
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// The 16 is the length of the chunk body and the 1 after it marks PCM. Byte rate and frame size
// are derived: 2 channels at 16000 Hz with 16 bits give 64000 and 4. The arithmetic is unsigned,
// so the absurd rates of the refusal tests merely wrap.
std::string fmt_chunk(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return "fmt " + le32(16) + le16(1) + le16(channels) + le32(rate) +
         le32(rate * channels * bits / 8) + le16(static_cast<std::uint16_t>(channels * bits / 8)) +
         le16(bits);
}

// The size field counts what follows it: the four bytes of "WAVE" plus the chunks, but not the
// eight bytes of "RIFF" and the size itself.
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// The size is in bytes, not samples. A body of odd length gets no pad byte, so such a chunk has to
// stand last in its file.
std::string data_chunk(const std::string& body) {
  return "data" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Member order matters: the headless backend is installed first, and folder_ is built from tmp_
// and so has to follow it. folder_ is only a path at this point; the fixture does not create the
// directory. Tests reach through hl_ to make a chosen file operation fail.
class SegmentsTest : public ::testing::Test {
 protected:
  platform::headless::HeadlessBackend& hl_ = platform::headless::install();
  TempDir tmp_;
  std::filesystem::path folder_ = tmp_.path() / "recordings" / "1-aaaaaaaa";

  // Uses EXPECT because ASSERT can only stand in a function returning void. Calling it again on
  // the same folder gives a writer numbered after the segments already there.
  SegmentWriter open() {
    auto writer = open_segment_writer(folder_);
    EXPECT_TRUE(writer.has_value());
    return std::move(*writer);
  }

  std::uintmax_t size_of(const std::string& name) {
    return std::filesystem::file_size(folder_ / name);
  }
};

// 35 s are 560000 samples at 16000 per second. The 640000 samples here therefore make one full
// segment and a rest of 80000, which is 5 s.
TEST_F(SegmentsTest, LoudAudioIsCutEveryThirtyFiveSeconds) {
  auto w = open();
  const std::vector<float> loud(640000, 0.5f);
  // The cut belongs to the call that brings sample 560000, and the returned vector names the
  // segments closed during that call.
  auto closed = write_samples(w, std::span(loud).first(560000));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(std::filesystem::exists(folder_ / "seg-00001.part.wav"));  // opened by the next

  closed = write_samples(w, std::span(loud).subspan(560000));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->empty());
  // 44 header bytes plus two per sample: the samples have reached the file although the segment is
  // still open.
  EXPECT_EQ(size_of("seg-00001.part.wav"), 44u + 2 * 80000);
  EXPECT_EQ(w.total_samples, 640000u);
  // A window is 1600 samples (0.1 s), so 640000 samples give 400. An amplitude of 0.5 is about -6
  // dB, far above the voiced limit.
  EXPECT_EQ(w.voiced_windows, 400u);
  EXPECT_EQ(w.peak, 0.5f);

  auto list = finish_segments(std::move(w));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<SegmentEntry>{{0, 35.0}, {1, 5.0}}));
  EXPECT_EQ(read_file(folder_ / "segments.txt"), "0 35.000\n1 5.000\n");
  EXPECT_EQ(size_of("seg-00000.wav"), 44u + 2 * 560000);
  EXPECT_EQ(size_of("seg-00001.wav"), 44u + 2 * 80000);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "seg-00001.part.wav"));

  const std::string seg0 = read_file(folder_ / "seg-00000.wav");
  EXPECT_EQ(seg0.substr(0, 44), wav_header(560000));
  // 0.5 * 32767 = 16383.5, and the fraction is cut off.
  EXPECT_EQ(seg0.substr(44, 2), le16(16383));
}

// From 30 s (480000 samples) on, a quiet window ends the segment; without one it runs to 35 s. The
// limit lies between -41 and -39 dB.
TEST_F(SegmentsTest, AQuietWindowCutsTheSegmentEarlier) {
  struct Case {
    float db;
    std::size_t offset;  // samples before the capture loop reset the window
    // Expected length of segment 0 in samples. With the window grid moved by 800, the window
    // ending at 479200 is still too early, so the cut falls at 800 + 300 * 1600 = 480800.
    std::uint64_t cut_at;
  };
  for (const auto& c :
       {Case{-41.0f, 0, 480000}, Case{-39.0f, 0, 560000}, Case{-41.0f, 800, 480800}}) {
    SCOPED_TRACE(c.cut_at);
    // Without this, the writer would continue after the previous case's segments and seg-00000.wav
    // would be the old one.
    std::filesystem::remove_all(folder_);
    auto w = open();
    // Turns decibels into a constant amplitude: -41 dB is about 0.0089. For a constant signal the
    // window's level equals the level of each sample.
    const std::vector<float> quiet(600000, std::pow(10.0f, c.db / 20.0f));
    ASSERT_TRUE(write_samples(w, std::span(quiet).first(c.offset)).has_value());
    // The first 800 samples are half a window. The reset drops that half from the level
    // measurement but not from the file, so windows start anew at sample 800.
    w.reset_window();
    ASSERT_TRUE(write_samples(w, std::span(quiet).subspan(c.offset)).has_value());
    auto list = finish_segments(std::move(w));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].seconds, static_cast<double>(c.cut_at) / 16000);
    EXPECT_EQ(size_of("seg-00000.wav"), 44 + 2 * c.cut_at);
  }
}

// One full window of 1600 samples on either side of the limit. This limit is separate from the one
// for cutting: a window at -41 dB counts as voiced and is still quiet enough to end a segment.
TEST_F(SegmentsTest, VoicedWindowsStartAtMinusFortyTwoDecibels) {
  for (auto [db, voiced] : {std::pair{-41.9f, 1u}, std::pair{-42.1f, 0u}}) {
    std::filesystem::remove_all(folder_);
    auto w = open();
    const std::vector<float> window(1600, std::pow(10.0f, db / 20.0f));
    ASSERT_TRUE(write_samples(w, window).has_value());
    EXPECT_EQ(w.voiced_windows, voiced) << db;
  }
}

// The scale is 32767 in both directions, so -1.0 gives -32767 and not -32768. Clamping has to come
// before the conversion, since 2e9 would not fit the integer. -0.99999 becomes -32766.67 and is
// cut toward zero to -32766; NaN is written as silence.
TEST_F(SegmentsTest, SamplesAreClampedAndTruncated) {
  const std::vector<float> samples = {1.5f, -1.0f, 0.5f, std::nanf(""), -0.99999f, 2e9f};
  const std::string wav = write_wav(samples);
  EXPECT_EQ(wav.substr(0, 44), wav_header(6));
  EXPECT_EQ(wav.substr(44), le16(32767) + le16(static_cast<std::uint16_t>(-32767)) + le16(16383) +
                                le16(0) + le16(static_cast<std::uint16_t>(-32766)) + le16(32767));
  const std::string four = write_wav(std::vector<float>{1.5f, -1.0f, 0.5f, std::nanf("")});
  // The RIFF size is 36 + 2 * 4 = 44 and the data size at offset 40 is 8.
  EXPECT_EQ(four.substr(4, 4), le32(44));
  EXPECT_EQ(four.substr(40, 4), le32(8));
  // The 36 is made up of 4 for "WAVE", 24 for the fmt chunk with its head and 8 for the head of
  // the data chunk.
  EXPECT_EQ(wav_header(0), "RIFF" + le32(36) + "WAVE" + fmt_chunk(1, 16000, 16) + "data" + le32(0));
}

// A missing and an empty list both start at 0. Otherwise the highest number decides, not the last
// line or the count of lines: 7, 0, 1 continues at 8, although none of these files exists.
TEST_F(SegmentsTest, AWriterContinuesAfterTheHighestListedSegment) {
  std::filesystem::create_directories(folder_);
  EXPECT_EQ(open().segment, 0u);
  write_file(folder_ / "segments.txt", "");
  EXPECT_EQ(open().segment, 0u);
  write_file(folder_ / "segments.txt", "7 1.000\n0 35.000\n1 35.000\n");
  EXPECT_EQ(open().segment, 8u);

  // The largest 32-bit number is taken, so there is no next one; wrapping to 0 would lead back to
  // the first segment's name.
  write_file(folder_ / "segments.txt", "4294967295 1.000\n");
  auto full = open_segment_writer(folder_);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "Die Aufnahme hat zu viele Teile.");
}

// A part file is opened by the first sample after a cut. When the recording ends exactly on the
// cut there is no part, and finishing must not invent an empty segment.
TEST_F(SegmentsTest, FinishingRightAfterACutAddsNothing) {
  auto w = open();
  ASSERT_TRUE(write_samples(w, std::vector<float>(560000, 0.5f)).has_value());
  auto list = finish_segments(std::move(w));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<SegmentEntry>{{0, 35.0}}));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "seg-00001.part.wav"));

  // A part that holds only its header is deleted without a line.
  auto again = open();
  EXPECT_EQ(again.segment, 1u);
  auto part = platform::files().create_truncate(folder_ / "seg-00001.part.wav");
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE((*part)->write_all(wav_header(0)).has_value());
  // Hands the writer an open part without samples, the state left when a part was started and
  // nothing followed.
  again.part = std::move(*part);
  list = finish_segments(std::move(again));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "seg-00001.part.wav"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "seg-00001.wav"));
}

// The header still claims zero samples, as after a capture that broke off. 32001 data bytes hold
// 16000 whole samples, which gives the new header and the 1.000 s in the list.
TEST_F(SegmentsTest, CloseSegmentTakesTheLengthFromTheFile) {
  std::filesystem::create_directories(folder_);
  write_file(folder_ / "seg-00003.part.wav", wav_header(0) + std::string(2 * 16000 + 1, '\x01'));
  auto file = platform::files().open_read_write(folder_ / "seg-00003.part.wav");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(close_segment(folder_, 3, std::move(*file)).has_value());
  const std::string wav = read_file(folder_ / "seg-00003.wav");
  EXPECT_EQ(wav.substr(0, 44), wav_header(16000));
  // The odd last byte stays in the file; only the header leaves it out.
  EXPECT_EQ(wav.size(), 44u + 32001);
  EXPECT_EQ(read_file(folder_ / "segments.txt"), "3 1.000\n");
}

TEST_F(SegmentsTest, WriterErrorsKeepWhatWasClosed) {
  auto w = open();
  // The failure strikes once: the next write to the same writer succeeds and creates the part.
  hl_.files_.fail(HeadlessFiles::Op::kCreateTruncate, "seg-00000.part.wav", ENOSPC);
  auto failed = write_samples(w, std::vector<float>(10, 0.1f));
  ASSERT_FALSE(failed.has_value());
  // Only the error number is compared: ENOSPC is 28 here, and EIO further down is 5.
  EXPECT_NE(failed.error().find("(os error 28)"), std::string::npos);
  // Samples that never reached a file must not count toward the recording's length.
  EXPECT_EQ(w.total_samples, 0u);

  // A failed rename at a cut leaves the part under its own name and the number unchanged.
  ASSERT_TRUE(write_samples(w, std::vector<float>(500000, 0.5f)).has_value());
  // The next 60000 samples complete the 560000 of a segment, so this write runs into the rename at
  // the cut.
  hl_.files_.fail(HeadlessFiles::Op::kRename, "seg-00000.part.wav", EIO);
  failed = write_samples(w, std::vector<float>(60000, 0.5f));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("(os error 5)"), std::string::npos);
  EXPECT_EQ(w.segment, 0u);
  // Samples and final header are written before the rename, so the part is a complete WAV file
  // even though closing failed.
  EXPECT_EQ(size_of("seg-00000.part.wav"), 44u + 2 * 560000);
  EXPECT_EQ(read_file(folder_ / "seg-00000.part.wav").substr(0, 44), wav_header(560000));
  EXPECT_TRUE(read_segments(folder_).empty());

  // A failed line leaves the segment under its final name without a line.
  std::filesystem::remove_all(folder_);
  auto v = open();
  // The line is added after the rename. That order means a failure in between can leave a file
  // without a line, but no line for a file that was never finished.
  hl_.files_.fail(HeadlessFiles::Op::kOpenAppend, "segments.txt", EACCES);
  failed = write_samples(v, std::vector<float>(560000, 0.5f));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::filesystem::exists(folder_ / "seg-00000.wav"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "segments.txt"));
}

// No segment files exist here, so the result comes from the list alone, sorted by number.
TEST_F(SegmentsTest, SegmentListReadsOnlyWellFormedLines) {
  std::filesystem::create_directories(folder_);
  EXPECT_TRUE(read_segments(folder_).empty());
  // Accepted are a plus sign, a carriage return before the line feed, an exponent and a bare
  // fraction. Extra blanks, a negative number, inf, nan and text after the seconds rule a line
  // out, as does 4294967296, which exceeds 32 bits. For the repeated number 2 the first line wins.
  write_file(folder_ / "segments.txt",
             "3 1.5\n+4 2\n5 1.0\r\nnoblank\nx 1\n-7 1\n 8 1.0\n9  1.0\n10 1.0 \n2 1.0\n2 3.0\n"
             "11 1e1\n12 .5\n13 -\n14 1.0x\n15 inf\n16 nan\n4294967296 1.0\n17 \n\xff 1.0\n"
             "18 1.25");
  // The unfinished last line is a write cut short: its seconds may be cut too.
  EXPECT_EQ(
      read_segments(folder_),
      (std::vector<SegmentEntry>{{2, 1.0}, {3, 1.5}, {4, 2.0}, {5, 1.0}, {11, 10.0}, {12, 0.5}}));
}

// A write cut short leaves "1 0.2" without its line feed; the next segment's line must not
// join it, and whatever the list says, every closed segment on disk goes out.
TEST_F(SegmentsTest, ATornOrDamagedListNeverHidesAudioThatIsOnDisk) {
  std::filesystem::create_directories(folder_);
  const std::vector<float> second(16000, 0.25f);
  for (std::uint32_t n = 0; n < 3; ++n) {
    // With false the function gives the name of a closed segment, seg-00000.wav and so on; these
    // files have no list yet.
    write_file(folder_ / segment_file_name(n, false), write_wav(second));
  }
  const std::vector<SegmentEntry> all{{0, 1.0}, {1, 1.0}, {2, 1.0}};

  // The capture goes on after the torn line: the next close ends it first.
  write_file(folder_ / "segments.txt", "0 1.000\n1 1.0");
  std::filesystem::remove(folder_ / "seg-00002.wav");
  write_file(folder_ / "seg-00002.part.wav", write_wav(second));
  auto part = platform::files().open_read_write(folder_ / "seg-00002.part.wav");
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE(close_segment(folder_, 2, std::move(*part)).has_value());
  // Ending the torn line first keeps "1 1.0" readable as segment 1. Appended directly, the two
  // would have become "1 1.02 1.000", and both entries would be lost.
  EXPECT_EQ(read_file(folder_ / "segments.txt"), "0 1.000\n1 1.0\n2 1.000\n");
  EXPECT_EQ(read_segments(folder_), all);

  // The reference for the damaged lists below: three segments of 16000 samples, taken while the
  // list was complete.
  const std::string whole_upload = *segment_upload_wav(folder_, 0, 3);
  ASSERT_EQ(whole_upload.size(), kWavHeaderSize + 2 * 48000);
  // Among these are two lines run together, a list that stops early, an empty one and 5 MiB of
  // digits. The entries and lengths must then come from the WAV files.
  for (const std::string& damaged :
       {std::string("0 1.000\n1 1.0001 1.000\n"), std::string("0 1.000"), std::string(),
        std::string("\x00\x00\x00\x00"), std::string("garbage\n"), std::string(5 << 20, '7')}) {
    SCOPED_TRACE(damaged.substr(0, 24));
    write_file(folder_ / "segments.txt", damaged);
    EXPECT_EQ(read_segments(folder_), all);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both files in full.
    EXPECT_TRUE(*segment_upload_wav(folder_, 0, 3) == whole_upload);
    EXPECT_EQ(load_segment_audio(folder_, 0, 3)->size(), 48000u);
    // A new capture into the folder continues after the files, never over them.
    EXPECT_EQ(open().segment, 3u);
  }
  std::filesystem::remove(folder_ / "segments.txt");
  EXPECT_EQ(read_segments(folder_), all);
}

// The two files hold 1 s and 0.5 s, which are the lengths expected wherever the list has to be
// rebuilt.
TEST_F(SegmentsTest, ADamagedListIsKeptAsUnreadableAndWrittenAnewFromTheFiles) {
  std::filesystem::create_directories(folder_);
  write_file(folder_ / "seg-00000.wav", write_wav(std::vector<float>(16000, 0.1f)));
  write_file(folder_ / "seg-00001.wav", write_wav(std::vector<float>(8000, 0.1f)));
  struct Case {
    std::string list;
    bool kept;  // as segments.txt.unreadable
    // Expected text of segments.txt afterwards. An intact list and an empty one stay as they are,
    // and a torn last line is repaired without keeping a copy.
    std::string after;
  };
  for (const Case& c : {
           Case{"0 1.000\n1 0.500\n", false, "0 1.000\n1 0.500\n"},
           Case{"", false, ""},
           // A listed length is kept; the torn one (a write cut short) comes from the file.
           Case{"0 0.900\n1 0.", false, "0 0.900\n1 0.500\n"},
           Case{"0 1.0001 0.500\n", true, "0 1.000\n1 0.500\n"},
           Case{"\xff\xfe binary", true, "0 1.000\n1 0.500\n"},
           Case{std::string(5 << 20, 'x'), true, "0 1.000\n1 0.500\n"},
       }) {
    SCOPED_TRACE(c.list.substr(0, 24));
    // Removes the copy left by the previous case, so that its existence speaks for this case only.
    std::filesystem::remove(folder_ / "segments.txt.unreadable");
    write_file(folder_ / "segments.txt", c.list);
    rewrite_damaged_segment_list(folder_);
    EXPECT_EQ(read_file(folder_ / "segments.txt"), c.after);
    EXPECT_EQ(std::filesystem::exists(folder_ / "segments.txt.unreadable"), c.kept);
    if (c.kept) {
      EXPECT_TRUE(read_file(folder_ / "segments.txt.unreadable") == c.list);
    }
  }
  // No list at all is not damage; the clean-up adds the lines.
  std::filesystem::remove(folder_ / "segments.txt");
  rewrite_damaged_segment_list(folder_);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "segments.txt"));
}

// Writing scales by 32767 and reading divides by 32768, so 0.25 is stored as 8191 and comes back
// as 8191 / 32768, slightly less than it was.
TEST_F(SegmentsTest, SegmentAudioIsReadBackAsOneBuffer) {
  auto w = open();
  std::vector<float> first(560000, 0.25f);
  std::vector<float> second(16000, -0.5f);
  ASSERT_TRUE(write_samples(w, first).has_value());
  ASSERT_TRUE(write_samples(w, second).has_value());
  ASSERT_TRUE(finish_segments(std::move(w)).has_value());
  // A stereo segment of an earlier capture is averaged into one channel.
  std::string stereo;
  // Four frames of 16384 on the left and 0 on the right; their mean is 8192, which reads as 0.25.
  for (int i = 0; i < 4; ++i) stereo += le16(16384) + le16(0);
  write_file(folder_ / "seg-00005.wav", riff(fmt_chunk(2, 16000, 16) + data_chunk(stereo)));
  // Number 5 leaves a gap after 1, which is no error. Its 4 frames round to 0.000 s, yet it is
  // loaded all the same.
  write_file(folder_ / "segments.txt", read_file(folder_ / "segments.txt") + "5 0.000\n");

  auto all = load_segment_audio(folder_, 0, 10);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 560000u + 16000 + 4);
  EXPECT_FLOAT_EQ((*all)[0], 8191.0f / 32768);
  EXPECT_FLOAT_EQ((*all)[560000], -16383.0f / 32768);
  EXPECT_FLOAT_EQ(all->back(), 0.25f);

  auto second_only = load_segment_audio(folder_, 1, 2);
  ASSERT_TRUE(second_only.has_value());
  EXPECT_EQ(second_only->size(), 16000u);
  // The end of the range is excluded: 1 to 1 is empty, and 2 to 5 does not reach segment 5.
  EXPECT_TRUE(load_segment_audio(folder_, 1, 1)->empty());
  EXPECT_TRUE(load_segment_audio(folder_, 2, 5)->empty());

  // A segment that is listed but has no file is an error, so audio is never silently shortened;
  // compare the unlisted numbers 2 to 4, which are simply passed over.
  std::filesystem::remove(folder_ / "seg-00001.wav");
  auto missing = load_segment_audio(folder_, 0, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Segment fehlt.");
}

// The upload is built from the stored PCM; it must be the very bytes the float route gives.
TEST_F(SegmentsTest, UploadWavIsByteForByteTheFloatRoundTripOfTheSegments) {
  // All 65536 sample values, 4.096 s in total. The stored bytes cannot just be copied: 16384 reads
  // as 0.5 and is written again as 16383.
  std::string every_value;
  for (std::uint32_t v = 0; v <= 0xffff; ++v) every_value += le16(static_cast<std::uint16_t>(v));
  write_file(folder_ / "seg-00000.wav", riff(fmt_chunk(1, 16000, 16) + data_chunk(every_value)));
  // Segments in another format (stereo, 44.1 kHz, an odd trailing byte) take the long way.
  std::string stereo;
  for (int i = 0; i < 4410; ++i) stereo += le16(static_cast<std::uint16_t>(i * 13)) + le16(0x8000);
  write_file(folder_ / "seg-00001.wav",
             riff(fmt_chunk(2, 44100, 16) + data_chunk(stereo + std::string(1, '\x07'))));
  // Already 16 kHz mono, but with half a sample at the end, which must not push the following
  // bytes out of step.
  write_file(folder_ / "seg-00002.wav",
             riff(fmt_chunk(1, 16000, 16) + data_chunk(le16(32767) + le16(1) + "\x05")));
  write_file(folder_ / "segments.txt", "0 4.096\n1 0.100\n2 0.000\n");

  // The last pair is an empty range, for which the upload is the WAV file of no samples.
  for (auto [from, to] :
       {std::pair{0u, 3u}, std::pair{1u, 3u}, std::pair{2u, 3u}, std::pair{3u, 3u}}) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{from, to}));
    auto samples = load_segment_audio(folder_, from, to);
    ASSERT_TRUE(samples.has_value());
    auto upload = segment_upload_wav(folder_, from, to);
    ASSERT_TRUE(upload.has_value());
    EXPECT_TRUE(*upload == write_wav(*samples));
  }

  std::filesystem::remove(folder_ / "seg-00001.wav");
  auto missing = segment_upload_wav(folder_, 0, 3);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Segment fehlt.");
}

// A transfer reads the upload in pieces of its own choosing and may go back to resend it.
TEST_F(SegmentsTest, AStreamedUploadIsTheSameFileWhateverThePiecesAndFailsOnAChangedSegment) {
  std::string pcm;
  for (int i = 0; i < 20000; ++i) pcm += le16(static_cast<std::uint16_t>(i * 7919));
  write_file(folder_ / "seg-00000.wav", riff(fmt_chunk(1, 16000, 16) + data_chunk(pcm)));
  std::string stereo;
  for (int i = 0; i < 4410; ++i) stereo += le16(static_cast<std::uint16_t>(i * 13)) + le16(0x8000);
  write_file(folder_ / "seg-00001.wav", riff(fmt_chunk(2, 44100, 16) + data_chunk(stereo)));
  // A segment without samples between two others: the reader has to step over it, because a read
  // of 0 bytes means the end of the upload.
  write_file(folder_ / "seg-00002.wav", riff(fmt_chunk(1, 16000, 16) + data_chunk("")));
  write_file(folder_ / "seg-00003.wav", riff(fmt_chunk(1, 16000, 16) + data_chunk(pcm)));
  write_file(folder_ / "segments.txt", "0 1.250\n1 0.100\n2 0.000\n3 1.250\n");
  auto samples = load_segment_audio(folder_, 0, 4);
  ASSERT_TRUE(samples.has_value());
  const std::string whole = write_wav(*samples);

  // 43 is one byte short of the header, so reads straddle its end and split samples in two. The
  // last size takes the whole file in one read.
  for (std::size_t piece : {std::size_t{1}, std::size_t{43}, std::size_t{4096}, whole.size() + 9}) {
    SCOPED_TRACE(piece);
    auto upload = SegmentUpload::open(folder_, 0, 4);
    ASSERT_TRUE(upload.has_value()) << upload.error();
    // The size is known before anything is read, including the length the 44.1 kHz segment has
    // after conversion.
    EXPECT_EQ(upload->size(), whole.size());
    std::string got;
    std::vector<char> buffer(piece);
    for (;;) {
      // The next offset is the number of bytes received so far, so a read shorter than the buffer
      // is fine.
      auto n = upload->read_at(got.size(), buffer);
      ASSERT_TRUE(n.has_value()) << n.error();
      if (*n == 0) break;
      got.append(buffer.data(), *n);
    }
    EXPECT_TRUE(got == whole);
    // Back to an earlier offset, as a resend on a new connection reads it.
    auto again =
        upload->read_at(40, std::span<char>(buffer.data(), std::min<std::size_t>(piece, 8)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(std::string(buffer.data(), *again), whole.substr(40, *again));
  }

  auto upload = SegmentUpload::open(folder_, 0, 4);
  ASSERT_TRUE(upload.has_value());
  // The segment doubles in length after the upload was opened, so the size already announced no
  // longer holds.
  write_file(folder_ / "seg-00003.wav", riff(fmt_chunk(1, 16000, 16) + data_chunk(pcm + pcm)));
  // Large enough to reach the last segment in one read, which must then fail as a whole.
  std::string rest(whole.size(), '\0');
  auto changed = upload->read_at(0, rest);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), "Segment hat sich geändert.");
}

TEST(ReadWav, RefusesWhatItCannotRead) {
  const std::string pcm = le16(1) + le16(2);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // 11 bytes are one too few for "RIFF", a size and "WAVE"; the length is passed explicitly
  // because the text contains zero bytes. The rates 999 and 768001 lie just outside the accepted
  // range of 1000 to 768000.
  const std::vector<Case> cases = {
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), "keine WAV-Datei"},
      {"no WAVE", "RIFF" + le32(4) + "AVI " + data_chunk(pcm), "keine WAV-Datei"},
      {"8 bit", riff(fmt_chunk(1, 16000, 8) + data_chunk(pcm)), "nur 16-Bit-WAV"},
      {"24 bit", riff(fmt_chunk(1, 16000, 24) + data_chunk(pcm + pcm)), "nur 16-Bit-WAV"},
      {"fmt only", riff(fmt_chunk(1, 16000, 16)), "WAV ohne Daten"},
      {"header only", riff(""), "WAV ohne Daten"},
      {"rate 0", riff(fmt_chunk(1, 0, 16) + data_chunk(pcm)), "WAV mit ungültiger Abtastrate"},
      {"rate 999", riff(fmt_chunk(1, 999, 16) + data_chunk(pcm)), "WAV mit ungültiger Abtastrate"},
      {"rate 768001", riff(fmt_chunk(1, 768001, 16) + data_chunk(pcm)),
       "WAV mit ungültiger Abtastrate"},
      {"rate 4294967295", riff(fmt_chunk(1, 4294967295u, 16) + data_chunk(pcm)),
       "WAV mit ungültiger Abtastrate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_wav(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// The result holds one vector per channel. The odd LIST chunk occupies four bytes with its pad; a
// reader that skipped three would look for the next chunk one byte early.
TEST(ReadWav, WalksTheChunksAsTheyStand) {
  const std::string frames = le16(16384) + le16(static_cast<std::uint16_t>(-16384)) + le16(8192) +
                             le16(0) + le16(1);  // and half a frame
  // Stereo, after a LIST chunk of odd size with its pad byte.
  auto stereo = read_wav(riff(fmt_chunk(2, 16000, 16) + "LIST" + le32(3) + "abc" +
                              std::string(1, '\0') + data_chunk(frames)));
  ASSERT_TRUE(stereo.has_value());
  EXPECT_EQ(*stereo, (std::vector<std::vector<float>>{{0.5f, 0.25f}, {-0.5f, 0.0f}}));

  // Zero channels read as one; a fmt after the data has no effect; data past the end is cut.
  auto zero = read_wav(riff(fmt_chunk(0, 16000, 16) + data_chunk(le16(16384))));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, (std::vector<std::vector<float>>{{0.5f}}));
  // The late fmt asks for 8 bits, which would be refused if it were applied. With no fmt before
  // the data, 16-bit mono at 16 kHz is assumed.
  auto late_fmt = read_wav(riff(data_chunk(le16(16384)) + fmt_chunk(2, 8000, 8)));
  ASSERT_TRUE(late_fmt.has_value());
  EXPECT_EQ(*late_fmt, (std::vector<std::vector<float>>{{0.5f}}));
  auto cut = read_wav(riff("data" + le32(1000) + le16(16384)));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, (std::vector<std::vector<float>>{{0.5f}}));

  // Other rates come out at 16 kHz; the lowest and highest accepted rates work.
  std::string second_at_48k;
  for (int i = 0; i < 48000; ++i) second_at_48k += le16(8192);
  auto resampled = read_wav(riff(fmt_chunk(1, 48000, 16) + data_chunk(second_at_48k)));
  ASSERT_TRUE(resampled.has_value());
  EXPECT_EQ(resampled->front().size(), 16000u);
  // Taken from the middle, away from the edges; the tolerance allows for rounding in the
  // resampler.
  EXPECT_NEAR(resampled->front()[8000], 0.25f, 1e-5f);
  // Two samples at 1000 Hz become 2 * 16 = 32.
  EXPECT_EQ(read_wav(riff(fmt_chunk(1, 1000, 16) + data_chunk(le16(1) + le16(2))))->front().size(),
            32u);
  EXPECT_TRUE(read_wav(riff(fmt_chunk(1, 768000, 16) + data_chunk(le16(1)))).has_value());

  // A written file reads back.
  auto back = read_wav(write_wav(std::vector<float>{0.5f, -0.25f}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<std::vector<float>>{{16383.0f / 32768, -8191.0f / 32768}}));
}

// level_byte takes a mean square and gives 100 plus its decibels, held to 0 to 100: 0.001 is -30
// dB and gives 70. Silence and NaN give 0.
TEST_F(SegmentsTest, LevelsArePairsOfDecibelsPerTenthOfASecond) {
  std::filesystem::create_directories(folder_);
  EXPECT_EQ(level_byte(0.0), 0);
  EXPECT_EQ(level_byte(1.0), 100);
  EXPECT_EQ(level_byte(4.0), 100);
  EXPECT_EQ(level_byte(0.001), 70);
  EXPECT_EQ(level_byte(std::nan("")), 0);

  auto w = open_levels(folder_);
  std::vector<float> full(1600);
  // Alternating between 1 and -1 gives a mean square of exactly 1, hence the byte 100 (0x64); the
  // second signal gives 70 (0x46).
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = i % 2 ? 1.0f : -1.0f;
  const std::vector<float> mean_square_001(1600, std::sqrt(0.001f));
  write_levels(w, full, mean_square_001);
  // Blocks span calls; a meeting without computer sound writes 0 as every second byte.
  write_levels(w, std::vector<float>(1000, 0.0f), {});
  write_levels(w, std::vector<float>(700, 0.0f), {});
  EXPECT_EQ(read_file(folder_ / "levels.bin"), std::string("\x64\x46\x00\x00", 4));
  // 1000 + 700 samples complete one block of 1600 and leave 100 waiting for the next call.
  EXPECT_EQ(w.count, 100u);

  // A pair cut in half is dropped. Bytes turn back into decibels by subtracting 100, so 0x46 reads
  // as -30.
  write_file(folder_ / "levels.bin", std::string("\x46\x00\x64", 3));
  EXPECT_EQ(read_levels(folder_), (std::vector<std::pair<float, float>>{{-30.0f, -100.0f}}));
  EXPECT_TRUE(read_levels(folder_ / "missing").empty());
}

// The level file is optional: without it the writer still accepts samples, but must not collect
// them, or the buffer would grow for as long as the recording runs.
TEST_F(SegmentsTest, LevelsAreDroppedWhenTheFileCannotBeOpened) {
  std::filesystem::create_directories(folder_);
  hl_.files_.fail(HeadlessFiles::Op::kOpenAppend, "levels.bin", EACCES);
  auto w = open_levels(folder_);
  EXPECT_EQ(w.file, nullptr);
  write_levels(w, std::vector<float>(3200, 0.5f), {});
  EXPECT_TRUE(w.buffer.empty());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "levels.bin"));
}

}  // namespace
}  // namespace wendrova::audio
