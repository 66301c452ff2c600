#include "util/json_io.h"

#include "os/platform.h"
#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace json_io {

namespace {

const char HEX[] = "0123456789abcdef";

// Far deeper than any file of ours; the writer and the helpers below
// recurse, so a document nested deeper is refused as if it were invalid.
constexpr int MAX_NESTING = 256;

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out += HEX[(v >> 12) & 0xF];
  out += HEX[(v >> 8) & 0xF];
  out += HEX[(v >> 4) & 0xF];
  out += HEX[v & 0xF];
}

void dump_value(std::string& out, const Json& j, int indent, int depth);

void newline_indent(std::string& out, int indent, int depth) {
  out += platform::LINE_END;
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <class Items, class Each>
void dump_container(std::string& out, char open, char close, bool empty, const Items& items, int indent, int depth,
                    Each each) {
  out += open;
  if (empty) {
    out += close;
    return;
  }
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += indent ? "," : ", ";
    first = false;
    if (indent) newline_indent(out, indent, depth + 1);
    each(item);
  }
  if (indent) newline_indent(out, indent, depth);
  out += close;
}

void dump_value(std::string& out, const Json& j, int indent, int depth) {
  switch (j.type()) {
    case Json::value_t::object:
      dump_container(out, '{', '}', j.empty(), j.items(), indent, depth, [&](const auto& item) {
        append_string(out, item.key());
        out += ": ";
        dump_value(out, item.value(), indent, depth + 1);
      });
      break;
    case Json::value_t::array:
      dump_container(out, '[', ']', j.empty(), j, indent, depth,
                     [&](const Json& v) { dump_value(out, v, indent, depth + 1); });
      break;
    case Json::value_t::string:
      append_string(out, j.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_double(out, j.get<double>());
      break;
    default:
      out += "null";
      break;
  }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

unsigned hex_value(std::string_view four) {
  return static_cast<unsigned>(std::strtoul(std::string(four).c_str(), nullptr, 16));
}

// Applies f to every string (member names included) of j.
template <class F>
void for_each_string(Json& j, F f) {
  if (j.is_string()) {
    f(j.get_ref<std::string&>());
  } else if (j.is_array()) {
    for (Json& v : j) for_each_string(v, f);
  } else if (j.is_object()) {
    Json rebuilt = Json::object();
    for (auto& item : j.items()) {
      std::string key = item.key();
      f(key);
      for_each_string(item.value(), f);
      rebuilt[key] = std::move(item.value());
    }
    j = std::move(rebuilt);
  }
}

bool has_nul(const Json& j) {
  if (j.is_string()) return j.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (j.is_array()) {
    for (const Json& v : j)
      if (has_nul(v)) return true;
  } else if (j.is_object()) {
    for (const auto& item : j.items())
      if (item.key().find('\0') != std::string::npos || has_nul(item.value())) return true;
  }
  return false;
}

// How deep arrays and objects nest, outside strings; the text need not be
// valid JSON.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

bool needs_escaping(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b >= 0x7F || c == '"' || c == '\\';
}

bool is_plain(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  // Most names are plain ASCII: copy them as they are.
  if (std::none_of(s.begin(), s.end(), needs_escaping)) {
    out += s;
    out += '"';
    return;
  }
  for (char32_t c : text::decode(s)) {
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else if (c > 0xFFFF) {
      char32_t v = c - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, c);
    }
  }
  out += '"';
}

void append_double(std::string& out, double d) {
  // JSON has no text for these; null keeps the file readable.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, laid out the way Python's repr lays them
  // out: fixed notation for decimal exponents -4 .. 15, else scientific.
  // No allocation: the cache writes a million of these.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  char digit_buf[32];
  size_t n = 0;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digit_buf[n++] = c;
  while (n > 1 && digit_buf[n - 1] == '0') --n;
  std::string_view digits(digit_buf, n);
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  if (negative) out += '-';
  const int decpt = exp10 + 1;  // digits before the decimal point
  const int count = static_cast<int>(n);
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int a = std::abs(exp10);
    if (a < 10) out += '0';
    char exp_buf[8];
    out.append(exp_buf, std::to_chars(exp_buf, exp_buf + sizeof exp_buf, a).ptr);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= count) {
    out += digits;
    out.append(static_cast<size_t>(decpt - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(decpt));
    out += '.';
    out += digits.substr(static_cast<size_t>(decpt));
  }
}

std::string dump_compact(const Json& j) {
  std::string out;
  dump_value(out, j, 0, 0);
  return out;
}

std::string dump_indented(const Json& j) {
  std::string out;
  dump_value(out, j, 2, 0);
  return out;
}

// nlohmann refuses a lone low surrogate. Such an escape (\udc80..\udcff
// not preceded by a high-surrogate escape) is rewritten as \u0000 followed
// by \u00XX; restore_raw_bytes turns that pair into the byte XX. A real
// path never holds NUL, so the pair cannot stand for anything else there.
std::string protect_lone_surrogates(std::string_view t) {
  if (t.find("\\u") == std::string_view::npos) return std::string(t);
  std::string out;
  out.reserve(t.size());
  bool after_high = false;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '\\' && i + 1 < t.size()) {
      if (t[i + 1] == 'u' && i + 6 <= t.size() && is_hex(t[i + 2]) && is_hex(t[i + 3]) && is_hex(t[i + 4]) &&
          is_hex(t[i + 5])) {
        unsigned v = hex_value(t.substr(i + 2, 4));
        bool low = v >= 0xDC00 && v <= 0xDFFF;
        if (low && !after_high && v >= 0xDC80 && v <= 0xDCFF) {
          out += "\\u0000";
          append_u_escape(out, v - 0xDC00);
        } else {
          out.append(t.substr(i, 6));
        }
        after_high = v >= 0xD800 && v <= 0xDBFF;
        i += 6;
        continue;
      }
      out.append(t.substr(i, 2));
      i += 2;
      after_high = false;
      continue;
    }
    // Copy the run up to the next backslash in one go.
    size_t next = t.find('\\', i + 1);
    if (next == std::string_view::npos) next = t.size();
    out.append(t.substr(i, next - i));
    after_high = false;
    i = next;
  }
  return out;
}

void restore_raw_bytes(std::string& s) {
  size_t nul = s.find('\0');
  if (nul == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto b1 = static_cast<unsigned char>(i + 1 < s.size() ? s[i + 1] : 0);
    auto b2 = static_cast<unsigned char>(i + 2 < s.size() ? s[i + 2] : 0);
    if (s[i] == '\0' && (b1 == 0xC2 || b1 == 0xC3) && (b2 & 0xC0) == 0x80) {
      out += static_cast<char>(((b1 & 0x1F) << 6) | (b2 & 0x3F));
      i += 2;
    } else {
      out += s[i];
    }
  }
  s = std::move(out);
}

std::optional<Json> parse_lenient(std::string_view text) {
  if (nests_deeper_than(text, MAX_NESTING)) return std::nullopt;
  std::string prepared = protect_lone_surrogates(text);
  Json j = Json::parse(prepared, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  if (prepared.size() != text.size() && has_nul(j)) for_each_string(j, restore_raw_bytes);
  return j;
}

// ---- The canonical reader --------------------------------------------------

bool CanonicalReader::read_hex4(unsigned& v) {
  if (in_.size() < 4) return false;
  auto res = std::from_chars(in_.data(), in_.data() + 4, v, 16);
  if (res.ec != std::errc{} || res.ptr != in_.data() + 4) return false;
  in_.remove_prefix(4);
  return true;
}

// One \u escape (after the "\u"), appended to `out` in our byte form.
bool CanonicalReader::read_u_escape(std::string& out) {
  unsigned v = 0;
  if (!read_hex4(v)) return false;
  char32_t cp = v;
  if (v >= 0xD800 && v <= 0xDBFF) {
    unsigned low = 0;
    if (!take("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
  } else if (v >= 0xDC00 && v <= 0xDFFF && !(v >= 0xDC80 && v <= 0xDCFF)) {
    return false;  // a lone surrogate that stands for no byte
  }
  out += text::encode(std::u32string_view(&cp, 1));  // \udc80..\udcff become raw bytes
  return true;
}

// A string's value: a view of the text itself when it holds no escape,
// else decoded into `buf`.
bool CanonicalReader::read_string(std::string_view& value, std::string& buf) {
  if (!take("\"")) return false;
  std::size_t plain = 0;
  while (plain < in_.size() && is_plain(in_[plain])) ++plain;
  if (plain < in_.size() && in_[plain] == '"') {
    value = in_.substr(0, plain);
    in_.remove_prefix(plain + 1);
    return true;
  }
  buf.clear();
  if (!read_escaped_string(buf)) return false;
  value = buf;
  return true;
}

// The rest of a string that holds escapes, after its opening quote.
bool CanonicalReader::read_escaped_string(std::string& out) {
  const std::string_view body = in_;
  bool has_u_escape = false;
  for (;;) {
    std::size_t run = 0;
    while (run < in_.size() && is_plain(in_[run])) ++run;
    out.append(in_.substr(0, run));
    in_.remove_prefix(run);
    if (in_.empty()) return false;
    if (in_[0] == '"') break;
    if (in_[0] != '\\' || in_.size() < 2) return false;  // a raw control or non-ASCII byte: not ours
    const char e = in_[1];
    in_.remove_prefix(2);
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (!read_u_escape(out)) return false;
        has_u_escape = true;
        break;
      default:
        return false;
    }
  }
  const std::string_view source = body.substr(0, body.size() - in_.size());
  in_.remove_prefix(1);            // the closing quote
  if (!has_u_escape) return true;  // plain text and short escapes are canonical by construction
  // When to write \u, and in which case, is subtle: compare with our writer.
  scratch_.clear();
  append_string(scratch_, out);
  return std::string_view(scratch_).substr(1, scratch_.size() - 2) == source;
}

// The text of a number: the longest run of characters a number can hold.
std::string_view CanonicalReader::number_text() const {
  std::size_t n = 0;
  while (n < in_.size() && is_number_char(in_[n])) ++n;
  return in_.substr(0, n);
}

bool CanonicalReader::read_int(std::int64_t& out) {
  std::string_view t = number_text();
  auto res = std::from_chars(t.data(), t.data() + t.size(), out);
  if (res.ec != std::errc{} || res.ptr != t.data() + t.size()) return false;
  char buf[24];
  if (std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, out).ptr - buf)) != t)
    return false;
  in_.remove_prefix(t.size());
  return true;
}

bool CanonicalReader::read_double(double& out) {
  std::string_view t = number_text();
  auto res = std::from_chars(t.data(), t.data() + t.size(), out);
  if (res.ec != std::errc{} || res.ptr != t.data() + t.size() || !std::isfinite(out)) return false;
  scratch_.clear();
  append_double(scratch_, out);
  if (scratch_ != t) return false;
  in_.remove_prefix(t.size());
  return true;
}

}  // namespace json_io
