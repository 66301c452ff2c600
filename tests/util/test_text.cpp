#include "util/text.h"

#include "os/platform.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

TEST(TextTest, SplitNameFollowsTheSuffixRule) {
  struct Row {
    std::string_view name, stem, suffix;
  } rows[] = {
      {"report.pdf", "report", ".pdf"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".profile", ".profile", ""},
      {"notes.", "notes.", ""},
      {"README", "README", ""},
      {"..a", ".", ".a"},
      {"", "", ""},
      {"a.b.", "a.b.", ""},
  };
  for (const Row& r : rows) {
    text::NameParts p = text::split_name(r.name);
    EXPECT_EQ(p.stem, r.stem) << r.name;
    EXPECT_EQ(p.suffix, r.suffix) << r.name;
  }
}

TEST(TextTest, LowerIsFullUnicodeAndKeepsInvalidBytes) {
  EXPECT_EQ(text::lower("IMG_1.JPG"), "img_1.jpg");
  EXPECT_EQ(text::lower("ÄÖÜ ΣΑΣ"), "äöü σας");  // final sigma needs context
  EXPECT_EQ(text::lower("İ"), "i\xcc\x87");      // full mapping: i + combining dot
  EXPECT_EQ(text::lower("A\xff"
                        "B"),
            "a\xff"
            "b");  // invalid byte kept in place
}

// Every code point of the first three planes, in runs of 48 with upper-
// and lower-case Latin and Greek letters around them (the context some
// mappings look at), lower-cased as ICU does it for UTF-16 text in the root
// locale: the UTF-8 mapper must give the same bytes.
TEST(TextTest, LowerAgreesWithTheUnicodeStringMappingOnEveryCodePoint) {
  int differing = 0;
  for (UChar32 first = 0x80; first < 0x30000; first += 48) {
    icu::UnicodeString sample(u"A\u03a3 ");
    for (UChar32 c = first; c < first + 48; ++c)
      if (c < 0xD800 || c > 0xDFFF) sample.append(c).append(c % 3 == 0 ? u'\u03a3' : u'x');
    sample.append(u"\u03a3.Z");
    std::string utf8;
    sample.toUTF8String(utf8);
    icu::UnicodeString lowered(sample);
    lowered.toLower(icu::Locale::getRoot());
    std::string expected;
    lowered.toUTF8String(expected);
    if (text::lower(utf8) != expected && ++differing <= 5) ADD_FAILURE() << "run from U+" << std::hex << first;
  }
  EXPECT_EQ(differing, 0);
}

TEST(TextTest, DecodeEncodeRoundTripsInvalidBytes) {
  std::string raw = "caf\xc3\xa9-\xff\xfe-\xed\xa0\x80";  // é, two stray bytes, an encoded surrogate
  std::u32string cps = text::decode(raw);
  EXPECT_EQ(cps[3], U'é');
  EXPECT_EQ(cps[5], char32_t{0xDCFF});
  EXPECT_EQ(text::encode(cps), raw);
  EXPECT_TRUE(text::is_valid_utf8("café"));
  EXPECT_FALSE(text::is_valid_utf8(raw));
}

TEST(TextTest, EscapeControlsMakesEveryControlVisible) {
  struct Row {
    std::string_view in, out;
  } rows[] = {
      {"plain [x].txt", "plain [x].txt"},
      {"a\nb", "a\\nb"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"nel\xc2\x85", "nel\\u0085"},
      {"bad\xff", "bad\\xff"},
      {"ünï", "ünï"},
  };
  for (const Row& r : rows) EXPECT_EQ(text::escape_controls(r.in), r.out);
}

TEST(TextTest, DisplayEscapesTellLookAlikeNamesApart) {
  if (platform::BACKSLASH_PATHS)
    GTEST_SKIP() << "a backslash separates folders there and is never part of a name: shown as it is";
  struct Row {
    std::string_view in, shown;
  } rows[] = {
      {"a\nb", "a\\nb"},
      {"a\\nb", "a\\\\nb"},  // a backslash and an n, not a line end
      {"a\\x1b", "a\\\\x1b"},
      {"\x1b", "\\x1b"},
      {"evil\u202etxt.exe", "evil\\u202etxt.exe"},  // right-to-left override
      {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"\u2029", "\\u2029"},
      {"\u200f\u2065\u206a", "\u200f\u2065\u206a"},  // neighbours of the escaped ranges stay
      {"nel\xc2\x85 bad\xff", "nel\\u0085 bad\\xff"},
      {"plain [x].txt", "plain [x].txt"},
  };
  for (const Row& r : rows) EXPECT_EQ(text::escape_for_display(r.in), r.shown) << text::escape_controls(r.in);
  // Names that look alike in the move log's escaping never do on the console.
  EXPECT_EQ(text::escape_controls("a\nb"), text::escape_controls("a\\nb"));
  EXPECT_NE(text::escape_for_display("a\nb"), text::escape_for_display("a\\nb"));
  // The log's escaping keeps backslashes and bidirectional controls as they are.
  EXPECT_EQ(text::escape_controls("a\\b\u202e"), "a\\b\u202e");
}

TEST(TextTest, TrimRemovesUnicodeSpaceOnly) {
  EXPECT_EQ(text::trim("  a b \t"), "a b");
  EXPECT_EQ(text::trim("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic space
  EXPECT_EQ(text::trim("_x-"), "_x-");
  EXPECT_EQ(text::trim(" \n "), "");
}
