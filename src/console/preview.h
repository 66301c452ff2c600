// Pictures at the group prompt: a small thumbnail of every member that is
// a picture, side by side under the member lines, each captioned with its
// number and pixel size, and a line suggesting which member to keep.
#pragma once

#include "console/preview_render.h"
#include "console/terminal.h"
#include "image/image_decoder.h"
#include "review/keeper.h"
#include "util/thread_pool.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DupGroup;

namespace preview {

// A thumbnail's room, in character cells: the width of the terminal
// shared among a row's pictures, between these bounds, and half as many
// rows as columns (a cell is about twice as high as wide).
inline constexpr int MAX_BOX_COLUMNS = 40;
inline constexpr int MAX_BOX_ROWS = 20;
inline constexpr int MIN_BOX_COLUMNS = 16;
inline constexpr int MAX_PER_ROW = 8;
inline constexpr int INDENT = 2;  // as the member lines
inline constexpr int GAP = 2;     // between two thumbnails

// How `pictures` thumbnails are laid out in `width` columns: as many to a
// row as fit at MIN_BOX_COLUMNS (at most MAX_PER_ROW), each as wide as the
// row's share allows. `per_row` 0: the terminal is too narrow for one.
struct Layout {
  int columns = 0, rows = 0;
  std::size_t per_row = 0;
  bool operator==(const Layout&) const = default;
};
Layout thumbnail_layout(int width, std::size_t pictures);
// How long a group's pictures may take to decode (later, only their sizes
// are read), and how long the prompt waits for them: a picture not read by
// then is left out.
inline constexpr std::chrono::milliseconds DECODE_TIME_LIMIT{700};
inline constexpr std::chrono::milliseconds GROUP_WAIT_LIMIT{1000};
// How long the end of a review waits for pictures still being read: a
// read the system never answers (a file system that stopped responding)
// must not keep the program from ending, so its thread is then left to
// end with the process.
inline constexpr std::chrono::milliseconds EXIT_WAIT_LIMIT{3000};
// How long a terminal has to say what it can draw.
inline constexpr std::chrono::milliseconds TERMINAL_QUERY_LIMIT{150};
// A cell's pixel size when the terminal does not tell.
inline constexpr terminal::CellPixels DEFAULT_CELL{8, 16};

// The protocol of the terminal on standard output: from the environment,
// else from its answer to a query, else half blocks.
Protocol detect_protocol();

// Threads to read pictures on, one a core (at least two); none when no
// image decoder is installed.
std::unique_ptr<ThreadPool> make_picture_pool();

// A group's pictures being read: collect() gives them.
struct PendingPictures {
  std::vector<std::future<std::optional<image::Thumbnail>>> reading;  // one per member; none without a pool
  std::size_t count = 0;                                              // members
  std::chrono::steady_clock::time_point deadline;                     // when collect() stops waiting
};

// Starts reading the pictures at `paths` on `pool`; see read_pictures.
PendingPictures start_reading(ThreadPool* pool, const std::vector<std::filesystem::path>& paths, image::PixelSize box,
                              std::chrono::milliseconds wait = GROUP_WAIT_LIMIT,
                              std::chrono::milliseconds decode_limit = DECODE_TIME_LIMIT);
// The pictures read by the deadline, one entry per member.
std::vector<std::optional<image::Thumbnail>> collect(PendingPictures& pending);

// Each member's picture, read on `pool` several at a time and shrunk to
// fit `box`: no value when the file is no picture we read or took longer
// than `wait`, or without a pool; a thumbnail without pixels when only its
// size could be read (or its pixels took longer than `decode_limit`).
std::vector<std::optional<image::Thumbnail>> read_pictures(ThreadPool* pool,
                                                           const std::vector<std::filesystem::path>& paths,
                                                           image::PixelSize box,
                                                           std::chrono::milliseconds wait = GROUP_WAIT_LIMIT,
                                                           std::chrono::milliseconds decode_limit = DECODE_TIME_LIMIT);

class GroupPreview {
 public:
  // `thumbnails`: whether pictures are drawn at all (a terminal that takes
  // colours); captions and the suggestion come regardless. `protocol`:
  // found on first need when not given.
  explicit GroupPreview(bool thumbnails, std::optional<Protocol> protocol = std::nullopt);
  // Waits for pictures still being read, but at most EXIT_WAIT_LIMIT.
  ~GroupPreview();
  GroupPreview(const GroupPreview&) = delete;
  GroupPreview& operator=(const GroupPreview&) = delete;

  // Thumbnails with their captions, then the sizes of the pictures not
  // drawn (a narrow terminal, no pixels). Nothing for a group without any
  // picture. A group of exact copies shows its first picture alone,
  // captioned "all N identical". The pictures are kept for suggest.
  void show_pictures(const DupGroup& group);
  // The member to suggest keeping, with the pictures' sizes as shown.
  KeeperSuggestion suggest(const DupGroup& group, const PreferredFolders& preferred) const;
  // Starts reading the pictures of the group to be shown next, while the
  // user answers this one; its show_pictures then takes what was read.
  void prepare(const DupGroup& group);

 private:
  PendingPictures start(const DupGroup& group);
  Protocol protocol();
  image::PixelSize box_pixels(const Layout& layout);
  std::vector<std::filesystem::path> shown_paths(const DupGroup& group) const;
  void draw_row(const std::vector<std::size_t>& members);
  std::string half_block_row(const std::vector<std::size_t>& members) const;
  std::string graphics_row(const std::vector<std::size_t>& members, Protocol protocol);

  bool thumbnails_;
  std::optional<Protocol> protocol_;
  std::optional<terminal::CellPixels> cell_;
  Layout layout_;  // of the group being read or shown
  const DupGroup* group_ = nullptr;
  std::vector<std::optional<image::Thumbnail>> pictures_;
  const DupGroup* prepared_group_ = nullptr;
  PendingPictures prepared_;
  // Last, so that it goes first: its threads end before what they fill.
  std::unique_ptr<ThreadPool> pool_;  // made once there is a picture to read
};

}  // namespace preview
