// Snippets: a cue spoken as a sentence of its own is replaced by a stored text. Also the JSON
// form of a snippet and the team's snippets stored in team-snippets.json.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "storage/settings.h"

namespace wendrova::text {

using storage::Snippet;

inline constexpr std::string_view kTeamSnippetsFile = "team-snippets.json";

// Lower case, letters and digits only, "ß" as "ss": the form cues and sentences are compared in.
std::string normalize_for_match(std::string_view text);
// How many wrong letters a normalised cue of n characters forgives.
std::size_t snippet_tolerance(std::size_t n);

// Replaces every sentence that matches a cue by the snippet's text. Earlier snippets win ties,
// so callers pass the user's own snippets before the team's.
std::string expand_snippets(std::string_view text, const std::vector<Snippet>& snippets);

// {"cue": ..., "text": ...} in this key order.
base::Json write_snippet(const Snippet& snippet);
// A JSON array of snippet objects; one bad element rejects the whole list.
std::expected<std::vector<Snippet>, std::string> snippet_list_from_value(const base::Json& value);
std::expected<std::vector<Snippet>, std::string> read_snippet_list(std::string_view json);

// The team's snippets; a missing, unreadable or malformed file gives none.
std::vector<Snippet> read_team_snippets(const std::filesystem::path& data_dir);
// Stores the list the account summary delivered: an empty list removes the file, an unchanged
// list leaves it alone. Failures are dropped; the next refresh tries again.
void write_team_snippets(const std::filesystem::path& data_dir,
                         const std::vector<Snippet>& snippets);

}  // namespace wendrova::text
