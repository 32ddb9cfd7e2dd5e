// base: small helpers with no subsystem (JSON, time, UTF-8, text forms of bytes). Uses nothing.
// Strict JSON reading and the exact JSON forms the stores are written in.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace wendrova::base {

// Objects keep the order their keys were inserted in, so written files have a fixed key order.
using Json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 128;

// Parses a whole text. Fails on a key that stands twice in one object, on anything but white
// space after the value, on nesting deeper than kMaxJsonDepth and on invalid UTF-8.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Two-space indent, ": " after keys, [] and {} when empty, no final line break.
std::string to_pretty_json(const Json& value);
// No white space at all.
std::string to_compact_json(const Json& value);

// --- typed reading of fields -------------------------------------------------------------

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Converts one value to T with exact types: a bool is only true/false, a string only a
// string, an integer only a whole number without fraction or exponent that fits T, a float
// any number. std::optional<T> also takes null; std::vector<T> an array of T; Json anything.
template <class T>
std::expected<T, std::string> json_as(const Json& v);

template <class T>
std::expected<T, std::string> json_as(const Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = json_as<typename T::value_type>(v);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(std::string("expected a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(std::string("expected a string"));
    return v.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(std::string("integer out of range"));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return std::unexpected(std::string("integer out of range"));
        if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
          return std::unexpected(std::string("integer out of range"));
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return std::unexpected(std::string("integer out of range"));
      }
      return static_cast<T>(i);
    }
    return std::unexpected(std::string("expected an integer"));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return std::unexpected(std::string("expected a number"));
    return static_cast<T>(v.get<double>());
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(std::string("expected an array"));
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto e = json_as<typename T::value_type>(item);
      if (!e) return std::unexpected(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "json_as: unsupported type");
  }
}

// A required field: missing is an error ("missing field `key`").
template <class T>
std::expected<T, std::string> json_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::unexpected(std::string("expected an object"));
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  auto v = json_as<T>(*it);
  if (!v) return std::unexpected(v.error() + " at `" + std::string(key) + "`");
  return v;
}

// An optional field: missing or null gives std::nullopt; any other value must be a T.
template <class T>
std::expected<std::optional<T>, std::string> json_optional(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::unexpected(std::string("expected an object"));
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  auto v = json_as<T>(*it);
  if (!v) return std::unexpected(v.error() + " at `" + std::string(key) + "`");
  return std::optional<T>{std::move(*v)};
}

// A field with a default: missing takes the default; present must be a T (null included only
// when T is an optional).
template <class T>
std::expected<T, std::string> json_or(const Json& obj, std::string_view key, T fallback) {
  if (!obj.is_object()) return std::unexpected(std::string("expected an object"));
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  auto v = json_as<T>(*it);
  if (!v) return std::unexpected(v.error() + " at `" + std::string(key) + "`");
  return v;
}

}  // namespace wendrova::base
