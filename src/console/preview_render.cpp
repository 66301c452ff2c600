/*
 * Turns a decoded thumbnail into terminal output, and works out which form of output a terminal
 * takes. The choice starts with the environment hints; when they give no value, the terminal's
 * answer to the device attributes query can still show that it draws sixels. The encoders share no
 * state: each reads the thumbnail's packed three-byte pixels, top row first, and returns finished
 * text for the caller to write. The kitty form sends those bytes as they are, the iTerm2 form
 * wraps them in a BMP first, and the other two go through them pixel by pixel.
 */
#include "console/preview_render.h"

#include "util/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace preview {

namespace {

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view UPPER_HALF_BLOCK = "\u2580";
constexpr std::string_view STRING_TERMINATOR = "\x1b\\";
// kitty takes a picture's data in pieces of at most this many characters.
constexpr std::size_t KITTY_CHUNK = 4096;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// No bounds check: x and y must lie inside the picture. At width 10, pixel (3, 2) starts at byte
// (2 * 10 + 3) * 3 = 69.
Rgb pixel(const image::Thumbnail& p, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * p.size.width + x) * 3;
  return {p.rgb[at], p.rgb[at + 1], p.rgb[at + 2]};
}

// Low byte first, as BMP requires, whatever the byte order of the machine.
void put_u16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}

void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, v & 0xffff);
  put_u16(s, v >> 16);
}

// An uncompressed 24-bit BMP: the simplest file a terminal's image reader takes.
std::string bmp_file(const image::Thumbnail& p) {
  const int w = p.size.width, h = p.size.height;
  // BMP rows are padded to a multiple of four bytes: a width of 5 gives 15 bytes, rounded up to
  // 16.
  const std::uint32_t row_bytes = (static_cast<std::uint32_t>(w) * 3 + 3) & ~3U;
  const std::uint32_t data_bytes = row_bytes * static_cast<std::uint32_t>(h);
  constexpr std::uint32_t HEADERS = 14 + 40;
  std::string s = "BM";
  put_u32(s, HEADERS + data_bytes);
  put_u32(s, 0);
  put_u32(s, HEADERS);
  put_u32(s, 40);
  put_u32(s, static_cast<std::uint32_t>(w));
  put_u32(s, static_cast<std::uint32_t>(h));  // positive: rows bottom up
  put_u16(s, 1);
  put_u16(s, 24);
  put_u32(s, 0);
  put_u32(s, data_bytes);
  put_u32(s, 2835);  // 72 dots per inch
  put_u32(s, 2835);
  put_u32(s, 0);
  put_u32(s, 0);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = pixel(p, x, y);
      s += static_cast<char>(c.b);
      s += static_cast<char>(c.g);
      s += static_cast<char>(c.r);
    }
    s.append(row_bytes - static_cast<std::uint32_t>(w) * 3, '\0');
  }
  return s;
}

// Sixel colours: six levels a channel.
int level(std::uint8_t v) { return (v * 5 + 127) / 255; }
// A three-digit number in base 6, so 0 to 215. For (255, 128, 0) the levels are 5, 3 and 0, giving
// 180 + 18 + 0 = 198.
int palette_index(Rgb c) { return level(c.r) * 36 + level(c.g) * 6 + level(c.b); }

// One colour's row of sixels, runs written as "!count char".
void put_sixel_run(std::string& out, char c, int count) {
  // A repeat prefix saves nothing up to three characters. A count of 0 writes nothing, which
  // sixel_image relies on for its first flush.
  if (count > 3)
    out += fmt::format("!{}{}", count, c);
  else
    out.append(static_cast<std::size_t>(count), c);
}

}  // namespace

std::optional<Protocol> protocol_from_hints(const TerminalHints& h) {
  // Must come first: inside a multiplexer the other hints can still name the terminal around it
  // and would select an image protocol.
  if (h.multiplexer || h.term.starts_with("screen") || h.term.starts_with("tmux")) return Protocol::half_blocks;
  if (h.kitty_window || h.term == "xterm-kitty" || h.term == "xterm-ghostty" || h.term_program == "ghostty")
    return Protocol::kitty;
  if (h.term_program == "iTerm.app" || h.term_program == "WezTerm" || h.lc_terminal == "iTerm2")
    return Protocol::iterm2;
  return std::nullopt;
}

bool announces_sixel(std::string_view answer) {
  const std::size_t start = answer.find("\x1b[?");
  if (start == std::string_view::npos) return false;
  std::string_view params = answer.substr(start + 3);
  params = params.substr(0, params.find(DEVICE_ATTRIBUTES_END));
  // The first number is the terminal's class; attributes follow.
  std::size_t at = params.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = params.find(';', at + 1);
    // Whole fields are compared, so 14 or 42 does not pass for 4. With "62;4;22" the first round
    // cuts out "4" and succeeds.
    if (params.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1) == "4")
      return true;
    at = next;
  }
  return false;
}

int half_block_rows(const image::Thumbnail& picture) { return (picture.size.height + 1) / 2; }

std::vector<std::string> half_block_lines(const image::Thumbnail& p, int cols, int rows) {
  std::vector<std::string> lines;
  for (int row = 0; row < rows; ++row) {
    std::string line;
    // Empty at each line's start, so the first cell always sets its colours; the reset ending the
    // line before has cleared them. After that only changes are written.
    std::optional<Rgb> fg, bg;
    int x = 0;
    const int top = 2 * row;
    for (; top < p.size.height && x < cols && x < p.size.width; ++x) {
      const Rgb upper = pixel(p, x, top);
      if (fg != upper) line += fmt::format("\x1b[38;2;{};{};{}m", upper.r, upper.g, upper.b);
      fg = upper;
      if (top + 1 < p.size.height) {
        const Rgb lower = pixel(p, x, top + 1);
        if (bg != lower) line += fmt::format("\x1b[48;2;{};{};{}m", lower.r, lower.g, lower.b);
        bg = lower;
      }  // an odd last pixel row keeps the default background below it
      line += UPPER_HALF_BLOCK;
    }
    if (x > 0) line += RESET;
    // A row below the picture leaves x at 0 and becomes all blanks. `cols` must not be negative.
    line.append(static_cast<std::size_t>(cols - x), ' ');
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string kitty_image(const image::Thumbnail& p) {
  const std::string data = base64(p.rgb.data(), p.rgb.size());
  std::string out;
  for (std::size_t at = 0; at < data.size() || at == 0; at += KITTY_CHUNK) {
    // Tells the terminal whether to wait for more: 10000 characters go out as 4096, 4096 and 1808
    // with m=1, 1 and 0. Only the first piece carries the format and size.
    const bool more = at + KITTY_CHUNK < data.size();
    const std::string keys =
        at == 0 ? fmt::format("a=T,f=24,s={},v={},C=1,q=2,m={}", p.size.width, p.size.height, more ? 1 : 0)
                : fmt::format("m={}", more ? 1 : 0);
    out += fmt::format("\x1b_G{};{}{}", keys, std::string_view(data).substr(at, KITTY_CHUNK), STRING_TERMINATOR);
    if (data.empty()) break;
  }
  return out;
}

std::string iterm2_image(const image::Thumbnail& p) {
  const std::string file = bmp_file(p);
  return fmt::format("\x1b]1337;File=inline=1;size={};width={}px;height={}px;preserveAspectRatio=1:{}\a", file.size(),
                     p.size.width, p.size.height,
                     base64(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

std::string sixel_image(const image::Thumbnail& p) {
  const int w = p.size.width, h = p.size.height;
  std::string out = fmt::format("\x1bP0;1;0q\"1;1;{};{}", w, h);
  // Undoes palette_index, with each level as a percentage: register 198 becomes 100, 60, 0.
  for (int i = 0; i < 216; ++i) out += fmt::format("#{};2;{};{};{}", i, i / 36 * 20, i / 6 % 6 * 20, i % 6 * 20);
  std::vector<int> index(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) index[static_cast<std::size_t>(y) * w + x] = palette_index(pixel(p, x, y));
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(w));
  // A sixel character covers six rows, so a height of 8 takes two bands, the second with only two
  // rows.
  for (int band = 0; band < h; band += 6) {
    std::array<bool, 216> used{};
    for (int y = band; y < std::min(band + 6, h); ++y)
      for (int x = 0; x < w; ++x) used[static_cast<std::size_t>(index[static_cast<std::size_t>(y) * w + x])] = true;
    bool first = true;
    for (int colour = 0; colour < 216; ++colour) {
      if (!used[static_cast<std::size_t>(colour)]) continue;
      std::fill(bits.begin(), bits.end(), 0);
      for (int y = band; y < std::min(band + 6, h); ++y)
        for (int x = 0; x < w; ++x)
          if (index[static_cast<std::size_t>(y) * w + x] == colour)
            bits[static_cast<std::size_t>(x)] |= 1 << (y - band);
      // "$" goes back to the left edge of the same band, so the next colour fills in the columns
      // the earlier ones left unset.
      out += first ? "" : "$";
      first = false;
      out += fmt::format("#{}", colour);
      char run_char = 0;
      int run = 0;
      for (int x = 0; x < w; ++x) {
        // The top row is the lowest bit: rows 0 and 2 set give 63 + 5 = 68, 'D'. No value is below
        // 63, so the initial run_char of 0 never matches.
        const char c = static_cast<char>(63 + bits[static_cast<std::size_t>(x)]);
        if (c == run_char) {
          ++run;
          continue;
        }
        put_sixel_run(out, run_char, run);
        run_char = c;
        run = 1;
      }
      // The loop writes a run only when the character changes, so the last one is still due here.
      put_sixel_run(out, run_char, run);
    }
    out += '-';
  }
  out += STRING_TERMINATOR;
  return out;
}

}  // namespace preview
