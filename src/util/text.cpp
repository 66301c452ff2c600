#include "util/text.h"

#include "os/platform.h"

#include <unicode/locid.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <climits>
#include <memory>

namespace text {

namespace {

constexpr char32_t ESCAPED_BYTE_BASE = 0xDC00;

bool is_escaped_byte(char32_t c) { return c >= ESCAPED_BYTE_BASE + 0x80 && c <= ESCAPED_BYTE_BASE + 0xFF; }

// Calls on_valid(code point, bytes) for each well-formed UTF-8 sequence and
// on_invalid(byte) for each byte that is not part of one.
template <class Valid, class Invalid>
void walk_utf8(std::string_view s, Valid on_valid, Invalid on_invalid) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      on_invalid(p[start]);
      i = start + 1;
    } else {
      on_valid(static_cast<char32_t>(c), s.substr(start, i - start));
    }
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string lower_through_utf16(std::string_view run) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// ICU's case mapper for UTF-8 text in the root locale, one per thread (it
// is not to be shared); none when ICU could not make one.
UCaseMap* root_case_map() {
  thread_local const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* made = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
      ucasemap_close(made);
      made = nullptr;
    }
    return std::unique_ptr<UCaseMap, CaseMapCloser>(made);
  }();
  return map.get();
}

// Mapped on the UTF-8 bytes themselves: a file name's way through UTF-16
// and back took most of the time of lower-casing it.
std::string lower_valid(std::string_view run) {
  UCaseMap* map = root_case_map();
  if (!map || run.size() > static_cast<std::size_t>(INT32_MAX / 4)) return lower_through_utf16(run);
  const auto length = static_cast<int32_t>(run.size());
  std::string out(run.size() + run.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written =
        ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), run.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return lower_through_utf16(run);
}

}  // namespace

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  walk_utf8(
      s, [&](char32_t c, std::string_view) { out += c; },
      [&](uint8_t b) { out += static_cast<char32_t>(ESCAPED_BYTE_BASE + b); });
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (is_escaped_byte(c))
      out += static_cast<char>(c - ESCAPED_BYTE_BASE);
    else
      append_utf8(out, c);
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  bool valid = true;
  walk_utf8(
      s, [](char32_t, std::string_view) {}, [&](uint8_t) { valid = false; });
  return valid;
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
  }
  // Lower-case each well-formed run as a whole (full case mapping may look
  // at context) and keep invalid bytes in place.
  std::string out;
  size_t run_start = 0, run_end = 0;
  auto flush = [&] {
    if (run_end > run_start) out += lower_valid(s.substr(run_start, run_end - run_start));
  };
  size_t pos = 0;
  walk_utf8(
      s,
      [&](char32_t, std::string_view bytes) {
        pos += bytes.size();
        run_end = pos;
      },
      [&](uint8_t b) {
        flush();
        out += static_cast<char>(b);
        pos += 1;
        run_start = run_end = pos;
      });
  flush();
  return out;
}

namespace {

// Bidirectional embeddings, overrides and isolates, and the two Unicode
// line breaks: not controls, yet they reorder or split what a terminal shows.
bool reorders_or_breaks_lines(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

std::string escape(std::string_view s, bool for_display) {
  std::string out;
  out.reserve(s.size());
  walk_utf8(
      s,
      [&](char32_t c, std::string_view bytes) {
        switch (c) {
          case '\n':
            out += "\\n";
            return;
          case '\t':
            out += "\\t";
            return;
          case '\r':
            out += "\\r";
            return;
          case '\\':
            // Where it separates folders a backslash is never part of a
            // name, and is shown as it is.
            out += for_display && !platform::BACKSLASH_PATHS ? "\\\\" : "\\";
            return;
          default:
            break;
        }
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if ((c >= 0x80 && c <= 0x9F) || (for_display && reorders_or_breaks_lines(c)))
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += bytes;
      },
      [&](uint8_t b) { out += fmt::format("\\x{:02x}", b); });
  return out;
}

}  // namespace

std::string escape_controls(std::string_view s) { return escape(s, false); }

std::string escape_for_display(std::string_view s) { return escape(s, true); }

NameParts split_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string_view last_component(std::string_view rel_path) {
  size_t slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string trim(std::string_view s) {
  // Ends in ASCII, the usual case, are decided a byte at a time; only text
  // that would lose or keep a longer character at an end is decoded.
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  std::size_t first = 0, end = s.size();
  while (first < end && ascii(s[first]) && is_unicode_space(static_cast<char32_t>(s[first]))) ++first;
  while (end > first && ascii(s[end - 1]) && is_unicode_space(static_cast<char32_t>(s[end - 1]))) --end;
  if (first == end || (ascii(s[first]) && ascii(s[end - 1]))) return std::string(s.substr(first, end - first));
  std::u32string cps = decode(s);
  size_t b = 0, e = cps.size();
  while (b < e && is_unicode_space(cps[b])) ++b;
  while (e > b && is_unicode_space(cps[e - 1])) --e;
  if (b == 0 && e == cps.size()) return std::string(s);
  return encode(std::u32string_view(cps).substr(b, e - b));
}

}  // namespace text
