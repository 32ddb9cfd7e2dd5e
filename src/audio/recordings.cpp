/*
 * Stores each recording as a folder whose meta.json holds its Meta record, and finds, reads and
 * cleans up these folders. A Meta goes through meta_to_json and write_pretty into a temporary file
 * that then replaces meta.json; on the way back, parse_meta runs field readers that stop at the
 * first error. Listings walk the recordings folder through FolderListing, which passes over
 * symbolic links. Folders with a readable record and folders with a damaged one come from two
 * separate listings, and both leave out folders marked as discarded. The markers for ended and
 * discarded are small files of their own, so setting them does not rewrite meta.json.
 */
#include "audio/recordings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "audio/protocol_record.h"
#include "base/civil_date.h"
#include "platform/platform.h"
#include "storage/data_dir.h"

namespace wendrova::audio {
namespace {

using base::Json;

constexpr std::string_view kMetaFile = "meta.json";
constexpr std::string_view kMetaTempFile = "meta.json.tmp";
constexpr std::string_view kEventFile = "event.json";
// 1 << 20 is 1048576 bytes, the read limit that load_event passes for event.json.
constexpr std::uint64_t kEventMaxBytes = 1 << 20;
constexpr std::string_view kDiscardedMarker = "discarded";
// Used for a malformed id as well as for a missing folder, so the caller cannot tell the two
// apart.
constexpr std::string_view kNotFound = "Gibt es nicht.";
constexpr std::uint64_t kMsPerDay = 86'400'000;

// --- writing -----------------------------------------------------------------------------

// The shortest decimal form that reads back to the same double: plain up to 16 integer
// digits ("1.0", "0.5", "0.0001"), otherwise with an exponent ("1e21", "1.5e-7").
std::string format_number(double value) {
  if (!std::isfinite(value)) value = 0.0;
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. The
  // scientific form has an 'e' in every finite result, which the search below relies on, and at
  // most 24 characters, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  // Splits the text into bare digits and an exponent: 1234.5 arrives as "1.2345e+03" and becomes
  // digits "12345" and sci_exp 3.
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int sci_exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign, so "+03" would fail and leave the exponent
  // at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), sci_exp);

  const int length = static_cast<int>(digits.size());
  // For 1234.5, length is 5 and point is 4, so exponent is -1: one digit stands after the decimal
  // point.
  const int point = sci_exp + 1;  // digits before the decimal point
  const int exponent = point - length;
  // A whole number: 1200 has digits "12", point 4 and exponent 2, so two zeros are added and the
  // result is "1200.0". The ".0" keeps it a floating-point number when read again. 1e15 has point
  // 16 and is still plain; 1e16 has point 17 and gets an exponent.
  if (exponent >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The decimal point falls inside the digits: "12345" with point 4 gives "1234.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Below one: 0.0001 has digits "1" and point -3, so three zeros follow "0.". The smallest
    // point here is -4, as in 0.00001; 0.000001 already becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // One digit before the decimal point, the rest after it: digits "15" with point -6 give
    // "1.5e-7". A single digit gets no decimal point, as in "1e21".
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

// The replace handler turns invalid UTF-8 into the replacement character. With the default handler
// dump would throw, and one broken text would keep the whole record from being written.
std::string quote(const Json& string_value) {
  return string_value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Prints with two spaces per level. The library's own pretty dump is not used because
// floating-point numbers have to go through format_number. indent is the column of the line on
// which the value starts; the caller has already written that indentation, so only inner lines and
// the closing bracket add their own.
void write_pretty(const Json& value, std::size_t indent, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        // The comma goes in front of each member but the first, so none is left before the closing
        // brace.
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        out += quote(Json(key));
        out += ": ";
        write_pretty(member, indent + 2, out);
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        write_pretty(element, indent + 2, out);
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return;
    }
    case Json::value_t::string:
      out += quote(value);
      return;
    case Json::value_t::number_float:
      out += format_number(value.get<double>());
      return;
    // Null, booleans and integers: their plain dump is already the wanted form.
    default:
      out += value.dump();
      return;
  }
}

// JSON has no NaN or infinity; such a value would make the file unreadable.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// None becomes an explicit null, so the key still appears in the file.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// --- reading -----------------------------------------------------------------------------

template <class T>
using Result = std::expected<T, std::string>;

// Evaluates expr once, then either stores the value in target or returns the error from the
// surrounding function. It therefore works only in functions that return an expected with a string
// error. The do-while makes it a single statement that takes a semicolon.
#define WENDROVA_READ(target, expr)                                \
  do {                                                             \
    auto read_value_ = (expr);                                     \
    if (!read_value_) return std::unexpected(read_value_.error()); \
    target = std::move(*read_value_);                              \
  } while (false)

// key serves only the error text; the value has already been looked up by the caller.
Result<double> finite_number(const Json& value, std::string_view key) {
  auto number = base::json_as<double>(value);
  if (!number) return std::unexpected(number.error() + " at `" + std::string(key) + "`");
  if (!std::isfinite(*number)) {
    return std::unexpected("number out of range at `" + std::string(key) + "`");
  }
  return *number;
}

Result<double> required_number(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  return finite_number(*it, key);
}

// A list of records, each read with read.
template <class T, class Reader>
Result<std::vector<T>> read_list(const Json& obj, std::string_view key, bool required,
                                 Reader read) {
  std::vector<T> out;
  auto it = obj.find(key);
  // Only a missing key can count as an empty list. A null is present, so it fails the array check
  // below even when the list is not required.
  if (it == obj.end()) {
    if (required) return std::unexpected("missing field `" + std::string(key) + "`");
    return out;
  }
  if (!it->is_array()) return std::unexpected("expected an array at `" + std::string(key) + "`");
  for (const auto& element : *it) {
    auto item = read(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// An optional record: missing or null is none.
template <class T, class Reader>
Result<std::optional<T>> read_optional_record(const Json& obj, std::string_view key, Reader read) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  auto item = read(*it);
  if (!item) return std::unexpected(item.error() + " at `" + std::string(key) + "`");
  return std::optional<T>{std::move(*item)};
}

Result<Attendee> read_attendee(const Json& value) {
  Attendee a;
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  WENDROVA_READ(a.name, base::json_field<std::string>(value, "name"));
  WENDROVA_READ(a.email, base::json_field<std::string>(value, "email"));
  return a;
}

// The size is tested before the elements are touched, so value[0] and value[1] exist when their
// types are checked. meta_to_json writes each pair in this two-element form.
Result<std::pair<std::string, std::string>> read_speaker_pair(const Json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
    return std::unexpected(std::string("expected a list of two strings at `lastSpeakers`"));
  }
  return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
}

// A missing or null kind is handled earlier by read_optional_record and gives none. A name that
// parse_kind does not know is an error instead and makes the whole Meta unreadable; read_state
// works the same way.
Result<RecordingKind> read_kind(const Json& value) {
  if (!value.is_string()) return std::unexpected(std::string("expected a string at `kind`"));
  auto kind = parse_kind(value.get<std::string>());
  if (!kind) return std::unexpected(std::string("unknown kind"));
  return *kind;
}

Result<RecordingState> read_state(const Json& value) {
  if (!value.is_string()) return std::unexpected(std::string("expected a string at `state`"));
  auto state = parse_state(value.get<std::string>());
  if (!state) return std::unexpected(std::string("unknown state"));
  return *state;
}

}  // namespace

// --- names -------------------------------------------------------------------------------

std::string_view kind_name(RecordingKind kind) {
  return kind == RecordingKind::kDictation ? "dictation" : "meeting";
}

std::string_view state_name(RecordingState state) {
  switch (state) {
    case RecordingState::kRecording:
      return "recording";
    case RecordingState::kPending:
      return "pending";
    case RecordingState::kDone:
      return "done";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "done";
}

// Exact, case-sensitive inverse of kind_name. A new kind needs its name in both functions, or
// stored records stop being readable.
std::optional<RecordingKind> parse_kind(std::string_view name) {
  if (name == "dictation") return RecordingKind::kDictation;
  if (name == "meeting") return RecordingKind::kMeeting;
  return std::nullopt;
}

std::optional<RecordingState> parse_state(std::string_view name) {
  if (name == "recording") return RecordingState::kRecording;
  if (name == "pending") return RecordingState::kPending;
  if (name == "done") return RecordingState::kDone;
  return std::nullopt;
}

// --- layout ------------------------------------------------------------------------------

std::filesystem::path recordings_dir(const std::filesystem::path& data_dir) {
  return data_dir / "recordings";
}

std::filesystem::path recordings_dir() { return recordings_dir(storage::data_dir()); }

// symlink_status looks at the entry itself, so a link to a folder does not count. A missing path
// or a failed query also gives false, without an exception.
bool is_real_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec));
}

// With only ASCII letters, digits and hyphens allowed, an id can hold no separator and no "..", so
// it names a direct child of the recordings folder. Ids from new_recording_id meet this rule.
bool is_valid_recording_id(std::string_view id) {
  if (id.empty()) return false;
  return std::ranges::all_of(id, [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::expected<std::filesystem::path, std::string> recording_dir(
    const std::filesystem::path& recordings, std::string_view id) {
  // The id is checked before it becomes part of a path; after that, both the recordings folder and
  // the recording's own folder must be real folders, not links.
  if (!is_valid_recording_id(id)) return std::unexpected(std::string(kNotFound));
  auto folder = recordings / std::string(id);
  if (!is_real_folder(recordings) || !is_real_folder(folder)) {
    return std::unexpected(std::string(kNotFound));
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> recording_dir(std::string_view id) {
  return recording_dir(recordings_dir(), id);
}

// --- JSON forms --------------------------------------------------------------------------

Json context_to_json(const ContextFile& context) {
  Json out = Json::object();
  out["field"] = context.field;
  out["material"] = optional_json(context.material);
  out["formulate"] = context.formulate;
  if (context.tone) out["tone"] = *context.tone;
  return out;
}

// Writes the object form only, although read_line also takes a four-element array.
Json line_to_json(const Line& line) {
  Json out = Json::object();
  out["speaker"] = line.speaker;
  out["start"] = finite_or_zero(line.start);
  out["end"] = finite_or_zero(line.end);
  out["text"] = line.text;
  return out;
}

Json event_to_json(const Event& event) {
  Json out = Json::object();
  out["title"] = event.title;
  Json attendees = Json::array();
  for (const auto& a : event.attendees) {
    Json item = Json::object();
    item["name"] = a.name;
    item["email"] = a.email;
    attendees.push_back(std::move(item));
  }
  out["attendees"] = std::move(attendees);
  return out;
}

// Unset fields are stored in two ways: some keys are always there and hold null, while domains,
// context, node, template, event and historyPending are left out. meta_from_json has to cope with
// both. A field added to only one of the two functions is lost the next time a record is read and
// saved.
Json meta_to_json(const Meta& meta) {
  Json out = Json::object();
  out["id"] = meta.id;
  out["kind"] = meta.kind ? Json(kind_name(*meta.kind)) : Json(nullptr);
  out["state"] = meta.state ? Json(state_name(*meta.state)) : Json(nullptr);
  out["createdAt"] = meta.created_at;
  out["endedAt"] = optional_json(meta.ended_at);
  out["language"] = meta.language;
  out["smooth"] = meta.smooth;
  out["words"] = Json(meta.words);
  if (!meta.domains.empty()) out["domains"] = Json(meta.domains);
  if (meta.context) out["context"] = context_to_json(*meta.context);
  if (meta.node) out["node"] = *meta.node;
  out["text"] = optional_json(meta.text);
  out["original"] = optional_json(meta.original);
  out["transcribed"] = meta.transcribed;
  Json lines = Json::array();
  for (const auto& line : meta.lines) lines.push_back(line_to_json(line));
  out["lines"] = std::move(lines);
  Json pairs = Json::array();
  for (const auto& [a, b] : meta.last_speakers) pairs.push_back(Json::array({a, b}));
  out["lastSpeakers"] = std::move(pairs);
  out["speakers"] = meta.speakers;
  out["me"] = optional_json(meta.me);
  out["summary"] = meta.summary ? summary_to_json(*meta.summary) : Json(nullptr);
  if (meta.template_name) out["template"] = *meta.template_name;
  out["attempts"] = meta.attempts;
  out["nextTry"] = meta.next_try;
  out["error"] = optional_json(meta.error);
  out["failed"] = meta.failed;
  out["audioDeleted"] = meta.audio_deleted;
  if (meta.event) out["event"] = event_to_json(*meta.event);
  // Written only when true; meta_from_json passes false as the fallback for a missing key.
  if (meta.history_pending) out["historyPending"] = true;
  return out;
}

std::string meta_json_text(const Meta& meta) {
  std::string out;
  write_pretty(meta_to_json(meta), 0, out);
  return out;
}

std::expected<ContextFile, std::string> read_context(const Json& value) {
  ContextFile c;
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  WENDROVA_READ(c.field, base::json_field<std::string>(value, "field"));
  WENDROVA_READ(c.material, base::json_optional<std::string>(value, "material"));
  WENDROVA_READ(c.formulate, base::json_or<bool>(value, "formulate", false));
  WENDROVA_READ(c.tone, base::json_optional<std::string>(value, "tone"));
  return c;
}

// Accepts an object or the array form ["A", 0.0, 1.5, "text"]. For the array, length and both
// strings are checked first, and finite_number then checks the two times.
std::expected<Line, std::string> read_line(const Json& value) {
  Line line;
  if (value.is_array()) {
    if (value.size() != 4 || !value[0].is_string() || !value[3].is_string()) {
      return std::unexpected(std::string("expected speaker, start, end and text"));
    }
    line.speaker = value[0].get<std::string>();
    WENDROVA_READ(line.start, finite_number(value[1], "start"));
    WENDROVA_READ(line.end, finite_number(value[2], "end"));
    line.text = value[3].get<std::string>();
    return line;
  }
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  WENDROVA_READ(line.speaker, base::json_field<std::string>(value, "speaker"));
  WENDROVA_READ(line.start, required_number(value, "start"));
  WENDROVA_READ(line.end, required_number(value, "end"));
  WENDROVA_READ(line.text, base::json_field<std::string>(value, "text"));
  return line;
}

std::expected<Event, std::string> read_event(const Json& value) {
  Event e;
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  WENDROVA_READ(e.title, base::json_field<std::string>(value, "title"));
  // Unlike the lists in Meta, attendees is required: an event without guests needs an empty array.
  WENDROVA_READ(e.attendees, read_list<Attendee>(value, "attendees", true, read_attendee));
  return e;
}

// Every field is read into a fresh Meta, and the first one that fails discards it all, so a caller
// never sees a half-filled record.
std::expected<Meta, std::string> meta_from_json(const Json& v) {
  Meta m;
  if (!v.is_object()) return std::unexpected(std::string("expected an object"));
  WENDROVA_READ(m.id, base::json_or<std::string>(v, "id", ""));
  WENDROVA_READ(m.kind, read_optional_record<RecordingKind>(v, "kind", read_kind));
  WENDROVA_READ(m.state, read_optional_record<RecordingState>(v, "state", read_state));
  WENDROVA_READ(m.created_at, base::json_or<std::uint64_t>(v, "createdAt", 0));
  WENDROVA_READ(m.ended_at, base::json_optional<std::uint64_t>(v, "endedAt"));
  WENDROVA_READ(m.language, base::json_or<std::string>(v, "language", ""));
  WENDROVA_READ(m.smooth, base::json_or<bool>(v, "smooth", false));
  WENDROVA_READ(m.words, base::json_or<std::vector<std::string>>(v, "words", {}));
  WENDROVA_READ(m.domains, base::json_or<std::vector<std::string>>(v, "domains", {}));
  WENDROVA_READ(m.context, read_optional_record<ContextFile>(v, "context", read_context));
  WENDROVA_READ(m.node, base::json_optional<std::string>(v, "node"));
  WENDROVA_READ(m.text, base::json_optional<std::string>(v, "text"));
  WENDROVA_READ(m.original, base::json_optional<std::string>(v, "original"));
  WENDROVA_READ(m.transcribed, base::json_or<std::uint32_t>(v, "transcribed", 0));
  WENDROVA_READ(m.lines, read_list<Line>(v, "lines", false, read_line));
  // The extra parentheses are needed: the comma between the pair's template arguments would
  // otherwise split this into too many macro arguments.
  WENDROVA_READ(m.last_speakers, (read_list<std::pair<std::string, std::string>>(
                                     v, "lastSpeakers", false, read_speaker_pair)));
  WENDROVA_READ(m.speakers, base::json_or<std::uint32_t>(v, "speakers", 0));
  WENDROVA_READ(m.me, base::json_optional<std::string>(v, "me"));
  WENDROVA_READ(m.summary, read_optional_record<Summary>(v, "summary", read_summary));
  WENDROVA_READ(m.template_name, base::json_optional<std::string>(v, "template"));
  WENDROVA_READ(m.attempts, base::json_or<std::uint32_t>(v, "attempts", 0));
  WENDROVA_READ(m.next_try, base::json_or<std::uint64_t>(v, "nextTry", 0));
  WENDROVA_READ(m.error, base::json_optional<std::string>(v, "error"));
  WENDROVA_READ(m.failed, base::json_or<bool>(v, "failed", false));
  WENDROVA_READ(m.audio_deleted, base::json_or<bool>(v, "audioDeleted", false));
  WENDROVA_READ(m.event, read_optional_record<Event>(v, "event", read_event));
  WENDROVA_READ(m.history_pending, base::json_or<bool>(v, "historyPending", false));
  return m;
}

std::expected<Meta, std::string> parse_meta(std::string_view text) {
  auto value = base::parse_json_strict(text);
  if (!value) return std::unexpected(value.error());
  return meta_from_json(*value);
}

#undef WENDROVA_READ

// --- files -------------------------------------------------------------------------------

std::optional<Meta> read_meta(const std::filesystem::path& folder) {
  // A missing file, a failed read and a damaged record all end as none here; unreadable_recording
  // is the one that tells them apart.
  auto bytes = platform::files().read_file(folder / kMetaFile, kMetaMaxBytes);
  if (!bytes) return std::nullopt;
  auto meta = parse_meta(*bytes);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

namespace {

// write_meta with the system's error; a record too large to read back fails with EFBIG.
std::expected<void, base::OsError> write_meta_file(const std::filesystem::path& folder,
                                                   const Meta& meta) {
  const std::string text = meta_json_text(meta);
  // read_meta stops at this size: a larger record would lose the recording from every list.
  if (text.size() > kMetaMaxBytes) return std::unexpected(base::from_errno(EFBIG));
  auto& files = platform::files();
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // readers see either the old record or the new one.
  const auto temp = folder / kMetaTempFile;
  auto file = files.create_truncate(temp);
  if (!file) return std::unexpected(file.error());
  if (auto written = (*file)->write_all(text); !written) return std::unexpected(written.error());
  // The content must reach the disk before the rename; otherwise a power cut could leave meta.json
  // under its final name with incomplete content. If any step up to here fails, the previous
  // meta.json is untouched, and the leftover temporary file is truncated by the next write.
  if (auto synced = (*file)->sync(); !synced) return std::unexpected(synced.error());
  // The temporary file stays open across the rename and is closed afterwards.
  if (auto renamed = files.rename_replace(temp, folder / kMetaFile); !renamed) {
    return std::unexpected(renamed.error());
  }
  return {};
}

// What the user is told when a recording cannot even begin on disk.
std::string start_failure_text(const base::OsError& error) {
  // These three codes mean that writing is not permitted at this place; other codes get the
  // no-space text.
  if (error.code == EROFS || error.code == EACCES || error.code == EPERM) {
    return std::string(kReadOnlyText);
  }
  return kNoSpaceText;
}

}  // namespace

std::expected<void, std::string> write_meta(const std::filesystem::path& folder, const Meta& meta) {
  auto written = write_meta_file(folder, meta);
  if (written) return {};
  if (written.error().code == EFBIG) return std::unexpected(std::string(kMetaTooLargeText));
  return std::unexpected(written.error().text);
}

// A failure after the folder was made leaves the folder behind. Without a meta.json or a set-aside
// copy of one, neither listing reports it.
std::expected<void, std::string> create_recording(const std::filesystem::path& folder,
                                                  const Meta& meta) {
  if (auto made = platform::files().create_dirs(folder); !made) {
    return std::unexpected(start_failure_text(made.error()));
  }
  if (auto written = write_meta_file(folder, meta); !written) {
    return std::unexpected(start_failure_text(written.error()));
  }
  return {};
}

void mark_ended(const std::filesystem::path& folder, std::uint64_t ended_ms) {
  // Created first and filled after: on a full disk the empty marker still says it ended.
  auto file = platform::files().create_truncate(folder / kEndedMarker);
  if (file) (void)(*file)->write_all(std::to_string(ended_ms));
}

std::vector<Recording> list_recordings(const std::filesystem::path& recordings) {
  std::vector<Recording> out;
  FolderListing listing(recordings);
  while (auto entry = walk_next(listing)) {
    // Tested first, so the record of a discarded recording is not even read.
    if (is_discarded(*entry)) continue;
    auto meta = read_meta(*entry);
    if (!meta) continue;
    out.push_back({*entry, std::move(*meta)});
  }
  // Newest first; recordings with the same creation time keep the order in which the folder walk
  // found them.
  std::ranges::stable_sort(out, [](const Recording& a, const Recording& b) {
    return a.meta.created_at > b.meta.created_at;
  });
  return out;
}

// Gives none when the record is readable or the folder never had one. Otherwise it moves the
// damaged meta.json aside under another name and describes the recording by its folder name.
// Calling it therefore changes the disk, and the result is the same on later calls, when only the
// moved file is left.
std::optional<UnreadableRecording> unreadable_recording(const std::filesystem::path& folder) {
  auto& files = platform::files();
  const auto path = folder / kMetaFile;
  const auto kept = folder / kMetaUnreadableFile;
  auto bytes = files.read_file(path, kMetaMaxBytes);
  if (bytes && parse_meta(*bytes)) return std::nullopt;
  // No meta.json: the folder counts only if an earlier call has already set a damaged one aside.
  // Anything else, such as a folder still being created, is not reported.
  if (!bytes && bytes.error().code == ENOENT) {
    std::error_code ec;
    if (std::filesystem::symlink_status(kept, ec).type() != std::filesystem::file_type::regular) {
      return std::nullopt;
    }
  } else if (files.rename_replace(path, kept)) {
    std::cerr << "Wendrova: meta.json von " << folder.filename().string()
              << " war nicht lesbar und liegt jetzt daneben als " << kMetaUnreadableFile
              << "; die Aufnahme bleibt erhalten.\n";
  }
  UnreadableRecording out{folder, folder.filename().string(), 0};
  // Views out.id, not the temporary string of the path. Parsing stops at the first non-digit, so
  // "1700000000000-0000abcd" gives 1700000000000; a name without leading digits leaves created_at
  // at 0.
  const std::string_view id = out.id;
  (void)std::from_chars(id.data(), id.data() + id.size(), out.created_at);
  return out;
}

std::vector<UnreadableRecording> list_unreadable_recordings(
    const std::filesystem::path& recordings) {
  std::vector<UnreadableRecording> out;
  FolderListing listing(recordings);
  while (auto entry = walk_next(listing)) {
    // The folder test comes first because unreadable_recording may rename files inside the entry.
    // Those renames do not touch the folder being walked, so the walk goes on undisturbed.
    if (!is_real_folder(*entry) || is_discarded(*entry)) continue;
    if (auto found = unreadable_recording(*entry)) out.push_back(std::move(*found));
  }
  // Newest first by the time taken from the id; folders without one have 0 and come last.
  std::ranges::stable_sort(out, std::ranges::greater{}, &UnreadableRecording::created_at);
  return out;
}

// Fills in the event from event.json only for a meeting that has none yet; a Meta without a kind
// is left alone too. The event is optional, so a missing or damaged file simply leaves it unset.
void load_event(const std::filesystem::path& folder, Meta& meta) {
  if (meta.event || meta.kind != RecordingKind::kMeeting) return;
  auto bytes = platform::files().read_file(folder / kEventFile, kEventMaxBytes);
  if (!bytes) return;
  auto value = base::parse_json_strict(*bytes);
  if (!value) return;
  auto event = read_event(*value);
  if (event) meta.event = std::move(*event);
}

// The file stays empty, since is_discarded asks only whether it exists. A failure is not reported,
// and the recording then stays in the listings.
void mark_discarded(const std::filesystem::path& folder) {
  (void)platform::files().create_truncate(folder / kDiscardedMarker);
}

// Anything with the marker's name counts, even a dangling link. If the query fails, the recording
// is taken as not discarded.
bool is_discarded(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(folder / kDiscardedMarker, ec));
}

void delete_recording_audio(const std::filesystem::path& folder) {
  auto& files = platform::files();
  FolderListing listing(folder);
  // Deleting during the walk works because FolderListing::next has moved past an entry before
  // handing it out. The record and the markers stay, and setting audio_deleted in the Meta is left
  // to the caller.
  while (auto entry = walk_next(listing)) {
    const std::string name = entry->filename().string();
    if (name.starts_with("seg-") || name == "levels.bin" || name == "segments.txt") {
      (void)files.remove_file(*entry);
    }
  }
}

// None means the free space could not be determined, not that the disk is full.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& folder) {
  auto bytes = platform::files().free_space(folder);
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::string format_date(std::uint64_t ms) {
  // The division drops the time of day: 86399999 ms is still day 0 and 86400000 ms is day 1. No
  // time zone is applied, so near midnight the date can differ from the local one.
  const auto date = base::civil_from_days(static_cast<std::int64_t>(ms / kMsPerDay));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%lld", date.day, date.month,
                static_cast<long long>(date.year));
  return buf;
}

// If the folder is missing, is a link or cannot be opened, it_ stays the end iterator and the
// first next() gives none. Callers therefore cannot tell such a folder from an empty one.
FolderListing::FolderListing(const std::filesystem::path& folder) {
  if (!is_real_folder(folder)) return;
  std::error_code ec;
  it_ = std::filesystem::directory_iterator(folder, ec);
  if (ec) it_ = {};
}

std::optional<std::filesystem::path> FolderListing::next() {
  while (it_ != std::filesystem::directory_iterator{}) {
    // Copied before the iterator moves on, as the increment replaces the entry it refers to.
    auto path = it_->path();
    std::error_code status_error;
    // An entry whose type cannot be determined is treated like a link and skipped.
    const bool link = it_->is_symlink(status_error) || status_error;
    std::error_code ec;
    it_.increment(ec);
    // A failed increment ends the walk, but the path already taken is still returned below if it
    // is no link.
    if (ec) it_ = {};
    if (!link) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> walk_next(FolderListing& listing) { return listing.next(); }

// Builds the time in milliseconds, a hyphen and eight hex digits: now_ms 5, nanos 0x10 and process
// id 0x3 give "5-00000013". The time has to stay in front, because unreadable_recording reads it
// back from the folder name.
std::string new_recording_id(std::uint64_t now_ms) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t nanos = 0;
  // A clock set before 1970 gives a negative count; nanos then stays 0. Otherwise the remainder is
  // below 1000000000 and fits 32 bits.
  if (since_epoch.count() > 0) {
    nanos = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000);
  }
  // Mixing in the process id makes it unlikely that two processes starting a recording in the same
  // millisecond get the same id.
  const std::uint32_t mixed = nanos ^ platform::system().process_id();
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", mixed);
  return std::to_string(now_ms) + "-" + hex;
}

// With the error code given, file system errors do not throw and are dropped here, so part of the
// folder may remain. A symbolic link inside is removed itself, not what it points to.
void remove_recording_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace wendrova::audio
