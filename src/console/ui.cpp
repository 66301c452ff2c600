#include "console/ui.h"

#include "console/terminal.h"
#include "group/matcher.h"
#include "os/platform.h"
#include "review/reclaim.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

// ---------------------------------------------------------------------------
// Styles and the markup renderer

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

// Columns a code point takes in a terminal: none for combining marks and
// format characters, two for wide East Asian characters.
int column_width(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const int category = u_charType(cp);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) return 0;
  const int ea = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

int display_width(std::string_view s) {
  int w = 0;
  for (char32_t c : text::decode(s)) w += column_width(c);
  return w;
}

// The longest start of `s` that fits in `columns` terminal columns, with
// an ellipsis in place of what is cut.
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

Style style_named(std::string_view words) { return parse_style(words).value_or(Style{}); }

constexpr int FALLBACK_WIDTH = 80;
constexpr std::string_view RULE_CHAR = "\u2500";

}  // namespace

// ---------------------------------------------------------------------------
// Console

ConsoleTraits console_traits(bool is_terminal, const char* no_color, const char* term) {
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return {is_terminal, is_terminal && no_color == nullptr && !dumb, is_terminal && !dumb};
}

Console::Console()
    : traits_(console_traits(terminal::is_terminal(terminal::STANDARD_OUTPUT), std::getenv("NO_COLOR"),
                             std::getenv("TERM"))) {
  terminal::prepare_output();
}
Console::Console(std::string* sink, bool terminal, int width)
    : Console(sink, ConsoleTraits{terminal, terminal, terminal}, width) {}
Console::Console(std::string* sink, ConsoleTraits traits, int width)
    : sink_(sink), traits_(traits), fixed_width_(width) {}

void Console::emit(std::string_view s) {
  std::lock_guard lock(write_mutex_);
  if (sink_) {
    sink_->append(s);
    return;
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string Console::captured() const {
  std::lock_guard lock(write_mutex_);
  return sink_ ? *sink_ : std::string();
}

void Console::print(std::string_view tmpl, std::initializer_list<std::string_view> values, std::string_view end) {
  std::string out = render(tmpl, values, traits_.styles);
  out += end;
  emit(out);
}

void Console::newline() { emit("\n"); }

void Console::rule(std::string_view style) {
  std::string line;
  const int columns = width();  // asks the terminal: once, not per column
  for (int i = 0; i < columns; ++i) line += RULE_CHAR;
  emit(paint(line, style_named(style), traits_.styles) + "\n");
}

void Console::grid_row(std::string_view left, std::string_view left_style, std::string_view right,
                       std::string_view right_style) {
  const std::string l = text::escape_for_display(left);
  const std::string r = text::escape_for_display(right);
  const int lw = display_width(l);
  const int rw = display_width(r);
  const int w = width();
  std::string out = paint(l, style_named(left_style), traits_.styles);
  if (lw + rw <= w) {
    out.append(static_cast<size_t>(w - lw - rw), ' ');
  } else {
    out += '\n';
    out.append(static_cast<size_t>(std::max(0, w - rw)), ' ');
  }
  out += paint(r, style_named(right_style), traits_.styles);
  out += '\n';
  emit(out);
}

void Console::write_raw(std::string_view s) { emit(s); }

int Console::width() const {
  if (fixed_width_ > 0) return fixed_width_;
  if (const int columns = terminal::output_columns(); columns > 0) return columns;
  return FALLBACK_WIDTH;
}

namespace {
// Never destroyed: a spinner thread may still write while the process exits.
std::unique_ptr<Console>& console_slot() {
  static auto* slot = new std::unique_ptr<Console>(std::make_unique<Console>());
  return *slot;
}
}  // namespace

Console& console() { return *console_slot(); }

std::unique_ptr<Console> set_console(std::unique_ptr<Console> c) {
  std::swap(c, console_slot());
  return c;
}

// ---------------------------------------------------------------------------
// Line input

namespace {

int g_input_fd = terminal::STANDARD_INPUT;

LineAnswer finished(std::string line) {
  if (line.empty()) return {LineAnswer::Kind::end_of_input, {}};
  return {LineAnswer::Kind::line, std::move(line)};
}

// Input read past the end of an over-long line, for the next prompt.
std::string g_held_over;

using terminal::ReadStatus;

// Reads up to `max` bytes: what was held over first, else from the input
// once it has any, waiting with SIGINT let through.
ReadStatus read_some(const terminal::InterruptCatcher& catcher, char* buf, std::size_t max, std::size_t& got) {
  if (!g_held_over.empty()) {
    got = std::min(max, g_held_over.size());
    std::memcpy(buf, g_held_over.data(), got);
    g_held_over.erase(0, got);
    return ReadStatus::data;
  }
  return terminal::read_input(catcher, g_input_fd, buf, max, got);
}

// Drops the rest of an over-long line in blocks; what follows its end is
// held over.
ReadStatus skip_rest_of_line(const terminal::InterruptCatcher& catcher) {
  std::string block(std::size_t{1} << 16, '\0');
  for (;;) {
    std::size_t got = 0;
    const ReadStatus status = read_some(catcher, block.data(), block.size(), got);
    if (status != ReadStatus::data) return status;
    const auto line_end = std::string_view(block.data(), got).find('\n');
    if (line_end != std::string_view::npos) {
      g_held_over.insert(0, block.data() + line_end + 1, got - line_end - 1);
      return ReadStatus::data;
    }
  }
}

// The first `n` characters of `s` (an invalid byte counts as one).
std::string first_chars(std::string_view s, std::size_t n) {
  const std::u32string cps = text::decode(s);
  return text::encode(std::u32string_view(cps).substr(0, n));
}

}  // namespace

int set_input_fd(int fd) {
  g_held_over.clear();  // it came from the other input
  return std::exchange(g_input_fd, fd);
}

void discard_typed_ahead() {
  if (!terminal::is_terminal(g_input_fd)) return;
  terminal::discard_pending_input(g_input_fd);
  g_held_over.clear();
}

LineAnswer read_line_after(std::string_view prompt) {
  terminal::InterruptCatcher catcher;  // before the prompt: once it shows, an interrupt is caught
  console().write_raw(prompt);
  std::string line;
  // A byte at a time, so that a line's end is never read past.
  while (line.size() <= MAX_ANSWER_BYTES) {
    char c = 0;
    std::size_t got = 0;
    switch (read_some(catcher, &c, 1, got)) {
      case ReadStatus::interrupted:
        return {LineAnswer::Kind::interrupted, {}};
      case ReadStatus::end:
        return finished(std::move(line));
      case ReadStatus::data:
        break;
    }
    if (c == '\n') return {LineAnswer::Kind::line, std::move(line)};
    line += c;
  }
  if (skip_rest_of_line(catcher) == ReadStatus::interrupted) return {LineAnswer::Kind::interrupted, {}};
  return {LineAnswer::Kind::too_long, first_chars(line, SHOWN_LONG_ANSWER_CHARS)};
}

// ---------------------------------------------------------------------------
// Messages

void show_banner(std::string_view version) { console().print("tovrin {}", {version}); }

void show_scan_summary(long total_files, long unreadable, long zero_byte) {
  Console& c = console();
  c.newline();
  c.print("[bold]Scan complete.[/bold] Found [green]{}[/green] scannable files.", {std::to_string(total_files)}, "");
  // The folders as the system writes paths (backslashes on Windows).
  if (unreadable > 0)
    c.print("  [yellow]{} unreadable[/yellow] moved to {}",
            {std::to_string(unreadable), platform::shown_rel(".vessik_dups_tbd/unreadable/")}, "");
  if (zero_byte > 0)
    c.print("  [yellow]{} zero-byte[/yellow] moved to {}",
            {std::to_string(zero_byte), platform::shown_rel(".vessik_dups_tbd/zero_byte/")}, "");
  c.newline();
}

void show_not_scanned(std::string_view shown_rel, std::string_view reason) {
  console().print("  [yellow]Warning: {} not scanned: {}[/yellow]", {shown_rel, reason});
}

void show_final_summary(long processed, long deferred, long dismissed, long moved, long not_reviewed,
                        long pictures_over_bound) {
  Console& c = console();
  c.newline();
  c.rule("dim");
  c.print("[bold]Session complete.[/bold]");
  c.print("  Groups processed : {}", {std::to_string(processed)});
  c.print("  Files moved      : {}", {std::to_string(moved)});
  c.print("  Deferred         : {}", {std::to_string(deferred)});
  c.print("  Dismissed (N)    : {}", {std::to_string(dismissed)});
  if (not_reviewed > 0) c.print("  Not reviewed     : {}", {std::to_string(not_reviewed)});
  show_pictures_over_bound(pictures_over_bound);
  c.rule("dim");
  c.newline();
}

void show_pictures_over_bound(long count) {
  if (count <= 0) return;
  console().print(count == 1 ? "  [dim]{} picture too large to compare by look (compared by content only)[/dim]"
                             : "  [dim]{} pictures too large to compare by look (compared by content only)[/dim]",
                  {std::to_string(count)});
}

void show_skipped_scan_roots(const std::vector<std::string>& rel_paths) {
  constexpr std::size_t NAMED = 3;
  if (rel_paths.empty()) return;
  std::string named;
  for (std::size_t i = 0; i < rel_paths.size() && i < NAMED; ++i) named += (i > 0 ? ", " : "") + rel_paths[i];
  if (rel_paths.size() > NAMED) named += ", ...";
  const bool one = rel_paths.size() == 1;
  console().print(one ? "  [dim]Skipped {} folder scanned on its own before (an earlier scan root): {}[/dim]"
                      : "  [dim]Skipped {} folders scanned on their own before (earlier scan roots): {}[/dim]",
                  {std::to_string(rel_paths.size()), named});
}

void show_no_dups() { console().print("[green]No duplicate candidates found.[/green]"); }

void show_nothing_to_scan() { console().print("[yellow]No scannable files found.[/yellow]"); }

void show_error(std::string_view msg) { console().print("[bold red]Error:[/bold red] {}", {msg}); }

LineAnswer prompt_folder_line() {
  for (;;) {
    LineAnswer answer = read_line_after("Folder to scan: ");
    answer.text = text::trim(answer.text);
    if (answer.kind != LineAnswer::Kind::too_long) return answer;
    show_error(fmt::format("Answer longer than {} bytes, refused: \"{}\"", MAX_ANSWER_BYTES, answer.text));
  }
}

// ---------------------------------------------------------------------------
// Spinner

Spinner::~Spinner() {
  if (thread_.joinable()) done();
}

void Spinner::start(std::string message) {
  // Never lose track of a thread that is still drawing.
  stop_thread();
  {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
    stop_ = false;
  }
  if (console().is_terminal()) {
    thread_ = std::thread(&Spinner::run, this);
    drawing_ = true;
  }
}

// Progress reports can come for every file; only the frames, ten a second,
// pay for making the text safe to show.
void Spinner::set_message(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
}

void Spinner::stop_thread() {
  drawing_ = false;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {
// Clears what a longer earlier text left beyond the current one.
std::string_view line_end_eraser() { return console().has_line_controls() ? "\x1b[K" : ""; }
}  // namespace

void Spinner::done() {
  stop_thread();
  if (!console().is_terminal()) return;
  console().write_raw("\r" + std::string(SPINNER_ERASE_WIDTH, ' ') + "\r" + std::string(line_end_eraser()));
}

void Spinner::run() {
  std::unique_lock lock(mutex_);
  // A timed wait rather than a sleep, so that done() ends the thread at once.
  while (!wake_.wait_for(lock, interval_, [this] { return stop_; })) {
    const char* frame = SPINNER_FRAMES[idx_ % 4];
    ++idx_;
    const std::string message = message_;
    lock.unlock();
    // A line that wrapped could not be drawn over: the message is cut to
    // what fits beside the frame ("\r  |  " and three blanks) and one
    // spare column.
    const std::string shown = fit_to_columns(text::escape_for_display(message), console().width() - 9);
    console().write_raw(fmt::format("\r  {}  {}   {}", frame, shown, line_end_eraser()));
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// Group display and the action prompt

namespace {

std::string_view tier_style(Tier tier) {
  switch (tier) {
    case Tier::definite:
      return "bold red";
    case Tier::probable:
      return "yellow";
    case Tier::possible:
      return "cyan";
    case Tier::suspicious:
      return "magenta";
  }
  return "white";
}

// Exactly "1".."num_files": no sign, no leading zero, no fraction.
bool is_file_number(std::string_view s, int num_files) {
  if (s.empty() || s.size() > 10 || s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return std::stoll(std::string(s)) <= num_files;
}

std::optional<GroupAction> accepted_action(std::string_view raw, int num_files) {
  if (raw.size() == 1) {
    const char up = static_cast<char>(raw[0] >= 'a' && raw[0] <= 'z' ? raw[0] - 'a' + 'A' : raw[0]);
    if (up == 'S') return GroupAction::suggested();
    if (up == 'A') return GroupAction::all_exact();
    if (up == 'N') return GroupAction::not_a_dup();
    if (up == 'L') return GroupAction::later();
    if (up == 'Q') return GroupAction::quit();
  }
  if (is_file_number(raw, num_files)) return GroupAction::keep(std::stoul(std::string(raw)) - 1);
  return std::nullopt;
}

}  // namespace

void display_group(const DupGroup& group, long index, long total, const std::function<void()>& under_members) {
  Console& c = console();
  c.newline();
  c.rule("dim");
  c.grid_row(std::string(tier_label(group.tier)) + " \u2014 " + std::string(reason_label(group.reason)),
             tier_style(group.tier), fmt::format("  Group {} of {}", index, total), "dim");
  c.rule("dim");
  if (group.is_folder_group()) {
    const std::size_t n = group.files_per_folder();
    for (std::size_t k = 0; k < group.folders.size(); ++k) {
      std::int64_t bytes = 0;
      for (std::size_t j = 0; j < n; ++j) bytes += group.files[k * n + j]->size;
      c.print(
          "  [bold][{}][/bold] {}   [dim]({}, {})[/dim]",
          {std::to_string(k + 1), platform::shown_rel(group.folders[k]),
           n == 1 ? std::string("1 file") : count_text(static_cast<std::int64_t>(n)) + " files", human_size(bytes)});
    }
  }
  const std::vector<std::optional<std::size_t>> same_as = same_file_as(group);
  for (std::size_t i = 0; i < group.files.size() && !group.is_folder_group(); ++i) {
    const FileInfo* f = group.files[i];
    c.print("  [bold][{}][/bold] {}   [dim]({}, {})[/dim]",
            {std::to_string(i + 1), platform::shown_rel(f->rel_path), human_size(f->size), human_mtime(f->mtime)});
    // Nobody should keep a link believing it is the file.
    if (const std::optional<std::string> target = platform::link_target(f->path()))
      c.print("      [dim]link to {}[/dim]", {*target});
    // Moving a second name frees nothing.
    if (same_as[i]) c.print("      [dim]same file as [{}][/dim]", {std::to_string(*same_as[i] + 1)});
  }
  if (const std::optional<std::string> line = contents_line(group)) c.print("  [dim]{}[/dim]", {*line});
  if (under_members) under_members();
  c.newline();
}

std::optional<std::string> contents_line(const DupGroup& group) {
  if (group.tier == Tier::definite) return std::nullopt;
  std::vector<std::string> digests;
  for (const FileInfo* f : group.files) {
    if (f->sha256.empty()) return std::nullopt;  // not known for every member
    digests.push_back(f->sha256.value());
  }
  std::sort(digests.begin(), digests.end());
  const auto versions = static_cast<std::size_t>(std::unique(digests.begin(), digests.end()) - digests.begin());
  if (versions == 1) return "Contents are identical";
  return fmt::format("Contents differ: {} versions among {} files", versions, group.files.size());
}

GroupAction prompt_action(int num_files) {
  const std::string prompt =
      fmt::format("Keep which file? (1-{} to keep, N=not a dup, L=ask me later, Q=quit): ", num_files);
  for (;;) {
    discard_typed_ahead();
    const LineAnswer answer = read_line_after(prompt);
    if (answer.kind == LineAnswer::Kind::end_of_input || answer.kind == LineAnswer::Kind::interrupted) {
      console().print("\n[dim]Interrupted \u2014 saving state and exiting.[/dim]");
      return GroupAction::quit();
    }
    const std::string raw = text::trim(answer.text);
    if (answer.kind == LineAnswer::Kind::line && raw == "?") {
      show_answers(num_files);
      continue;
    }
    if (answer.kind == LineAnswer::Kind::line)
      if (auto accepted = accepted_action(raw, num_files)) return *accepted;
    console().print("  [red]Invalid input \"{}\". Enter a number 1-{}, N, L, or Q.[/red]",
                    {raw, std::to_string(num_files)});
  }
}

void show_answers(int num_files) {
  Console& c = console();
  c.print("  [bold]1-{}[/bold]  keep that one; the others move into the quarantine folder",
          {std::to_string(num_files)});
  c.print("  [bold]S[/bold]    keep the suggested one");
  c.print("  [bold]A[/bold]    keep the suggested one in every group of exact copies left (asks first)");
  c.print("  [bold]N[/bold]    not a duplicate: never asked again");
  c.print("  [bold]L[/bold]    ask me later: after the new groups of the next run");
  c.print("  [bold]Q[/bold]    quit; every answer so far is saved");
  c.print("  [bold]?[/bold]    this list");
}

std::string count_text(std::int64_t n) {
  const std::string digits = std::to_string(n);
  const std::size_t sign = n < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (std::size_t i = sign; i < digits.size(); ++i) {
    if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void show_suggestion(std::size_t member, std::string_view reason, long exact_groups_left) {
  std::string answers = "S keeps it";
  if (exact_groups_left == 1) answers += ", A does so for the 1 exact group";
  if (exact_groups_left > 1)
    answers += fmt::format(", A does so for all {} exact groups", count_text(exact_groups_left));
  console().print("  [dim]Suggested: [{}] ({}) \u00b7 {}[/dim]", {std::to_string(member + 1), reason, answers});
}

namespace {
std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return count_text(n) + " " + std::string(n == 1 ? one : many);
}
}  // namespace

bool confirm_bulk_keep(const BulkKeep& plan, std::string_view dups_name) {
  const std::string question =
      fmt::format("Keep the suggested file in {} of exact copies and move {} ({}) into {}? Type yes to go on: ",
                  plural(plan.groups, "group", "groups"), plural(plan.files, "file", "files"), human_size(plan.bytes),
                  text::escape_for_display(dups_name));
  discard_typed_ahead();
  const LineAnswer answer = read_line_after(question);
  if (answer.kind == LineAnswer::Kind::line && text::lower(text::trim(answer.text)) == "yes") return true;
  if (answer.kind != LineAnswer::Kind::line && answer.kind != LineAnswer::Kind::too_long) console().newline();
  console().print("  [dim]Nothing moved.[/dim]");
  return false;
}

std::string bulk_progress_text(const BulkKeep& done, const BulkKeep& plan, std::chrono::seconds left) {
  constexpr int BAR = 20;
  const double part = plan.bytes > 0   ? static_cast<double>(done.bytes) / static_cast<double>(plan.bytes)
                      : plan.files > 0 ? static_cast<double>(done.files) / static_cast<double>(plan.files)
                                       : 1.0;
  const int filled = std::clamp(static_cast<int>(part * BAR), 0, BAR);
  return fmt::format(
      "Moving [{}{}] {} of {}, {}/{} files, {} left", std::string(static_cast<std::size_t>(filled), '#'),
      std::string(static_cast<std::size_t>(BAR - filled), '.'), human_size(done.bytes), human_size(plan.bytes),
      count_text(done.files), count_text(plan.files),
      left.count() >= 60 ? fmt::format("{} min", (left.count() + 59) / 60) : fmt::format("{} s", left.count()));
}

void show_bulk_summary(const BulkKeep& done, const BulkKeep& plan, long not_moved, bool stopped) {
  std::string line =
      stopped ? fmt::format("Stopped after {} of {}: ", count_text(done.groups), plural(plan.groups, "group", "groups"))
              : fmt::format("Kept the suggested file in {}: ", plural(done.groups, "group", "groups"));
  line += fmt::format("{} moved ({})", plural(done.files, "file", "files"), human_size(done.bytes));
  if (not_moved > 0) line += fmt::format(", {} not moved (see the warnings above)", count_text(not_moved));
  line += stopped ? "; the other groups stay for the review." : ".";
  console().print(stopped ? "  [yellow]{}[/yellow]" : "  [green]{}[/green]", {line});
}

void show_folders_resolved(std::string_view kept, const std::vector<std::pair<std::string, long>>& moved,
                           long not_moved) {
  console().print("  [green]Kept:[/green] {}", {platform::shown_rel(kept)});
  for (const auto& [folder, files] : moved)
    console().print("  [dim]Moved:[/dim] {}   [dim]({} {})[/dim]",
                    {platform::shown_rel(folder), count_text(files), files == 1 ? "file" : "files"});
  if (not_moved > 0)
    console().print("  [yellow]Not moved:[/yellow] {} {} (see the warnings above)",
                    {count_text(not_moved), not_moved == 1 ? "file" : "files"});
}

void show_group_resolved(const FileInfo& kept, const std::vector<const FileInfo*>& moved,
                         const std::vector<const FileInfo*>& not_moved, const OnlyCopy& only_copy) {
  console().print("  [green]Kept:[/green] {}", {platform::shown_rel(kept.rel_path)});
  for (const FileInfo* f : moved)
    console().print(only_copy && only_copy(*f) ? "  [dim]Moved:[/dim] {}   [yellow](only copy of its content)[/yellow]"
                                               : "  [dim]Moved:[/dim] {}",
                    {platform::shown_rel(f->rel_path)});
  for (const FileInfo* f : not_moved)
    console().print("  [yellow]Not moved:[/yellow] {}", {platform::shown_rel(f->rel_path)});
}

std::string human_size(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  constexpr std::array<std::string_view, 4> UNITS{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(n) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < UNITS.size()) {
    value /= 1024.0;
    ++unit;
  }
  // fmt rounds the exact binary value, half to even, as printf's "%.1f" does.
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

std::string human_mtime(double mtime) {
  constexpr const char* UNKNOWN = "?\?\?\?-?\?-?\?";  // "????-??-??", escaped against trigraphs
  if (!std::isfinite(mtime)) return UNKNOWN;
  const double seconds = std::floor(mtime);
  // The largest time_t rounds up to a power of two as a double, so
  // anything at or BEYOND it does not fit.
  constexpr auto LOWEST = static_cast<double>(std::numeric_limits<std::time_t>::min());
  constexpr auto BEYOND = static_cast<double>(std::numeric_limits<std::time_t>::max());
  if (seconds < LOWEST || seconds >= BEYOND) return UNKNOWN;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!platform::local_time(t, tm)) return UNKNOWN;
  const long year = tm.tm_year + 1900L;
  if (year < 0 || year > 9999) return UNKNOWN;
  return fmt::format("{:04}-{:02}-{:02}", year, tm.tm_mon + 1, tm.tm_mday);
}
