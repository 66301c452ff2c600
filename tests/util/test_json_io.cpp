/*
 * Pins down the exact text json_io writes and what its lenient parser takes or refuses. Written
 * strings are pure ASCII, yet lose nothing: a byte that is not valid UTF-8 is written as a lone
 * low surrogate, 0xDC00 plus the byte, and parsing turns it back into that byte. The expected
 * texts are compared whole, so a change in spacing, member order or number form fails here.
 */
#include "support/test_support.h"
#include "util/json_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using json_io::Json;
using testsupport::with_line_ends;

// Characters above U+FFFF take a surrogate pair: U+1F600 less 0x10000 is 0xF600, which splits into
// d83d and de00. The stray byte 0xff becomes udcff.
TEST(JsonIoTest, StringsAreAsciiWithLowerCaseEscapes) {
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"a/b c", R"("a/b c")"},           {"q\"b\\", R"("q\"b\\")"}, {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x7f", R"("\u0001\u007f")"}, {"é", R"("\u00e9")"},      {"€", R"("\u20ac")"},
      {"😀", R"("\ud83d\ude00")"},        {"x\xff", R"("x\udcff")"},
  };
  for (const Row& r : rows) {
    std::string out;
    json_io::append_string(out, r.in);
    EXPECT_EQ(out, r.out) << r.in;
  }
}

// Whole numbers keep ".0" so that they still read as doubles; JSON has no NaN or infinity, hence
// null.
TEST(JsonIoTest, DoublesAreShortestWithFractionOrExponent) {
  struct Row {
    double in;
    std::string_view out;
  } rows[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {1700000000.0, "1700000000.0"},
      {1700000000.25, "1700000000.25"},
      {1700000000.123456, "1700000000.123456"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345.0, "123456789012345.0"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Row& r : rows) {
    std::string out;
    json_io::append_double(out, r.in);
    EXPECT_EQ(out, r.out);
    // std::stod throws on "null", so only finite values are read back, and those must match
    // exactly.
    if (std::isfinite(r.in)) {
      EXPECT_EQ(std::stod(out), r.in);
    }
  }
}

TEST(JsonIoTest, CompactAndIndentedForms) {
  // The members are deliberately not in alphabetical order: both forms must keep the order of the
  // input.
  Json j = Json::parse(R"({"b": {"size": 3, "mtime": 1.5, "sha256": "ab"}, "a": [], "c": {}, "d": [1, "x"]})");
  EXPECT_EQ(json_io::dump_compact(j),
            R"({"b": {"size": 3, "mtime": 1.5, "sha256": "ab"}, "a": [], "c": {}, "d": [1, "x"]})");
  EXPECT_EQ(json_io::dump_indented(j),
            with_line_ends("{\n  \"b\": {\n    \"size\": 3,\n    \"mtime\": 1.5,\n    \"sha256\": \"ab\"\n  },\n"
                           "  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    \"x\"\n  ]\n}"));
  EXPECT_EQ(json_io::dump_compact(Json::object()), "{}");
}

TEST(JsonIoTest, LenientParseRejectsWhatIsNotJson) {
  for (std::string_view bad : {"", "{", "nul", "{\"a\": 1,}", "\xff", "[\"\xc3\"]"})
    EXPECT_FALSE(json_io::parse_lenient(bad).has_value()) << bad;
  EXPECT_TRUE(json_io::parse_lenient("[1, 2]").has_value());
  EXPECT_TRUE(json_io::parse_lenient(" \"x\" ").has_value());
}

TEST(JsonIoTest, LenientParseRefusesAbsurdNesting) {
  // nested(2) gives {"a": [[]]}.
  auto nested = [](int depth) { return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  EXPECT_TRUE(json_io::parse_lenient(nested(200)).has_value());
  // Must come back as no value instead of exhausting the stack.
  EXPECT_FALSE(json_io::parse_lenient(nested(100000)).has_value());
  // Brackets inside text do not count.
  EXPECT_TRUE(json_io::parse_lenient("[\"" + std::string(1000, '[') + "\\\"\"]").has_value());
}

TEST(JsonIoTest, InvalidBytesRoundTripThroughTheFile) {
  Json j = Json::object();
  // Bad bytes sit in both a key and a value; the valid pair c3 a9 beside them must become an
  // ordinary u00e9.
  j["dir/na\xffme.jpg"] = Json::array({"a\xfe|b", "ok\xc3\xa9"});
  std::string text = json_io::dump_compact(j);
  EXPECT_EQ(text, R"({"dir/na\udcffme.jpg": ["a\udcfe|b", "ok\u00e9"]})");
  std::optional<Json> back = json_io::parse_lenient(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, j);
  EXPECT_EQ(json_io::dump_compact(*back), text);
}

TEST(JsonIoTest, SurrogatePairsAreNotMistakenForEscapedBytes) {
  std::optional<Json> j = json_io::parse_lenient(R"(["\ud83d\ude00", "\u0000x"])");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)[0].get<std::string>(), "😀");
  // The explicit length keeps the NUL, where a plain literal would end.
  EXPECT_EQ((*j)[1].get<std::string>(), std::string("\0x", 2));
}
