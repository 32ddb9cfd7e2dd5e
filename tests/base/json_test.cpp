/*
 * Pins down the strict JSON reader, the typed field accessors and the two writers. Text goes
 * through parse_json_strict, which yields a value or an error, and the accessors then take single
 * fields out of that value without loose conversions. The writer tests build values directly and
 * compare whole output strings, so a change in spacing, key order or number format shows up.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace wendrova::base {
namespace {

TEST(StrictJson, RefusesWhatALenientReaderWouldTake) {
  const char* refused[] = {
      R"({"a": 1, "a": 2})",          // a key twice
      R"({"o": {"k": 1, "k": 1}})",   // twice in a nested object
      R"({"a": 1} x)",                // trailing content
      R"({"a": 1}{})",                // a second value
      R"({"a": 1,})",                 // trailing comma
      R"(// c
{})",                                 // comments
      "{\"a\": \"\xff\"}",            // invalid UTF-8
      "",                             // nothing
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_json_strict(text).has_value()) << text;
  }
}

// A repeated key is refused only within one object; nested objects and the elements of an array
// each have their own set of keys.
TEST(StrictJson, KeysMayRepeatAcrossObjectsAndAcceptsWhiteSpace) {
  auto v = parse_json_strict(" \n{\"a\": {\"a\": 1}, \"b\": [{\"a\": 2}, {\"a\": 3}]}\r\n\t");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)["b"][1]["a"], 3);
}

TEST(StrictJson, DepthLimit) {
  auto nested = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Each bracket is one level, so kMaxJsonDepth itself is still accepted and one more is refused.
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(parse_json_strict(nested(kMaxJsonDepth + 1)).has_value());
}

TEST(StrictJson, ExactTypes) {
  auto v = *parse_json_strict(
      R"({"i": 5, "neg": -1, "f": 1.0, "e": 1e2, "big": 300, "s": "x", "b": true, "n": null,
          "u64": 18446744073709551615, "arr": [1, 2]})");
  EXPECT_EQ(*json_field<std::uint8_t>(v, "i"), 5);
  // 300 is above 255, the largest std::uint8_t, and is refused rather than cut down to 44.
  EXPECT_FALSE(json_field<std::uint8_t>(v, "big").has_value());
  EXPECT_FALSE(json_field<std::uint32_t>(v, "neg").has_value());
  EXPECT_EQ(*json_field<std::int32_t>(v, "neg"), -1);
  // A number written with a point or an exponent is no integer here, even when its value is whole;
  // the other way round, the integer 5 may be read as a double.
  EXPECT_FALSE(json_field<std::uint64_t>(v, "f").has_value());
  EXPECT_FALSE(json_field<std::uint64_t>(v, "e").has_value());
  EXPECT_EQ(*json_field<double>(v, "i"), 5.0);
  EXPECT_EQ(*json_field<std::uint64_t>(v, "u64"), 18446744073709551615ull);
  EXPECT_FALSE(json_field<std::int64_t>(v, "u64").has_value());
  EXPECT_FALSE(json_field<bool>(v, "i").has_value());
  EXPECT_FALSE(json_field<std::string>(v, "n").has_value());
  EXPECT_FALSE(json_field<std::string>(v, "missing").has_value());
  // There are two layers: the outer one tells whether reading worked, the inner one whether there
  // is a value. Null and a missing key both give success with nothing inside, while a wrong type
  // fails in the outer layer.
  EXPECT_FALSE(json_optional<std::string>(v, "n")->has_value());
  EXPECT_FALSE(json_optional<std::string>(v, "missing")->has_value());
  EXPECT_FALSE(json_optional<std::string>(v, "i").has_value());
  EXPECT_EQ(*json_or<std::string>(v, "missing", "d"), "d");
  // The default stands in for a missing key only; a null that is present remains an error.
  EXPECT_FALSE(json_or<std::string>(v, "n", "d").has_value());
  EXPECT_EQ((*json_field<std::vector<int>>(v, "arr")).size(), 2u);
  EXPECT_FALSE(json_field<std::vector<std::string>>(v, "arr").has_value());
}

TEST(JsonWriter, PrettyFormBytes) {
  Json v = Json::object();
  // Keys come out in the order they were set, so "z" has to precede "a" in both forms.
  v["z"] = 1;
  v["a"] = Json::array();
  v["o"] = Json::object();
  v["f"] = 1.0;
  v["h"] = 0.5;
  v["s"] = "ä\"\n";
  v["l"] = Json::array({1, "x"});
  EXPECT_EQ(to_pretty_json(v),
            "{\n  \"z\": 1,\n  \"a\": [],\n  \"o\": {},\n  \"f\": 1.0,\n  \"h\": 0.5,\n"
            "  \"s\": \"ä\\\"\\n\",\n  \"l\": [\n    1,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(to_compact_json(v),
            "{\"z\":1,\"a\":[],\"o\":{},\"f\":1.0,\"h\":0.5,\"s\":\"ä\\\"\\n\",\"l\":[1,\"x\"]}");
}

TEST(JsonWriter, ShortestRoundTripFloats) {
  EXPECT_EQ(to_compact_json(Json(0.1)), "0.1");
  EXPECT_EQ(to_compact_json(Json(35.0)), "35.0");
  // The float is widened to double first, and the shortest digits that read back as that double
  // are longer than 0.15.
  EXPECT_EQ(to_compact_json(Json(0.15f)), "0.15000000596046448");
  EXPECT_EQ(to_compact_json(Json(-2.5)), "-2.5");
}

}  // namespace
}  // namespace wendrova::base
