#include "quarantine/move_log.h"

#include "os/platform.h"
#include "util/text.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace move_log {

namespace {

constexpr std::string_view ARROW = "\t->\t";

// Backslashes that may each be an escape or a plain character, beyond
// which only the two extreme readings are tried.
constexpr std::size_t MAX_AMBIGUOUS_BACKSLASHES = 12;
// Of the older form's readings, this many at most (the likeliest: every
// escape read as one, then one backslash plain at a time), then the one
// with every backslash plain. Each may cost a look into the quarantine.
constexpr std::size_t MAX_OLDER_READINGS = 16;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> hex_number(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    const int h = hex_value(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

void append_code_point(std::string& out, char32_t c) { out += text::encode(std::u32string_view(&c, 1)); }

// The escape that starts at logged[pos] (a backslash) as written for a
// control character or an invalid byte: its length and the bytes it stands
// for. "\\" is not among them; only the current form writes it.
struct Escape {
  std::size_t length = 0;
  std::string bytes;
};

std::optional<Escape> control_escape_at(std::string_view logged, std::size_t pos) {
  if (pos + 1 >= logged.size()) return std::nullopt;
  switch (logged[pos + 1]) {
    case 'n':
      return Escape{2, "\n"};
    case 't':
      return Escape{2, "\t"};
    case 'r':
      return Escape{2, "\r"};
    case 'x': {
      if (pos + 4 > logged.size()) return std::nullopt;
      const std::optional<std::uint32_t> v = hex_number(logged.substr(pos + 2, 2));
      // A C0 control or DEL (the character itself), or a byte that is not
      // part of valid UTF-8 (the raw byte).
      if (!v || !(*v < 0x20 || *v >= 0x7F)) return std::nullopt;
      return Escape{4, std::string(1, static_cast<char>(*v))};
    }
    case 'u': {
      if (pos + 6 > logged.size()) return std::nullopt;
      const std::optional<std::uint32_t> v = hex_number(logged.substr(pos + 2, 4));
      if (!v || *v < 0x80 || *v > 0x9F) return std::nullopt;  // the C1 controls
      std::string bytes;
      append_code_point(bytes, static_cast<char32_t>(*v));
      return Escape{6, std::move(bytes)};
    }
    default:
      return std::nullopt;
  }
}

// The form before backslashes were escaped, with the backslashes at the
// chosen positions of `ambiguous` kept as plain characters (bit i of
// `literal` for ambiguous[i]).
std::string legacy_reading(std::string_view logged, const std::vector<std::size_t>& ambiguous, std::uint64_t literal) {
  std::string out;
  out.reserve(logged.size());
  std::size_t next_ambiguous = 0;
  for (std::size_t i = 0; i < logged.size();) {
    if (next_ambiguous < ambiguous.size() && ambiguous[next_ambiguous] == i) {
      const bool keep_plain = (literal >> next_ambiguous) & 1U;
      ++next_ambiguous;
      if (!keep_plain) {
        const Escape e = *control_escape_at(logged, i);
        out += e.bytes;
        i += e.length;
        continue;
      }
    }
    out += logged[i++];
  }
  return out;
}

bool starts_with_any(std::string_view s, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return s.starts_with(p); });
}

// The first tab-arrow-tab at or after `from` that a quarantine path follows.
std::size_t arrow_before_quarantine(std::string_view log, std::size_t from, const std::vector<std::string>& prefixes) {
  for (std::size_t a = log.find(ARROW, from); a != std::string_view::npos; a = log.find(ARROW, a + 1))
    if (starts_with_any(log.substr(a + ARROW.size()), prefixes)) return a;
  return std::string_view::npos;
}

// The first line end after `from` that is followed by one of `prefixes`.
std::size_t next_line_starting_with(std::string_view log, std::size_t from, const std::vector<std::string>& prefixes) {
  for (std::size_t nl = log.find('\n', from); nl != std::string_view::npos; nl = log.find('\n', nl + 1))
    if (starts_with_any(log.substr(nl + 1), prefixes)) return nl;
  return std::string_view::npos;
}

}  // namespace

std::string escape_path(std::string_view path) {
  // A backslash separates folders there, and is never part of a name.
  if constexpr (platform::BACKSLASH_PATHS) return text::escape_controls(path);
  // A backslash is always a character of its own in UTF-8 (never part of a
  // longer sequence), so the pieces between backslashes escape alone.
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  for (std::size_t bs = path.find('\\'); bs != std::string_view::npos; bs = path.find('\\', start)) {
    out += text::escape_controls(path.substr(start, bs - start));
    out += "\\\\";
    start = bs + 1;
  }
  out += text::escape_controls(path.substr(start));
  return out;
}

std::string format_line(const std::filesystem::path& src, const std::filesystem::path& dst) {
  return escape_path(platform::path_text(src)) + std::string(ARROW) + escape_path(platform::path_text(dst)) +
         std::string(platform::LINE_END);
}

std::optional<std::string> unescape_path(std::string_view logged) {
  // Names there hold no control characters and no backslashes: what the
  // log holds is the path itself.
  if constexpr (platform::BACKSLASH_PATHS) return std::string(logged);
  std::string out;
  out.reserve(logged.size());
  for (std::size_t i = 0; i < logged.size();) {
    if (logged[i] != '\\') {
      out += logged[i++];
      continue;
    }
    if (!platform::BACKSLASH_PATHS && i + 1 < logged.size() && logged[i + 1] == '\\') {
      out += '\\';
      i += 2;
      continue;
    }
    const std::optional<Escape> e = control_escape_at(logged, i);
    if (!e) return std::nullopt;
    out += e->bytes;
    i += e->length;
  }
  return out;
}

bool find_reading(std::string_view logged, bool raw, const std::function<bool(const std::string&)>& take) {
  std::unordered_set<std::string> offered;
  auto offer = [&](const std::string& s) { return offered.insert(s).second && take(s); };
  if (raw && offer(std::string(logged))) return true;
  if (std::optional<std::string> current = unescape_path(logged); current && offer(*current)) return true;
  std::vector<std::size_t> ambiguous;
  for (std::size_t i = 0; i < logged.size(); ++i)
    if (logged[i] == '\\' && control_escape_at(logged, i)) ambiguous.push_back(i);
  const std::size_t k = ambiguous.size();
  if (k > MAX_AMBIGUOUS_BACKSLASHES) return offer(legacy_reading(logged, ambiguous, 0)) || offer(std::string(logged));
  // Fewest backslashes kept plain first (a literal backslash followed by
  // what looks like an escape is the rarer case), in increasing order of
  // the choice within each count.
  std::size_t made = 0;
  for (std::size_t plain = 0; plain <= k && made < MAX_OLDER_READINGS; ++plain) {
    if (plain == 0) {
      ++made;
      if (offer(legacy_reading(logged, ambiguous, 0))) return true;
      continue;
    }
    for (std::uint64_t m = (std::uint64_t{1} << plain) - 1; m < (std::uint64_t{1} << k) && made < MAX_OLDER_READINGS;) {
      ++made;
      if (offer(legacy_reading(logged, ambiguous, m))) return true;
      // The next larger choice with as many plain backslashes.
      const std::uint64_t low = m & (~m + 1), ripple = m + low;
      m = ripple | (((m ^ ripple) >> 2) / low);
    }
  }
  return offer(legacy_reading(logged, ambiguous, (std::uint64_t{1} << k) - 1));
}

std::vector<std::string> readings(std::string_view logged, bool raw) {
  std::vector<std::string> out;
  find_reading(logged, raw, [&](const std::string& s) {
    out.push_back(s);
    return false;
  });
  return out;
}

std::vector<Record> split_records(std::string_view log, const std::vector<std::string>& quarantine_prefixes,
                                  const std::vector<std::string>& record_prefixes, long* unreadable_lines) {
  std::vector<Record> records;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t line_end = log.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = log.size();
    const std::string_view line = log.substr(pos, line_end - pos);
    const std::size_t next = line_end + 1;
    if (line.empty()) {
      pos = next;
      continue;
    }
    const std::size_t arrow = line.find(ARROW);
    // What follows is another record, the end, or an empty line (which no
    // record of any form begins with).
    const bool next_starts_record =
        next >= log.size() || log[next] == '\n' || starts_with_any(log.substr(next), record_prefixes);
    if (arrow != std::string_view::npos && std::count(line.begin(), line.end(), '\t') == 2 && next_starts_record) {
      records.push_back(
          Record{std::string(line.substr(0, arrow)), std::string(line.substr(arrow + ARROW.size())), false});
      pos = next;
      continue;
    }
    // The unescaped form: the names may hold tabs and line breaks.
    // The source may hold line breaks, but none that begins another record.
    const std::size_t next_record = next_line_starting_with(log, pos, record_prefixes);
    const std::size_t cut = starts_with_any(line, record_prefixes)
                                ? arrow_before_quarantine(log, pos, quarantine_prefixes)
                                : std::string_view::npos;
    if (cut == std::string_view::npos || cut > next_record) {
      if (unreadable_lines) ++*unreadable_lines;
      pos = next;
      continue;
    }
    const std::size_t dst_start = cut + ARROW.size();
    std::size_t end = log.find('\n', dst_start);
    while (end != std::string_view::npos && end + 1 < log.size() &&
           !starts_with_any(log.substr(end + 1), record_prefixes))
      end = log.find('\n', end + 1);
    if (end == std::string_view::npos) end = log.size();
    records.push_back(
        Record{std::string(log.substr(pos, cut - pos)), std::string(log.substr(dst_start, end - dst_start)), true});
    pos = end + 1;
  }
  return records;
}

}  // namespace move_log
