// Console output, the progress spinner, the group display and the prompts.
//
// Everything the user reads goes to standard output through one Console.
// Message templates are fixed text with inline style tags such as
// "[bold]...[/bold]"; every value put into a template is shown literally
// (never read as markup) and escaped for display (text::escape_for_display),
// so a file name cannot recolour the terminal, move the cursor, reorder or
// forge a line, or pass for another name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct FileInfo;
struct DupGroup;

// What a console may write besides plain text. Styles and line controls
// only ever reach a terminal.
struct ConsoleTraits {
  bool terminal = false;       // progress frames are drawn only here
  bool styles = false;         // bold, dim and colours
  bool line_controls = false;  // "erase to end of line"
};

// A terminal gets styles unless NO_COLOR is set (to any value, even empty)
// or TERM is "dumb"; a dumb terminal gets no line controls either.
ConsoleTraits console_traits(bool is_terminal, const char* no_color, const char* term);

// Where console text goes: standard output, or a string in tests.
// Writes from several threads (the spinner's and the main one) are
// serialised, and each write is flushed at once.
class Console {
 public:
  // Standard output; its traits from the stream and the environment.
  Console();
  // Captures into `sink` with the given traits and width (tests); `terminal`
  // stands for a terminal that takes styles and line controls.
  Console(std::string* sink, bool terminal, int width);
  Console(std::string* sink, ConsoleTraits traits, int width);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Renders `tmpl`, fixed text with [style]...[/style] tags, in which each
  // "{}" takes the next of `values`. Values are always literal: never read
  // as markup, control characters shown escaped. Writes `end` after it
  // ("" leaves the line open) and flushes.
  void print(std::string_view tmpl, std::initializer_list<std::string_view> values = {}, std::string_view end = "\n");
  // An empty line.
  void newline();
  // A horizontal line across the whole width in `style`.
  void rule(std::string_view style = "dim");
  // One full-width row: `left` in `left_style` aligned left, `right` in
  // `right_style` aligned right so that it ends at the right edge. Neither
  // text is read as markup; control characters are escaped. When both do
  // not fit on one line, `left` gets a line of its own (the terminal wraps
  // it if it must) and `right` follows right-aligned on the next line, so
  // no part of either text is ever cut off.
  void grid_row(std::string_view left, std::string_view left_style, std::string_view right,
                std::string_view right_style);
  // Raw text, no markup, flushed (prompts and the spinner line).
  void write_raw(std::string_view s);

  bool is_terminal() const { return traits_.terminal; }
  bool is_styled() const { return traits_.styles; }
  bool has_line_controls() const { return traits_.line_controls; }
  // The terminal's width in columns; 80 when standard output is not one.
  int width() const;
  // A copy of what a capturing console holds so far (tests may poll it
  // while another thread writes).
  std::string captured() const;

 private:
  void emit(std::string_view s);
  std::string* sink_ = nullptr;
  ConsoleTraits traits_;
  int fixed_width_ = 0;
  mutable std::mutex write_mutex_;
};

// The one console of the program.
Console& console();
// Replaces the console (tests); returns the previous one.
std::unique_ptr<Console> set_console(std::unique_ptr<Console> c);

// The file descriptor the prompts read from (standard input unless
// replaced, e.g. by a pipe in tests); returns the previous one.
int set_input_fd(int fd);

// Longest answer line taken, in bytes without its line end.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4096;
// How much of a refused over-long answer is shown, in characters.
inline constexpr std::size_t SHOWN_LONG_ANSWER_CHARS = 60;

// A line read after a prompt: the answer, end of input, an interrupt, or a
// line longer than MAX_ANSWER_BYTES (`text` then holds its first
// SHOWN_LONG_ANSWER_CHARS characters).
struct LineAnswer {
  enum class Kind { line, end_of_input, interrupted, too_long };
  Kind kind = Kind::line;
  std::string text;  // without its line end
};

// Writes `prompt` raw, then reads one line. Up to MAX_ANSWER_BYTES it reads
// a byte at a time, so nothing past the line end is consumed; the rest of a
// longer line is read in blocks and dropped, and what follows its end is
// kept for the next prompt. A last line without a line end still counts as
// a line. While it waits, SIGINT is caught and reported as `interrupted`;
// the previous SIGINT disposition is restored before it returns.
LineAnswer read_line_after(std::string_view prompt);

// At a terminal, drops whatever was typed ahead and not read yet, so that
// an answer typed before a question was shown never answers it. Input that
// is not a terminal (a script, a pipe) is left alone.
void discard_typed_ahead();

void show_banner(std::string_view version);
void show_scan_summary(long total_files, long unreadable, long zero_byte);
// A warning for a file the scan left unexamined where it is, and why.
void show_not_scanned(std::string_view shown_rel, std::string_view reason);
// `not_reviewed`: groups of a review ended early that were never shown; a
// line of its own when above 0. `pictures_over_bound`: see
// show_pictures_over_bound.
void show_final_summary(long processed, long deferred, long dismissed, long moved, long not_reviewed = 0,
                        long pictures_over_bound = 0);
// One dim line for the pictures compared by content only, being too large
// to decode (for their look); nothing when there are none.
void show_pictures_over_bound(long count);
// One dim line for the folders the scan passed over as earlier scan roots:
// how many, and the first few relative paths. Nothing when there are none.
void show_skipped_scan_roots(const std::vector<std::string>& rel_paths);
void show_no_dups();
void show_nothing_to_scan();
void show_error(std::string_view msg);
// Asks "Folder to scan: "; the answer comes back trimmed.
LineAnswer prompt_folder_line();

inline constexpr const char* SPINNER_FRAMES[4] = {"|", "/", "-", "\\"};
inline constexpr int SPINNER_INTERVAL_MS = 100;
inline constexpr std::chrono::milliseconds SPINNER_INTERVAL{SPINNER_INTERVAL_MS};
// Blanks written by Spinner::done to erase its line (a terminal also gets
// "erase to end of line", which clears what lies beyond them).
inline constexpr int SPINNER_ERASE_WIDTH = 72;

// A one-line progress indicator drawn by a thread of its own while the
// main thread is busy. One object serves several phases (start ... done);
// the frame counter carries on from one phase to the next. Only a terminal
// gets frames and the erasing text: output to a file or a pipe stays free
// of carriage returns and blank runs.
class Spinner {
 public:
  explicit Spinner(std::chrono::milliseconds interval = SPINNER_INTERVAL) : interval_(interval) {}
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void start(std::string message = {});
  void set_message(std::string message);  // any thread
  // Whether anything is drawn (a terminal); any thread. Progress texts need
  // not be made when nothing shows them.
  bool drawing() const { return drawing_.load(std::memory_order_relaxed); }
  // Stops the drawing thread, waits for it, then erases the line.
  void done();

 private:
  void run();
  void stop_thread();
  const std::chrono::milliseconds interval_;
  std::uint64_t idx_ = 0;  // touched only by the drawing thread, or while none runs
  std::mutex mutex_;       // guards message_ and stop_
  std::condition_variable wake_;
  std::string message_;
  bool stop_ = false;
  std::atomic<bool> drawing_{false};
  std::thread thread_;
};

// Shows the group; a member that is a symbolic link gets a dim line under
// it saying where it leads, so that nobody keeps a link for the file.
// `under_members`, when given, adds its lines right after the members'.
void display_group(const DupGroup& group, long index, long total, const std::function<void()>& under_members = {});
// What the user chose at a group's prompt.
struct GroupAction {
  // `suggested`: keep the suggested member (S); `all_exact`: keep the
  // suggested member of every group of exact copies left (A).
  enum class Kind { keep, suggested, all_exact, not_a_dup, later, quit };
  Kind kind;
  std::size_t keeper = 0;  // for `keep`: the kept member's index in the group, from 0

  static GroupAction keep(std::size_t index) { return {Kind::keep, index}; }
  static GroupAction suggested() { return {Kind::suggested}; }
  static GroupAction all_exact() { return {Kind::all_exact}; }
  static GroupAction not_a_dup() { return {Kind::not_a_dup}; }
  static GroupAction later() { return {Kind::later}; }
  static GroupAction quit() { return {Kind::quit}; }
  bool operator==(const GroupAction&) const = default;
};

// Asks until the answer is "1".."num_files", "S", "A", "N", "L" or "Q"
// (any case); "?" lists the answers and asks again. The end of input or
// an interrupt quits.
GroupAction prompt_action(int num_files);
// The answers, one line each, as "?" lists them.
void show_answers(int num_files);
// "  Suggested: [n] (reason) · S keeps it", and while groups of exact
// copies are left, ", A does so for all {n} exact groups".
void show_suggestion(std::size_t member, std::string_view reason, long exact_groups_left);
// 1204 as "1,204".
std::string count_text(std::int64_t n);

// What A is about to do, for its question and its summary.
struct BulkKeep {
  long groups = 0;
  long files = 0;
  std::int64_t bytes = 0;  // freed by the moves
};
// Asks whether to go on with `plan`, moving into the quarantine folder
// `dups_name`; only "yes" (any case) does. End of input or an interrupt
// answers no.
bool confirm_bulk_keep(const BulkKeep& plan, std::string_view dups_name);
// The progress line while A moves: a bar, bytes, count and time left.
std::string bulk_progress_text(const BulkKeep& done, const BulkKeep& plan, std::chrono::seconds left);
// The one line after A: what was done, and whether Ctrl-C stopped it.
void show_bulk_summary(const BulkKeep& done, const BulkKeep& plan, long not_moved, bool stopped);
// The dim line under the members of a group that is not one of exact
// copies, when every member's digest is known: "Contents differ: 3
// versions among 4 files", or "Contents are identical".
std::optional<std::string> contents_line(const DupGroup& group);
// True for a moved record whose content exists nowhere else in the tree.
using OnlyCopy = std::function<bool(const FileInfo&)>;
// `moved`: the records really moved; `not_moved`: the others, whose
// failures were reported as they happened.
void show_group_resolved(const FileInfo& kept, const std::vector<const FileInfo*>& moved,
                         const std::vector<const FileInfo*>& not_moved = {}, const OnlyCopy& only_copy = {});
// After keeping the folder `kept` of identical folders: each other
// folder with the files moved out of it, and how many stayed.
void show_folders_resolved(std::string_view kept, const std::vector<std::pair<std::string, long>>& moved,
                           long not_moved);
std::string human_size(std::int64_t n);
// The local calendar date "YYYY-MM-DD", or "????-??-??" for a time the
// conversion cannot represent.
std::string human_mtime(double mtime);
