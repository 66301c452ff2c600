#include "console/markup.h"

#include "util/text.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace markup {

namespace {

struct Style {
  bool bold = false;
  bool dim = false;
  std::optional<fmt::terminal_color> color;
  bool operator==(const Style&) const = default;
};

constexpr std::array<std::pair<std::string_view, fmt::terminal_color>, 6> COLOURS{{
    {"red", fmt::terminal_color::red},
    {"green", fmt::terminal_color::green},
    {"yellow", fmt::terminal_color::yellow},
    {"cyan", fmt::terminal_color::cyan},
    {"magenta", fmt::terminal_color::magenta},
    {"white", fmt::terminal_color::white},
}};

bool add_style_word(std::string_view word, Style& style) {
  if (word == "bold") {
    style.bold = true;
    return true;
  }
  if (word == "dim") {
    style.dim = true;
    return true;
  }
  for (const auto& [name, colour] : COLOURS) {
    if (word == name) {
      style.color = colour;
      return true;
    }
  }
  return false;
}

// "bold red" -> bold and red; nothing when any word is not a style, so
// text such as "[1]" or "[a b]" stays plain text.
std::optional<Style> parse_style(std::string_view words) {
  Style style;
  if (words.empty()) return std::nullopt;
  for (;;) {
    size_t blank = words.find(' ');
    if (!add_style_word(words.substr(0, blank), style)) return std::nullopt;
    if (blank == std::string_view::npos) return style;
    words.remove_prefix(blank + 1);
  }
}

std::string paint(std::string_view text, const Style& style, bool styled) {
  if (!styled || style == Style{} || text.empty()) return std::string(text);
  fmt::text_style ts;
  if (style.bold) ts |= fmt::emphasis::bold;
  if (style.dim) ts |= fmt::emphasis::faint;
  if (style.color) ts |= fmt::fg(*style.color);
  return fmt::format(ts, "{}", text);
}

// Collects text in runs of one style while the template's tags open and
// close spans; an inner span carries the styles of every span around it,
// and its colour wins over theirs.
class MarkupRenderer {
 public:
  void add_text(std::string_view s) {
    if (s.empty()) return;
    Style style = current();
    if (runs_.empty() || runs_.back().first != style) runs_.emplace_back(style, std::string());
    runs_.back().second += s;
  }

  // Applies "[words]" or "[/words]" given the text between the brackets;
  // false when it is not a tag (the caller then shows it as text).
  bool apply_tag(std::string_view inside) {
    if (inside.starts_with('/')) {
      inside.remove_prefix(1);
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (it->first == inside) {
          open_.erase(std::next(it).base());
          return true;
        }
      }
      return false;
    }
    std::optional<Style> style = parse_style(inside);
    if (!style) return false;
    open_.emplace_back(std::string(inside), *style);
    return true;
  }

  std::string result(bool styled) const {
    std::string out;
    for (const auto& [style, s] : runs_) out += paint(s, style, styled);
    return out;
  }

 private:
  Style current() const {
    Style style;
    for (const auto& span : open_) {
      style.bold = style.bold || span.second.bold;
      style.dim = style.dim || span.second.dim;
      if (span.second.color) style.color = span.second.color;
    }
    return style;
  }

  std::vector<std::pair<std::string, Style>> open_;
  std::vector<std::pair<Style, std::string>> runs_;
};

// Columns a code point takes in a terminal: none for combining marks and
// format characters, two for wide East Asian characters.
int column_width(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const int category = u_charType(cp);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  const int ea = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace

std::string render(std::string_view tmpl, std::initializer_list<std::string_view> values, bool styled) {
  MarkupRenderer r;
  auto value = values.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl.substr(i, 2) == "{}" && value != values.end()) {
      r.add_text(text::escape_for_display(*value++));
      i += 2;
      continue;
    }
    if (tmpl[i] == '[') {
      size_t close = tmpl.find(']', i);
      if (close != std::string_view::npos && r.apply_tag(tmpl.substr(i + 1, close - i - 1))) {
        i = close + 1;
        continue;
      }
    }
    r.add_text(tmpl.substr(i, 1));
    ++i;
  }
  return r.result(styled);
}

int display_width(std::string_view s) {
  int w = 0;
  for (char32_t c : text::decode(s)) w += column_width(c);
  return w;
}

std::string fit_to_columns(std::string_view s, int columns) {
  if (display_width(s) <= columns) return std::string(s);
  std::u32string kept;
  int used = 0;
  for (char32_t c : text::decode(s)) {
    const int w = column_width(c);
    if (used + w > columns - 1) break;  // one column for the ellipsis
    kept += c;
    used += w;
  }
  return columns > 0 ? text::encode(kept) + "\u2026" : std::string();
}

std::string paint(std::string_view text, std::string_view words, bool styled) {
  return paint(text, parse_style(words).value_or(Style{}), styled);
}

}  // namespace markup
