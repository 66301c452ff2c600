// The ignore patterns as the walk applies them to every entry's name and
// relative path.
#pragma once

#include "os/platform.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scan_walk {

// The ignore patterns, lower-cased and decoded once per scan. Most patterns
// are a plain name, a prefix before one '*' or a suffix after one; those,
// when ASCII, are compared as bytes of the lower-cased text, which gives
// the same answer as the general match (an ASCII byte always decodes to
// itself and is never swallowed by a stray byte before it) without
// decoding every name.
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      patterns_.push_back(compile(p));
      all_simple_ = all_simple_ && patterns_.back().kind != Kind::general;
    }
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      const Pattern& p = patterns_[i];
      if (p.kind != Kind::exact) {
        affixes_.push_back(i);
        continue;
      }
      if (exact_by_length_.size() <= p.bytes.size()) exact_by_length_.resize(p.bytes.size() + 1);
      exact_by_length_[p.bytes.size()].push_back(i);
    }
  }
  bool empty() const { return patterns_.empty(); }

  bool matches(std::string_view name, std::string_view rel_path) const {
    if (patterns_.empty()) return false;
    // ASCII text lower-cases byte by byte into ASCII: compared as it goes,
    // without a lower-cased copy of every name and path.
    if (all_simple_ && is_ascii(name) && is_ascii(rel_path))
      return simple_match_ascii(name) || simple_match_ascii(rel_path);
    const std::string n = text::lower(name);
    const std::string r = text::lower(rel_path);
    std::optional<std::u32string> n32, r32;  // decoded only if a general pattern needs them
    for (const Pattern& p : patterns_) {
      if (p.kind != Kind::general) {
        if (simple_match(p, n) || simple_match(p, r)) return true;
        continue;
      }
      if (!n32) n32 = comparable_lowered(n), r32 = comparable_lowered(r);
      if (wildcard_match(p.cps, *n32) || wildcard_match(p.cps, *r32)) return true;
    }
    return false;
  }

 private:
  enum class Kind { general, exact, prefix, suffix };
  struct Pattern {
    Kind kind;
    std::string bytes;   // lower-cased; without the '*' for prefix and suffix
    std::u32string cps;  // the general form
  };

  static Pattern compile(std::string_view raw) {
    Pattern p{Kind::general, text::lower(raw), {}};
    p.cps = comparable_lowered(p.bytes);
    const std::string& b = p.bytes;
    auto is_plain = [](std::string_view s) {
      for (unsigned char c : s)
        if (c >= 0x80 || c == '*' || c == '?' || c == '[') return false;
      return true;
    };
    // With backslash paths either separator matches, which only the
    // general form knows.
    if (platform::BACKSLASH_PATHS) return p;
    if (is_plain(b)) {
      p.kind = Kind::exact;
    } else if (b.size() > 1 && b.back() == '*' && is_plain(std::string_view(b).substr(0, b.size() - 1))) {
      p.kind = Kind::prefix;
      p.bytes.pop_back();
    } else if (b.size() > 1 && b.front() == '*' && is_plain(std::string_view(b).substr(1))) {
      p.kind = Kind::suffix;
      p.bytes.erase(0, 1);
    }
    return p;
  }

  static bool simple_match(const Pattern& p, std::string_view lowered) {
    switch (p.kind) {
      case Kind::exact:
        return lowered == p.bytes;
      case Kind::prefix:
        return lowered.starts_with(p.bytes);
      case Kind::suffix:
        return lowered.ends_with(p.bytes);
      case Kind::general:
        break;
    }
    return false;
  }

  static bool is_ascii(std::string_view s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  }

  // Any simple pattern matches the lower-cased form of ASCII `text`; of the
  // plain names, only those of its length are compared.
  bool simple_match_ascii(std::string_view text) const {
    if (text.size() < exact_by_length_.size())
      for (std::size_t i : exact_by_length_[text.size()])
        if (simple_match_ascii(patterns_[i], text)) return true;
    for (std::size_t i : affixes_)
      if (simple_match_ascii(patterns_[i], text)) return true;
    return false;
  }

  // simple_match on the lower-cased form of ASCII `text`.
  static bool simple_match_ascii(const Pattern& p, std::string_view text) {
    const std::size_t n = p.bytes.size();
    switch (p.kind) {
      case Kind::exact:
        return text::lowers_to(text, p.bytes);
      case Kind::prefix:
        return text.size() >= n && text::lowers_to(text.substr(0, n), p.bytes);
      case Kind::suffix:
        return text.size() >= n && text::lowers_to(text.substr(text.size() - n), p.bytes);
      case Kind::general:
        break;
    }
    return false;
  }

  static std::u32string comparable_lowered(std::string_view lowered) {
    std::u32string cps = text::decode(lowered);
    if (platform::BACKSLASH_PATHS)  // either separator works in a pattern there
      for (char32_t& c : cps)
        if (c == U'/') c = U'\\';
    return cps;
  }
  std::vector<Pattern> patterns_;
  bool all_simple_ = true;  // no pattern needs the general match
  // For ASCII text, positions in patterns_: the plain names by length, and
  // the prefixes and suffixes.
  std::vector<std::vector<std::size_t>> exact_by_length_;
  std::vector<std::size_t> affixes_;
};

}  // namespace scan_walk
