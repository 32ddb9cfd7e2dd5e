/*
 * Turns a Report into compact JSON on disk and back. write_report_file serializes through
 * write_report_json, fills a temporary file and renames it over the final name; load_report reads
 * a file of limited size and gives it to parse_report, which reduces both accepted shapes to one
 * call of report_from_values. The parsing functions pass the first error up as text, and
 * load_report turns it into an absent value. sanitize_report_text, code_frame and take_frames
 * shape frames for callers; neither writing nor reading applies them.
 */
#include "updates/report.h"

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/clock.h"
#include "base/utf8.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace wendrova::updates {

namespace {

constexpr std::size_t kMaxTextChars = 200;
// 1 << 20 is 1,048,576 bytes. load_report reads with this limit and deletes a file that fails with
// EFBIG.
constexpr std::uint64_t kReportMaxBytes = 1 << 20;
constexpr std::string_view kKeptPunctuation = "_$.:<>[]()/,+#@&*'-";
// Six texts, then kind, time and frames: 6 + 3 = 9, in the order in which parse_report passes them
// on.
constexpr std::size_t kArrayFormSize = 9;
constexpr std::size_t kMaxFrameArray = 4;

// An empty frame becomes {}, which read_frame accepts again, so the number of frames survives
// writing and reading.
base::Json frame_json(const Frame& frame) {
  base::Json out = base::Json::object();
  if (frame.module) out["module"] = *frame.module;
  if (frame.function) out["function"] = *frame.function;
  if (frame.file) out["file"] = *frame.file;
  if (frame.line) out["line"] = *frame.line;
  return out;
}

// In the array form null stands for an absent value: [null, "main"] gives a frame with only a
// function. A value of the wrong type is an error, not an absence.
template <class T>
std::expected<std::optional<T>, std::string> optional_value(const base::Json& value) {
  auto read = base::json_as<std::optional<T>>(value);
  if (!read) return std::unexpected(read.error());
  return *read;
}

// Objects are read by key, arrays by position: module, function, file, line. A shorter array
// leaves the rest unset, so ["app", "main"] sets two fields and [] gives an empty frame.
std::expected<Frame, std::string> read_frame(const base::Json& value) {
  Frame frame;
  if (value.is_object()) {
    auto module = base::json_optional<std::string>(value, "module");
    auto function = base::json_optional<std::string>(value, "function");
    auto file = base::json_optional<std::string>(value, "file");
    auto line = base::json_optional<std::uint32_t>(value, "line");
    if (!module) return std::unexpected(module.error());
    if (!function) return std::unexpected(function.error());
    if (!file) return std::unexpected(file.error());
    if (!line) return std::unexpected(line.error());
    return Frame{*module, *function, *file, *line};
  }
  if (!value.is_array() || value.size() > kMaxFrameArray) {
    return std::unexpected(std::string("a frame is an object or an array of up to four values"));
  }
  // Each index below is guarded by the size, because operator[] of a const Json past the end is
  // undefined.
  const std::size_t n = value.size();
  if (n > 0) {
    auto v = optional_value<std::string>(value[0]);
    if (!v) return std::unexpected(v.error());
    frame.module = *v;
  }
  if (n > 1) {
    auto v = optional_value<std::string>(value[1]);
    if (!v) return std::unexpected(v.error());
    frame.function = *v;
  }
  if (n > 2) {
    auto v = optional_value<std::string>(value[2]);
    if (!v) return std::unexpected(v.error());
    frame.file = *v;
  }
  if (n > 3) {
    auto v = optional_value<std::uint32_t>(value[3]);
    if (!v) return std::unexpected(v.error());
    frame.line = *v;
  }
  return frame;
}

// The common end of both forms. The caller has made sure that all nine values exist; here their
// types are checked, and the first one that does not fit ends the read.
std::expected<Report, std::string> report_from_values(
    const base::Json& platform, const base::Json& process, const base::Json& app_version,
    const base::Json& os_version, const base::Json& device, const base::Json& type,
    const base::Json& kind, const base::Json& time, const base::Json& frames) {
  Report report;
  // Pairs each value with its field, so one loop reads the six texts. They are all required and
  // overwrite the defaults of Report, such as "app" for process.
  std::pair<const base::Json*, std::string*> texts[] = {
      {&platform, &report.platform},       {&process, &report.process},
      {&app_version, &report.app_version}, {&os_version, &report.os_version},
      {&device, &report.device},           {&type, &report.type},
  };
  for (auto& [value, target] : texts) {
    auto text = base::json_as<std::string>(*value);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto kind_text = base::json_as<std::optional<std::string>>(kind);
  if (!kind_text) return std::unexpected(kind_text.error());
  report.kind = std::move(*kind_text);
  auto seconds = base::json_as<std::uint64_t>(time);
  if (!seconds) return std::unexpected(seconds.error());
  report.time = *seconds;
  auto read = read_frames(frames);
  if (!read) return std::unexpected(read.error());
  report.frames = std::move(*read);
  return report;
}

}  // namespace

// Fields not set here keep the initial values of Report: process, app_version and device are
// already right, while time stays 0 until the caller sets it.
Report new_report(std::string type) {
  Report report;
  report.platform = platform::report_platform_name();
  report.os_version = os_version_text();
  report.type = std::move(type);
  return report;
}

void write_report_json(const Report& report, std::string& out) {
  base::Json json = base::Json::object();
  json["platform"] = report.platform;
  json["process"] = report.process;
  json["appVersion"] = report.app_version;
  json["osVersion"] = report.os_version;
  json["device"] = report.device;
  json["type"] = report.type;
  // Left out rather than written as null; parse_report reads both as no kind.
  if (report.kind) json["kind"] = *report.kind;
  json["time"] = report.time;
  base::Json frames = base::Json::array();
  for (const auto& frame : report.frames) frames.push_back(frame_json(frame));
  json["frames"] = std::move(frames);
  // Texts read back from a file are used as they stand; a broken one must not stop the write.
  out += json.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// The rename is the step that publishes the report under its name. A write that fails part way
// leaves an earlier report untouched and at most a partial temporary file, which the next write
// truncates.
std::expected<void, std::string> write_report_file(const std::filesystem::path& dir,
                                                   const char* temp_name, const char* name,
                                                   const Report& report) {
  std::string bytes;
  write_report_json(report, bytes);
  auto& files = platform::files();
  auto file = files.create_truncate(dir / temp_name);
  if (!file) return std::unexpected(file.error().text);
  if (auto written = (*file)->write_all(bytes); !written) {
    return std::unexpected(written.error().text);
  }
  // Closes the file before the rename, since Windows can refuse to move one that is still open.
  file->reset();
  if (auto moved = files.rename_replace(dir / temp_name, dir / name); !moved) {
    return std::unexpected(moved.error().text);
  }
  return {};
}

std::expected<void, std::string> write_crash_report(const std::filesystem::path& dir,
                                                    const Report& report) {
  return write_report_file(dir, kCrashTemp, kCrashFile, report);
}

// Deleting what does not parse keeps a broken report from being read again on each call. The path
// comes back with the report so that the caller can remove the file when done, as upload_reports
// does after sending.
std::optional<std::pair<std::filesystem::path, Report>> load_report(
    const std::filesystem::path& dir, std::string_view name) {
  auto path = dir / std::string(name);
  auto bytes = platform::files().read_file(path, kReportMaxBytes);
  // One above the cap is no report either; kept, it would hold off every later one for good.
  if (!bytes && bytes.error().code == EFBIG) (void)platform::files().remove_file(path);
  if (!bytes) return std::nullopt;
  auto report = parse_report(*bytes);
  if (!report) {
    (void)platform::files().remove_file(path);
    return std::nullopt;
  }
  return std::pair{std::move(path), std::move(*report)};
}

// Only the outer shape is checked here: the length of an array or the keys of an object. An array
// has to carry null for a missing kind, because its place cannot be left out.
std::expected<Report, std::string> parse_report(std::string_view text) {
  auto json = base::parse_json_strict(text);
  if (!json) return std::unexpected(json.error());
  if (json->is_array()) {
    if (json->size() != kArrayFormSize) {
      return std::unexpected(std::string("a report array holds exactly nine values"));
    }
    const auto& a = *json;
    return report_from_values(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
  }
  if (!json->is_object()) return std::unexpected(std::string("a report is an object"));
  // kind is not listed because it may be absent. The check has to come before the lookups below,
  // as operator[] of a const Json requires the key to exist.
  const char* required[] = {"platform", "process", "appVersion", "osVersion",
                            "device",   "type",    "time",       "frames"};
  for (const char* key : required) {
    if (!json->contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  }
  const auto& o = *json;
  // A lasting null lets both arms of the conditional below be const references, so kind is not
  // copied.
  static const base::Json kNull = nullptr;
  auto kind = o.find("kind");
  return report_from_values(o["platform"], o["process"], o["appVersion"], o["osVersion"],
                            o["device"], o["type"], kind == o.end() ? kNull : *kind, o["time"],
                            o["frames"]);
}

// One bad frame fails the whole array and, through report_from_values, the whole report; none is
// dropped silently.
std::expected<std::vector<Frame>, std::string> read_frames(const base::Json& frames) {
  if (!frames.is_array()) return std::unexpected(std::string("`frames` is an array"));
  std::vector<Frame> out;
  out.reserve(frames.size());
  for (const auto& value : frames) {
    auto frame = read_frame(value);
    if (!frame) return std::unexpected(frame.error());
    out.push_back(std::move(*frame));
  }
  return out;
}

// Trims before it cuts, so leading blanks do not use up the 200 characters. Each code point gives
// one ASCII byte: "my app é" becomes "my_app_?".
std::optional<std::string> sanitize_report_text(std::string_view text) {
  std::string out;
  for (char32_t c : base::decode_utf8(base::take_chars(base::trim(text), kMaxTextChars))) {
    if (c == U' ') {
      out += '_';
    } else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
               (c < 0x80 &&
                kKeptPunctuation.find(static_cast<char>(c)) != std::string_view::npos)) {
      // The test for c < 0x80 has to precede the narrowing: U+0124 cut to one byte would be 0x24,
      // the kept "$".
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Both separators count on every platform, so C:\apps\demo.dll gives demo.dll. A path that ends in
// a separator leaves an empty name, and the filter then leaves module unset. Offset 4096 gives the
// function 0x1000.
Frame code_frame(const std::optional<std::string>& module_path, std::uint64_t offset) {
  Frame frame;
  if (module_path) {
    auto slash = module_path->find_last_of("/\\");
    frame.module = sanitize_report_text(
        slash == std::string::npos ? *module_path : module_path->substr(slash + 1));
  }
  // A 64-bit value has at most 16 hex digits, so it fits without a terminator; the string is built
  // from the range up to end.
  char hex[16];
  auto end = std::to_chars(hex, hex + sizeof hex, offset, 16).ptr;
  frame.function = sanitize_report_text("0x" + std::string(hex, end));
  return frame;
}

// The limit counts frames kept, not frames seen: 10 empty ones followed by 60 filled ones give the
// first 50 filled. The order stays, so the innermost frames survive the cut.
std::vector<Frame> take_frames(const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const auto& frame : frames) {
    if (out.size() == kMaxReportFrames) break;
    if (!frame.empty()) out.push_back(frame);
  }
  return out;
}

std::string os_version_text() { return "unknown"; }

// Whole seconds, rounded down: 1999 ms gives 1.
std::uint64_t now_secs() { return base::default_clock().wall_ms() / 1000; }

}  // namespace wendrova::updates
