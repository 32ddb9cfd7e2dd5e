// The protocol record of a meeting recording (Summary with its Section and NameHint entries,
// declared with Meta in recordings.h): the one reader for server replies and meta.json, and the
// one writer of its stored JSON form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "audio/recordings.h"
#include "base/json.h"

namespace wendrova::audio {

// An object (keys in any order, unknown keys skipped, a missing key gives its empty value) or
// an array of the fields in order (fewer allowed, more not). Texts must be strings, lists
// arrays, `confidence` a finite number; one bad entry fails the whole record.
std::expected<Summary, std::string> read_summary(const base::Json& value);
// A whole reply body: exactly one JSON value, only white space after it.
std::expected<Summary, std::string> read_summary_body(std::string_view body);

// The stored form: title, summary, decisions, todos, questions and names always; template
// and sections only when not empty. A confidence that is not finite is written as 0.
base::Json summary_to_json(const Summary& summary);

}  // namespace wendrova::audio
