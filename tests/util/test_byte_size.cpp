/*
 * Checks byte_size::parse with two tables: texts it must turn into an exact number of bytes, and
 * texts it must refuse with a reason. The two outcomes exclude each other: an accepted text leaves
 * the error empty, a refused one leaves the bytes without a value. Each loop puts the text into
 * its failure messages, so a new case needs only a new row.
 */
#include "util/byte_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using ::testing::HasSubstr;

namespace {

// 64-bit on purpose: 2 * KI * KI * KI * KI is 2^41, too large for a 32-bit int.
constexpr std::int64_t KI = 1024;
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

TEST(ByteSize, ReadsNumbersWithTheUnitsPeopleType) {
  struct Case {
    const char* text;
    std::int64_t bytes;
  };
  // A bare letter counts in 1024s like its KiB form, while KB, MB, GB and TB count in 1000s: 100K
  // is 102400, 100KB is 100000. With such a unit a broken byte rounds up: 1.0000000001G is about
  // 0.107 bytes over 2^30, so one more byte.
  const Case cases[] = {
      {"0", 0},
      {"100", 100},
      {"+12", 12},
      {"010", 10},  // decimal, not octal
      {"5.0", 5},
      {"7B", 7},
      {"100K", 100 * KI},
      {"100k", 100 * KI},
      {"100KiB", 100 * KI},
      {"100kib", 100 * KI},
      {"100KB", 100'000},
      {"100kb", 100'000},
      {"10M", 10 * KI * KI},
      {"10MiB", 10 * KI * KI},
      {"10MB", 10'000'000},
      {"1G", KI * KI * KI},
      {"1GiB", KI * KI * KI},
      {"1GB", 1'000'000'000},
      {"2T", 2 * KI * KI * KI * KI},
      {"2TB", 2'000'000'000'000},
      {"1.5MiB", 1'572'864},
      {"1.5M", 1'572'864},
      {"1.5MB", 1'500'000},
      {".5K", 512},
      {"0.001K", 2},   // 1.024 bytes: a file smaller than that is smaller than 2
      {"0.001KB", 1},  // exactly one byte
      {"1.0000000001G", KI * KI * KI + 1},
      {"9223372036854775807", MAX},
      {"8388607.999999999999T", MAX},  // just below 2^63, rounded up onto its last byte
  };
  for (const Case& c : cases) {
    const byte_size::Parsed p = byte_size::parse(c.text);
    // Ends the test before the next line would dereference an empty optional.
    ASSERT_TRUE(p.bytes.has_value()) << c.text << ": " << p.error;
    EXPECT_EQ(*p.bytes, c.bytes) << c.text;
    EXPECT_EQ(p.error, "") << c.text;
  }
}

TEST(ByteSize, RefusesNegativeMalformedAndTooLargeSizesSayingWhy) {
  struct Case {
    const char* text;
    const char* why;
  };
  // The sign is refused even on zero, and the limit is exact: 8388608T is 2^23 * 2^40 = 2^63, one
  // more than MAX.
  const Case cases[] = {
      {"-5", "negative"},
      {"-1K", "negative"},
      {"-0", "negative"},
      {"", "is not a size"},
      {"x", "is not a size"},
      {"K", "is not a size"},
      {"+", "is not a size"},
      {"--5", "is not a size"},
      {"+-5", "negative"},
      {"0x10", "is not a size"},
      {" 5", "is not a size"},
      {"5 ", "is not a size"},
      {"5 K", "is not a size"},
      {"1e3", "is not a size"},
      {"1.", "is not a size"},
      {"1.5.2K", "is not a size"},
      {"1,5K", "is not a size"},
      {"10Mi", "is not a size"},
      {"10KK", "is not a size"},
      {"10Ki B", "is not a size"},
      {"1.5", "not a whole number of bytes"},
      {"1.5B", "not a whole number of bytes"},
      {"1.0000000000000000001K", "is not a size"},  // more digits than any unit uses
      {"9223372036854775808", "out of range"},
      {"99999999999999999999999", "out of range"},
      {"8388608T", "out of range"},
      {"9223372036854775807K", "out of range"},
  };
  for (const Case& c : cases) {
    const byte_size::Parsed p = byte_size::parse(c.text);
    EXPECT_FALSE(p.bytes.has_value()) << "'" << c.text << "' read as " << p.bytes.value_or(0);
    EXPECT_THAT(p.error, HasSubstr(c.why)) << "'" << c.text << "'";
  }
}

}  // namespace
