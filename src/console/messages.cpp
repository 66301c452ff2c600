#include "console/messages.h"

#include "console/console.h"
#include "os/platform.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>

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
