/*
 * Converts the Summary record between JSON and C++. Reading is driven by tables: each record type
 * has a static list of fields, and read_record applies it to an object by key or to an array by
 * position, so the order of a table is part of the accepted format. Every reader returns a value
 * or an error text, and the first error travels up through all levels and ends the read. Writing
 * does not use the tables, so a new field has to be added on both sides.
 */
#include "audio/protocol_record.h"

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace wendrova::audio {
namespace {

using base::Json;

template <class T>
using Result = std::expected<T, std::string>;

Result<std::string> text_value(const Json& value) {
  if (!value.is_string()) return std::unexpected(std::string("expected a string"));
  return value.get<std::string>();
}

Result<double> number_value(const Json& value) {
  if (!value.is_number()) return std::unexpected(std::string("expected a number"));
  const double number = value.get<double>();
  // 1e999 reads as infinity, which no JSON file can hold again.
  if (!std::isfinite(number)) return std::unexpected(std::string("number out of range"));
  return number;
}

// Gives the whole list or the error of the first bad element; elements read before it are dropped.
// Callers have to name T, since it cannot be deduced from a plain function or lambda passed as
// std::function.
template <class T>
Result<std::vector<T>> list_value(const Json& value,
                                  const std::function<Result<T>(const Json&)>& read) {
  if (!value.is_array()) return std::unexpected(std::string("expected an array"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto item = read(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// One field of a record: its key and how its value is stored into the record.
template <class R>
struct Field {
  // Only a view: the tables are static, so a key must live as long as they do, as string literals
  // do.
  std::string_view key;
  std::function<Result<void>(const Json&, R&)> read;
};

// Binds a key, a member pointer and a value reader into one table entry. Each level adds its key
// to the error, so a bad confidence inside the names reads "expected a number at `confidence` at
// `names`".
template <class R, class T>
Field<R> field(std::string_view key, T R::*member, std::function<Result<T>(const Json&)> read) {
  return {key, [key, member, read](const Json& value, R& record) -> Result<void> {
            auto item = read(value);
            if (!item) return std::unexpected(item.error() + " at `" + std::string(key) + "`");
            record.*member = std::move(*item);
            return {};
          }};
}

template <class R>
Result<R> read_record(const Json& value, const std::vector<Field<R>>& fields) {
  // Fields the input does not mention keep the values they have here.
  R record;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      for (const auto& f : fields) {
        if (f.key != key) continue;
        if (auto read = f.read(member, record); !read) return std::unexpected(read.error());
      }
    }
    return record;
  }
  if (!value.is_array()) return std::unexpected(std::string("expected an object or an array"));
  // Checked before the loop, because fields[i] would otherwise run past the end of the table.
  if (value.size() > fields.size()) return std::unexpected(std::string("too many values"));
  // Position decides the field: for a Summary, ["A", "B"] sets title and summary and leaves the
  // rest untouched.
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (auto read = fields[i].read(value[i], record); !read) return std::unexpected(read.error());
  }
  return record;
}

Result<std::vector<std::string>> texts_value(const Json& value) {
  return list_value<std::string>(value, text_value);
}

Result<NameHint> read_name_hint(const Json& value) {
  // Built once, on the first call. The order also defines the array form, here ["A", "B", 0.5].
  static const std::vector<Field<NameHint>> fields = {
      field<NameHint, std::string>("speaker", &NameHint::speaker, text_value),
      field<NameHint, std::string>("name", &NameHint::name, text_value),
      field<NameHint, double>("confidence", &NameHint::confidence, number_value),
  };
  return read_record(value, fields);
}

Result<Section> read_section(const Json& value) {
  static const std::vector<Field<Section>> fields = {
      field<Section, std::string>("title", &Section::title, text_value),
      field<Section, std::vector<std::string>>("items", &Section::items, texts_value),
  };
  return read_record(value, fields);
}

}  // namespace

std::expected<Summary, std::string> read_summary(const Json& value) {
  using Texts = std::vector<std::string>;
  // A new entry belongs at the end: inserted earlier, it would shift every later value of the
  // array form into the wrong field.
  static const std::vector<Field<Summary>> fields = {
      field<Summary, std::string>("title", &Summary::title, text_value),
      field<Summary, std::string>("summary", &Summary::summary, text_value),
      field<Summary, Texts>("decisions", &Summary::decisions, texts_value),
      field<Summary, Texts>("todos", &Summary::todos, texts_value),
      field<Summary, Texts>("questions", &Summary::questions, texts_value),
      field<Summary, std::vector<NameHint>>(
          "names", &Summary::names,
          [](const Json& v) { return list_value<NameHint>(v, read_name_hint); }),
      field<Summary, std::string>("template", &Summary::template_name, text_value),
      field<Summary, std::vector<Section>>(
          "sections", &Summary::sections,
          [](const Json& v) { return list_value<Section>(v, read_section); }),
  };
  return read_record(value, fields);
}

std::expected<Summary, std::string> read_summary_body(std::string_view body) {
  auto value = base::parse_json_strict(body);
  if (!value) return std::unexpected(value.error());
  return read_summary(*value);
}

Json summary_to_json(const Summary& summary) {
  Json out = Json::object();
  out["title"] = summary.title;
  out["summary"] = summary.summary;
  out["decisions"] = Json(summary.decisions);
  out["todos"] = Json(summary.todos);
  out["questions"] = Json(summary.questions);
  Json names = Json::array();
  for (const auto& hint : summary.names) {
    Json h = Json::object();
    h["speaker"] = hint.speaker;
    h["name"] = hint.name;
    // NaN would otherwise be dumped as null, which number_value refuses on the next read.
    h["confidence"] = std::isfinite(hint.confidence) ? hint.confidence : 0.0;
    names.push_back(std::move(h));
  }
  out["names"] = std::move(names);
  // Leaving out an empty template or section list loses nothing, as a missing key leaves the field
  // empty when read.
  if (!summary.template_name.empty()) out["template"] = summary.template_name;
  if (!summary.sections.empty()) {
    Json sections = Json::array();
    for (const auto& section : summary.sections) {
      Json s = Json::object();
      s["title"] = section.title;
      s["items"] = Json(section.items);
      sections.push_back(std::move(s));
    }
    out["sections"] = std::move(sections);
  }
  return out;
}

}  // namespace wendrova::audio
