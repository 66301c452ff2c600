// Text helpers shared by every module.
//
// File names are bytes. A relative path (`rel_path`) is kept as the raw
// bytes of its components joined by '/'. Wherever such a path must become
// Unicode text (the JSON files, comparisons by code point, lower-casing),
// a byte that is not part of valid UTF-8 stands for the code point
// U+DC00 + byte (U+DC80..U+DCFF, the "surrogate escape" form). That form
// is lossless: the same file always gives the same text, the text turns
// back into the same bytes, and the mover still reaches the real file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Code points of `s`; invalid UTF-8 bytes become U+DC80..U+DCFF.
std::u32string decode(std::string_view s);
// The inverse of decode: U+DC80..U+DCFF become the raw bytes again.
std::string encode(std::u32string_view cps);

bool is_valid_utf8(std::string_view s);

// Full Unicode lower-casing (root locale); invalid bytes stay as they are.
std::string lower(std::string_view s);

// An ASCII byte lower-cased, as `lower` does it; any other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII `text` lower-cased equals `lowered`, compared as it goes.
constexpr bool lowers_to(std::string_view text, std::string_view lowered) {
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lowered[i]) return false;
  return true;
}

// The text with every control character (C0, DEL, C1) written as a
// visible escape (\n, \t, \r, \x1b, \u0085 ...) and every invalid UTF-8
// byte as \xNN. Never for file operations.
std::string escape_controls(std::string_view s);

// What the console shows for a value: escape_controls, and also a
// backslash as \\ (so a name holding a newline and one holding a
// backslash and an "n" never look alike) and the characters that reorder
// or break a line without being controls (bidirectional embeddings,
// overrides and isolates U+202A-U+202E, U+2066-U+2069; U+2028, U+2029)
// as \u202e and so on.
std::string escape_for_display(std::string_view s);

// A name's stem and suffix: the suffix starts at the last '.', unless that
// dot is the first or the last character, in which case it is empty.
struct NameParts {
  std::string_view stem;
  std::string_view suffix;
};
NameParts split_name(std::string_view name);

// The last '/'-separated component of a relative path.
std::string_view last_component(std::string_view rel_path);

// True when c is white space in the Unicode sense.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends.
std::string trim(std::string_view s);

}  // namespace text
