/*
 * Builds the Markdown text of a meeting by appending to a single string: heading and date, then
 * the protocol parts when there is a summary, then the transcript. Speaker labels become display
 * names on the way, and neighbouring lines of one speaker are joined under one name and start
 * time. Nothing is read from or written to disk here.
 */
#include "meetings/protocol_markdown.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "meetings/meeting_event.h"

namespace wendrova::meetings {
namespace {

// An empty list leaves no heading behind.
void write_part(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "## ";
  out += title;
  out += "\n\n";
  for (const auto& item : items) {
    out += "- ";
    out += item;
    out += '\n';
  }
  out += '\n';
}

}  // namespace

// Fractions are cut off, not rounded: 3725.9 becomes 3725, which gives 1 hour, 62 % 60 = 2 minutes
// and 5 seconds, so "1:02:05".
std::string markdown_time(double start) {
  std::uint64_t s = 0;
  // Also NaN and huge values stay printable.
  if (start > 0.0) s = start < 1e15 ? static_cast<std::uint64_t>(start) : 999'999'999'999'999;
  char buf[64];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

std::string protocol_markdown(const audio::Meta& meta, const audio::SpeakerNames& names,
                              std::string_view date) {
  const auto named = audio::named_summary(meta, names);
  std::optional<std::string> protocol_title;
  if (named) protocol_title = named->title;
  std::string out = "# " + meeting_title(protocol_title, meta) + "\n\n";
  out += date;
  out += "\n\n";
  if (named) {
    if (!named->summary.empty()) {
      out += "## Zusammenfassung\n\n";
      out += named->summary;
      out += "\n\n";
    }
    // Sections replace the three fixed lists, so decisions, to-dos and questions are left out when
    // there are any.
    if (!named->sections.empty()) {
      for (const auto& section : named->sections) write_part(out, section.title, section.items);
    } else {
      write_part(out, "Entscheidungen", named->decisions);
      write_part(out, "To-dos", named->todos);
      write_part(out, "Offene Fragen", named->questions);
    }
  }
  out += "## Transkript\n";
  std::string previous;
  for (const auto& line : meta.lines) {
    std::string name = audio::speaker_display_name(line.speaker, meta.me, &names);
    // Compares display names, not labels, so neighbouring lines of two labels with the same name
    // share one paragraph.
    if (name != previous) {
      out += "\n\n**";
      out += name;
      out += "** (";
      out += markdown_time(line.start);
      // The two spaces before the line end are a Markdown line break and must stay.
      out += ")  \n";
      out += line.text;
      previous = std::move(name);
    } else {
      out += ' ';
      out += line.text;
    }
  }
  out += '\n';
  return out;
}

}  // namespace wendrova::meetings
