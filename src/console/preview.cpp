/*
 * Reads a group's pictures on worker threads against a deadline, draws those that fit the terminal
 * and lists the others by number and size. Work passes from start, which picks paths and a box
 * size and queues the jobs, through collect, which takes what is ready, to show_pictures, which
 * lays out again and writes the rows. prepare does the first step early, and show_pictures uses
 * that work when given the same group object. suggest relies on the pictures the last
 * show_pictures kept, so it comes after it. Protocol, cell size and pool are found on first need
 * and kept for later groups.
 */
#include "console/preview.h"
#include "os/platform.h"

#include "console/console.h"
#include "group/matcher.h"
#include "scan/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace preview {

namespace {

// An unset variable reads as empty text, since a std::string must not be built from a null
// pointer.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Tried once per process and remembered, failure included: a decoder that did not start is not
// tried again. Starting is attempted only when one is installed.
bool decoder_ready() {
  static const bool ready = image::decoder_installed() && image::start_decoder();
  return ready;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Pixels only until `decode_deadline`; after it, the size alone (the
// header is quickly read), so that a backlog never outlives its group.
std::optional<image::Thumbnail> read_picture(const std::filesystem::path& path, image::PixelSize box,
                                             SteadyTime decode_deadline) {
  const std::optional<image::Format> format = image::format_of_file(path);
  if (!format) return std::nullopt;
  // A job that waited in the queue has less time: with a 700 ms limit, one begun after 200 ms gets
  // 500 ms. The clamp below keeps a late job from passing a negative limit.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(decode_deadline - std::chrono::steady_clock::now());
  return image::thumbnail(path, *format, box, std::max(left, std::chrono::milliseconds(0)));
}

// `member` counts from 0 and the caption from 1; the size is the full picture's, not the
// thumbnail's: member 1 gives "[2] 4000x3000".
std::string caption(std::size_t member, const image::Thumbnail& picture) {
  return fmt::format("[{}] {}x{}", member + 1, picture.full.width, picture.full.height);
}

// Ends whatever a cut-short drawing left open: an image sequence (ST),
// then the colours.
std::string_view cleanup_text(Protocol protocol) {
  // ST goes first, because a terminal still inside an image sequence would take the colour reset
  // as image data. Half blocks open no such sequence.
  return protocol == Protocol::half_blocks ? "\x1b[0m" : "\x1b\\\x1b[0m";
}

int columns_of_thumbnail(std::size_t k, const Layout& layout) {
  return INDENT + static_cast<int>(k) * (layout.columns + GAP);
}

// Captions side by side, wrapped at `width`; `slot`, when not 0: each
// starts where its thumbnail does, `slot` columns apart.
void print_captions(const std::vector<std::string>& captions, int width, int slot) {
  std::string line;
  for (const std::string& text : captions) {
    const std::string piece = slot > 0 ? fmt::format("{:<{}}", text, slot) : text + "  ";
    // Measures the bare text, not the padded piece, so trailing padding cannot force a wrap. At
    // width 79 with slots of 26, a third 13-character caption ends at 2 + 52 + 13 = 67 and stays,
    // though its padded slot would reach 80. An empty line is never flushed, so a caption wider
    // than the terminal still gets printed.
    if (!line.empty() && INDENT + static_cast<int>(line.size() + text.size()) > width) {
      console().print("  [dim]{}[/dim]", {line.substr(0, line.find_last_not_of(' ') + 1)});
      line.clear();
    }
    line += piece;
  }
  if (!line.empty()) console().print("  [dim]{}[/dim]", {line.substr(0, line.find_last_not_of(' ') + 1)});
}

}  // namespace

Protocol detect_protocol() {
  const TerminalHints hints{env_text("TERM"), env_text("TERM_PROGRAM"), env_text("LC_TERMINAL"),
                            std::getenv("KITTY_WINDOW_ID") != nullptr,
                            std::getenv("TMUX") != nullptr || std::getenv("STY") != nullptr};
  if (const std::optional<Protocol> announced = protocol_from_hints(hints)) return *announced;
  // Reached only when the environment settles nothing. No answer within the time limit means half
  // blocks.
  const std::optional<std::string> answer =
      terminal::ask(DEVICE_ATTRIBUTES_QUERY, DEVICE_ATTRIBUTES_END, TERMINAL_QUERY_LIMIT);
  return answer && announces_sixel(*answer) ? Protocol::sixel : Protocol::half_blocks;
}

Layout thumbnail_layout(int width, std::size_t pictures) {
  if (pictures == 0) return {};
  // Adding GAP to the width makes up for the last picture, which has no gap after it. Width 80
  // gives 80 / 18 = 4 pictures to a row at most; three pictures then get 80 / 3 - 2 = 24 columns
  // and 12 rows each.
  const auto fit =
      static_cast<std::size_t>(std::clamp((width - INDENT + GAP) / (MIN_BOX_COLUMNS + GAP), 0, MAX_PER_ROW));
  const std::size_t per_row = std::min(pictures, fit);
  if (per_row == 0) return {};
  const int share = (width - INDENT + GAP) / static_cast<int>(per_row) - GAP;
  const int columns = std::min(share, MAX_BOX_COLUMNS);
  return {columns, std::clamp(columns / 2, 1, MAX_BOX_ROWS), per_row};
}

std::unique_ptr<ThreadPool> make_picture_pool() {
  if (!decoder_ready()) return nullptr;
  return std::make_unique<ThreadPool>(std::max(2U, platform::usable_cores()), image::release_thread_state);
}

PendingPictures start_reading(ThreadPool* pool, const std::vector<std::filesystem::path>& paths, image::PixelSize box,
                              std::chrono::milliseconds wait, std::chrono::milliseconds decode_limit) {
  const auto now = std::chrono::steady_clock::now();
  PendingPictures pending;
  pending.count = paths.size();
  pending.deadline = now + wait;
  // Without a pool nothing is queued, but `count` is already set, so collect still returns one
  // empty entry per path.
  if (pool == nullptr) return pending;
  // Never later than the wait itself. With the defaults, decoding stops at 700 ms and leaves 300
  // ms for late jobs to read a size.
  const auto decode_deadline = now + std::min(wait, decode_limit);
  pending.reading.reserve(paths.size());
  for (const std::filesystem::path& path : paths)
    pending.reading.push_back(
        pool->submit([path, box, decode_deadline] { return read_picture(path, box, decode_deadline); }));
  return pending;
}

// All pictures share one absolute deadline, so the whole call waits no longer than one picture
// could. Past the deadline it still takes those already finished. get() empties each future, so a
// pending set can be collected once.
std::vector<std::optional<image::Thumbnail>> collect(PendingPictures& pending) {
  std::vector<std::optional<image::Thumbnail>> pictures(pending.count);
  // A picture still being read at the deadline finishes on its own (its
  // decoder gives up soon after), unseen.
  for (std::size_t i = 0; i < pending.reading.size(); ++i)
    if (pending.reading[i].wait_until(pending.deadline) == std::future_status::ready)
      pictures[i] = pending.reading[i].get();
  return pictures;
}

std::vector<std::optional<image::Thumbnail>> read_pictures(ThreadPool* pool,
                                                           const std::vector<std::filesystem::path>& paths,
                                                           image::PixelSize box, std::chrono::milliseconds wait,
                                                           std::chrono::milliseconds decode_limit) {
  PendingPictures pending = start_reading(pool, paths, box, wait, decode_limit);
  return collect(pending);
}

GroupPreview::GroupPreview(bool thumbnails, std::optional<Protocol> protocol)
    : thumbnails_(thumbnails), protocol_(protocol) {}

// When the wait runs out, release() gives up the pool without destroying it, so the exit is not
// held up by a stuck read.
GroupPreview::~GroupPreview() {
  // Its jobs hold only what they were given and their futures' states, so
  // a pool left running touches nothing that goes with this object.
  if (pool_ && !pool_->wait_until_idle(EXIT_WAIT_LIMIT)) static_cast<void>(pool_.release());
}

Protocol GroupPreview::protocol() {
  if (!protocol_) protocol_ = detect_protocol();
  return *protocol_;
}

// The largest size a thumbnail may have, in the protocol's own pixels. A half-block cell holds one
// pixel across and two down, so 24 by 12 cells give 24x24; with 8x16 cells a graphics protocol
// gets 192x192. The minimums keep the box usable when the layout is empty because the terminal is
// too narrow.
image::PixelSize GroupPreview::box_pixels(const Layout& layout) {
  // Without thumbnails only the sizes are wanted: the smallest box will do.
  const int columns = std::max(layout.columns, MIN_BOX_COLUMNS), rows = std::max(layout.rows, MIN_BOX_COLUMNS / 2);
  if (!thumbnails_ || protocol() == Protocol::half_blocks) return {columns, 2 * rows};
  if (!cell_) cell_ = terminal::cell_pixels().value_or(DEFAULT_CELL);
  return {columns * cell_->width, rows * cell_->height};
}

// Every member's picture, but only the first of a group of exact copies:
// the others are the same picture.
std::vector<std::filesystem::path> GroupPreview::shown_paths(const DupGroup& group) const {
  std::vector<std::filesystem::path> paths;
  paths.reserve(group.files.size());
  // Paths keep the order of the members, so an index into the pictures is also an index into
  // group.files. For exact copies the list is shorter than the group.
  for (const FileInfo* f : group.files) {
    paths.push_back(f->path());
    if (group.tier == Tier::definite) break;
  }
  return paths;
}

PendingPictures GroupPreview::start(const DupGroup& group) {
  const std::vector<std::filesystem::path> paths = shown_paths(group);
  // The terminal is asked what it draws only once there is a picture.
  const auto pictures = static_cast<std::size_t>(
      std::count_if(paths.begin(), paths.end(), [](const auto& p) { return image::format_of_file(p).has_value(); }));
  // Returns with no jobs and a deadline already reached, so collect gives empty entries at once.
  if (pictures == 0) return PendingPictures{{}, paths.size(), std::chrono::steady_clock::now()};
  if (!pool_) pool_ = make_picture_pool();
  return start_reading(pool_.get(), paths, box_pixels(thumbnail_layout(console().width(), pictures)));
}

// Remembers the group by address: it must stay alive and in place until show_pictures gets it. The
// deadline runs from here, so pictures read while the user was answering cost no wait later.
void GroupPreview::prepare(const DupGroup& group) {
  prepared_group_ = &group;
  prepared_ = start(group);
}

void GroupPreview::show_pictures(const DupGroup& group) {
  group_ = &group;
  // Work prepared for another group is not used. The mark is cleared either way, so moved-out
  // futures are never collected again.
  PendingPictures pending = prepared_group_ == &group ? std::move(prepared_) : start(group);
  prepared_group_ = nullptr;
  pictures_ = collect(pending);

  const int width = console().width();
  // Laid out for the terminal as it is now: a picture read for a wider box
  // than it has now is shown by its size alone.
  layout_ =
      thumbnail_layout(width, static_cast<std::size_t>(std::count_if(pictures_.begin(), pictures_.end(),
                                                                     [](const auto& p) { return p.has_value(); })));
  // In the same pixels as box_pixels, to compare with thumbnail widths. protocol_ may still be
  // unset when thumbnails are off, but then per_row is 0 and nothing is drawn.
  const int box_width =
      protocol_ == Protocol::half_blocks ? layout_.columns : layout_.columns * cell_.value_or(DEFAULT_CELL).width;
  const std::size_t per_row = thumbnails_ ? layout_.per_row : 0;
  const bool one_for_all = group.tier == Tier::definite && group.files.size() > 1;
  const auto caption_of = [&](std::size_t i) {
    return one_for_all ? fmt::format("{}  all {} identical", caption(i, *pictures_[i]), group.files.size())
                       : caption(i, *pictures_[i]);
  };
  std::vector<std::size_t> drawn;
  std::vector<std::string> size_only;
  for (std::size_t i = 0; i < pictures_.size(); ++i) {
    // Skipped members keep their place in the count, so captions still match the numbers of the
    // members.
    if (!pictures_[i]) continue;
    if (per_row > 0 && pictures_[i]->has_pixels() && pictures_[i]->size.width <= box_width)
      drawn.push_back(i);
    else
      size_only.push_back(caption_of(i));
  }
  // Five pictures at three to a row give members 0 to 2, then 3 and 4; the min stops the last row
  // at the end of the list.
  for (std::size_t at = 0; at < drawn.size(); at += per_row) {
    const std::vector<std::size_t> row(
        drawn.begin() + static_cast<std::ptrdiff_t>(at),
        drawn.begin() + static_cast<std::ptrdiff_t>(std::min(at + per_row, drawn.size())));
    draw_row(row);
    std::vector<std::string> captions;
    captions.reserve(row.size());
    for (std::size_t i : row) captions.push_back(caption_of(i));
    print_captions(captions, width, layout_.columns + GAP);
  }
  print_captions(size_only, width, 0);
}

void GroupPreview::draw_row(const std::vector<std::size_t>& members) {
  const Protocol p = protocol();
  // Set up before the first byte is written and held until the function returns, so it spans the
  // whole drawing.
  const terminal::InterruptCleanup cleanup(cleanup_text(p));
  console().write_raw(p == Protocol::half_blocks ? half_block_row(members) : graphics_row(members, p));
}

std::string GroupPreview::half_block_row(const std::vector<std::size_t>& members) const {
  int rows = 0;
  for (std::size_t i : members) rows = std::max(rows, half_block_rows(*pictures_[i]));
  // All tiles are asked for at the tallest picture's height, because the loop below joins them
  // line by line and reads tile[r] for every row.
  std::vector<std::string> lines(static_cast<std::size_t>(rows), std::string(INDENT, ' '));
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::vector<std::string> tile = half_block_lines(*pictures_[members[k]], layout_.columns, rows);
    for (std::size_t r = 0; r < lines.size(); ++r) {
      if (k > 0) lines[r].append(GAP, ' ');
      lines[r] += tile[r];
    }
  }
  std::string out;
  // Trailing spaces are cut; a line of spaces alone gives npos + 1 = 0 and so becomes empty.
  for (std::string& line : lines) out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
  return out;
}

// Room is made first (lines that scroll the screen if they must), then each
// picture is drawn at the top of its slot with the cursor put back after it.
std::string GroupPreview::graphics_row(const std::vector<std::size_t>& members, Protocol p) {
  const int cell_height = std::max(1, cell_.value_or(DEFAULT_CELL).height);
  int rows = 1;
  // Rounds up to whole cells: a 100-pixel picture on 16-pixel cells needs 115 / 16 = 7 rows. Cell
  // height is kept at 1 or more to avoid dividing by zero.
  for (std::size_t i : members) rows = std::max(rows, (pictures_[i]->size.height + cell_height - 1) / cell_height);
  std::string out(static_cast<std::size_t>(rows), '\n');
  out += fmt::format("\x1b[{}A", rows);
  for (std::size_t k = 0; k < members.size(); ++k) {
    const image::Thumbnail& picture = *pictures_[members[k]];
    // Saves the cursor, then moves to the slot's column, counted from 1: the second picture at 24
    // columns starts at 2 + 26 + 1 = 29. The literals are split because "\x1b7" would be read as
    // one longer hex escape.
    out += fmt::format(
        "\x1b"
        "7\x1b[{}G",
        columns_of_thumbnail(k, layout_) + 1);
    out += p == Protocol::kitty    ? kitty_image(picture)
           : p == Protocol::iterm2 ? iterm2_image(picture)
                                   : sixel_image(picture);
    out +=
        "\x1b"
        "8";
  }
  // The last restore left the cursor on the top row, so going down by `rows` and back to the left
  // edge puts the captions below the pictures.
  out += fmt::format("\x1b[{}B\r", rows);
  return out;
}

KeeperSuggestion GroupPreview::suggest(const DupGroup& group, const PreferredFolders& preferred) const {
  // Sizes and colour are given only for the group last shown. For another group, a picture not
  // read, or the further copies of an exact group, the callbacks answer with no value.
  const auto shown = [&](std::size_t i) { return group_ == &group && i < pictures_.size() && pictures_[i]; };
  return suggest_for_group(
      group, preferred,
      [&](std::size_t i) -> std::optional<image::PixelSize> {
        if (shown(i)) return pictures_[i]->full;
        return std::nullopt;
      },
      [&](std::size_t i) -> std::optional<bool> {
        if (shown(i)) return pictures_[i]->in_colour();
        return std::nullopt;
      });
}

}  // namespace preview
