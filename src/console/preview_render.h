// Pictures as terminal text: Unicode half blocks in 24-bit colour, or the
// escape sequences of the terminals' own image protocols. Pure functions:
// nothing here writes or asks anything.
#pragma once

#include "image/image_decoder.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace preview {

// How a terminal can be shown a picture.
enum class Protocol { half_blocks, kitty, iterm2, sixel };

// What the environment says about the terminal.
struct TerminalHints {
  std::string term;           // TERM
  std::string term_program;   // TERM_PROGRAM
  std::string lc_terminal;    // LC_TERMINAL
  bool kitty_window = false;  // KITTY_WINDOW_ID is set
  bool multiplexer = false;   // TMUX or STY is set
};

// The protocol the environment announces; no value when only asking the
// terminal can tell (see announces_sixel). A multiplexer passes no images
// through, so it gets half blocks.
std::optional<Protocol> protocol_from_hints(const TerminalHints& hints);

// The query whose answer tells whether a terminal draws sixels (primary
// device attributes), and its answer's final byte.
inline constexpr std::string_view DEVICE_ATTRIBUTES_QUERY = "\x1b[c";
inline constexpr char DEVICE_ATTRIBUTES_END = 'c';

// Whether an answer to DEVICE_ATTRIBUTES_QUERY ("ESC [ ? 62 ; 4 ; 22 c")
// lists attribute 4, sixel graphics.
bool announces_sixel(std::string_view answer);

// `rows` lines of exactly `cols` columns: the picture's top-left part that
// fits, two pixels to a cell (upper half in the foreground colour, lower
// half in the background colour), blanks beyond it. Each line ends with
// its colours reset.
std::vector<std::string> half_block_lines(const image::Thumbnail& picture, int cols, int rows);

// Lines a picture takes as half blocks: two pixel rows to a line.
int half_block_rows(const image::Thumbnail& picture);

// The picture in kitty's graphics protocol, drawn at the cursor at its own
// pixel size, the cursor left where it was and no reply asked for.
std::string kitty_image(const image::Thumbnail& picture);

// The picture as an iTerm2 inline image (a BMP file) at its own pixel size.
std::string iterm2_image(const image::Thumbnail& picture);

// The picture as sixels, in a palette of 6 x 6 x 6 colours.
std::string sixel_image(const image::Thumbnail& picture);

}  // namespace preview
