// The JSON byte formats this program writes, and the lenient reader.
//
// Both files (hash cache and review state) are ASCII-only UTF-8: '"' and
// '\' escaped with a backslash, \b \f \n \r \t, every other character
// outside space..tilde as \u with four lower-case hex digits (surrogate
// pairs beyond U+FFFF). Strings are our in-memory byte form (see text.h):
// an invalid UTF-8 byte is written as the lone surrogate \udc80..\udcff and
// read back into the same byte.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json_io {

using Json = nlohmann::ordered_json;

// Appends s as a quoted JSON string.
void append_string(std::string& out, std::string_view s);

// Appends the shortest decimal text that reads back as the same double,
// always with a fraction or an exponent ("1.0", "1700000000.25", "1e+16").
// NaN and infinities, which JSON cannot hold, are written as null.
void append_double(std::string& out, double d);

// One line, ", " and ": " separators, "{}" and "[]" when empty.
std::string dump_compact(const Json& j);

// Two-space indentation, one member or element per line, no line end
// after the last closing brace. Empty containers are "{}" and "[]".
std::string dump_indented(const Json& j);

// Parses any JSON text; no value when it is not valid UTF-8 JSON, or when
// it nests arrays and objects more than 256 deep.
// Lone \udc80..\udcff escapes come back as the raw bytes they stand for.
std::optional<Json> parse_lenient(std::string_view text);

// For callers that parse with their own nlohmann SAX handler: rewrite the
// lone-surrogate escapes before parsing, then pass every string the
// handler receives through restore_raw_bytes.
std::string protect_lone_surrogates(std::string_view text);
void restore_raw_bytes(std::string& s);

// Reads text exactly as the writer above writes it, several times faster
// than a general parser. It accepts only canonical text (each token as our
// writer would write it), so whatever it accepts encodes back to the very
// same bytes. Every read fails (false) at the first byte our writer would
// not have written; the reader is then of no further use.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : in_(text) {}

  // The exact bytes `s` (punctuation and member names).
  bool take(std::string_view s) {
    if (!in_.starts_with(s)) return false;
    in_.remove_prefix(s.size());
    return true;
  }
  bool at_end() const { return in_.empty(); }

  // A string: a view of the text itself when it holds no escape, else
  // decoded (into our byte form, see text.h) into `buf`.
  bool read_string(std::string_view& value, std::string& buf);
  bool read_int(std::int64_t& out);
  // As append_double writes it: finite, shortest form.
  bool read_double(double& out);

 private:
  bool read_hex4(unsigned& v);
  bool read_u_escape(std::string& out);
  bool read_escaped_string(std::string& out);
  std::string_view number_text() const;

  std::string_view in_;
  std::string scratch_;
};

}  // namespace json_io
