#include "quarantine/restore.h"
#include "quarantine/restore_os.h"

#include "console/console.h"
#include "os/beneath.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "quarantine/move_log.h"
#include "quarantine/mover.h"
#include "quarantine/mover_detail.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> PROBLEM_DIRNAMES = {UNREADABLE_DIRNAME, ZERO_BYTE_DIRNAME};

// ---- Reading the log -------------------------------------------------------

const std::string SEPARATOR(1, static_cast<char>(fs::path::preferred_separator));

// Other roots than this many in one log are not looked for: no real
// folder was renamed that often.
constexpr std::size_t MAX_EARLIER_ROOTS = 8;

void add_unique(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

// `prefix` as each form of the log may have written it.
void add_logged_forms(std::vector<std::string>& list, const std::string& prefix) {
  add_unique(list, prefix);
  add_unique(list, move_log::escape_path(prefix));
  add_unique(list, text::escape_controls(prefix));
}

// The other roots whose quarantine folder the log's lines of the current
// form name (the part of a path before the quarantine folder's name), as
// those names read back.
std::vector<std::string> roots_in_log(std::string_view log, const std::string& current) {
  std::vector<std::string> roots;
  constexpr std::string_view ARROW = "\t->\t";
  std::size_t pos = 0;
  while (pos < log.size() && roots.size() < MAX_EARLIER_ROOTS) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t arrow = line.find(ARROW);
    if (arrow == std::string_view::npos || std::count(line.begin(), line.end(), '\t') != 2) continue;
    for (std::string_view part : {line.substr(0, arrow), line.substr(arrow + ARROW.size())})
      for (std::string_view name : ALL_DUPS_DIRNAMES) {
        const std::string marker = std::string(SEPARATOR).append(name).append(SEPARATOR);
        const std::size_t at = part.find(marker);
        if (at == std::string_view::npos || at == 0) continue;
        if (std::optional<std::string> r = move_log::unescape_path(part.substr(0, at)); r && *r != current)
          add_unique(roots, std::move(*r));
      }
  }
  return roots;
}

// A relative path the mover can have written: no empty, "." or ".."
// component, and no quarantine folder on the way.
bool is_plain_rel(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || is_dups_dirname(part)) return false;
    start = end + 1;
  }
  return true;
}

// Hands `take` each reading of `logged` that lies below one of `prefixes`,
// as a path relative to it, most likely first, until it returns true (then
// so does the call). Inside the quarantine folder (`in_quarantine`) the
// log's own name is never a moved file's: no line may move the log into
// the tree.
bool find_rel_below(std::string_view logged, bool raw, const std::vector<std::string>& prefixes, bool in_quarantine,
                    const std::function<bool(const std::string&)>& take) {
  return move_log::find_reading(logged, raw, [&](const std::string& reading) {
    for (const std::string& prefix : prefixes)
      if (reading.starts_with(prefix)) {
        std::string rel = reading.substr(prefix.size());
        if (platform::BACKSLASH_PATHS) std::replace(rel.begin(), rel.end(), '\\', '/');
        if (!is_plain_rel(rel) || (in_quarantine && mover_detail::is_reserved_name(rel, true))) continue;
        if (take(rel)) return true;
      }
    return false;
  });
}

bool is_collision_name_of(std::string_view name, std::string_view original) {
  const text::NameParts parts = text::split_name(original);
  if (!name.starts_with(parts.stem) || !name.ends_with(parts.suffix)) return false;
  if (name.size() < parts.stem.size() + parts.suffix.size() + 2) return false;
  const std::string_view middle = name.substr(parts.stem.size(), name.size() - parts.stem.size() - parts.suffix.size());
  if (middle[0] != '_' || middle[1] == '0') return false;
  return middle.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

std::string_view folder_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

// ---- The file work ------------------------------------------------------------

// True when an entry of any kind is at `rel` below the folder open at
// `base`; false when nothing is there (or the way there is not a plain
// folder). OsError when it cannot be looked at.
bool entry_exists(int base, std::string_view rel, const fs::path& shown) {
  return restore_os::entry_facts(base, rel, shown).has_value();
}

// Reads up to `size` bytes at `offset`, fewer only at the end; false on a
// failure.
bool read_block(int fd, char* buf, std::size_t size, std::uint64_t offset, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const long long n = file_io::read_at(fd, buf + *got, size - *got, offset + *got);
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

bool same_bytes(int a, int b) {
  std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
  for (std::uint64_t offset = 0;;) {
    std::size_t got_a = 0, got_b = 0;
    if (!read_block(a, buf_a.data(), buf_a.size(), offset, &got_a) ||
        !read_block(b, buf_b.data(), buf_b.size(), offset, &got_b))
      return false;
    if (got_a != got_b || std::memcmp(buf_a.data(), buf_b.data(), got_a) != 0) return false;
    if (got_a == 0) return true;
    offset += got_a;
  }
}

// True when the two entries hold the same thing: files with the same
// bytes, links with the same target, or pipes, sockets or devices of the
// same kind. What cannot be read counts as different.
bool same_content(int base_a, std::string_view rel_a, const fs::path& shown_a, int base_b, std::string_view rel_b,
                  const fs::path& shown_b) {
  using restore_os::EntryKind;
  try {
    const std::optional<restore_os::EntryFacts> a = restore_os::entry_facts(base_a, rel_a, shown_a);
    const std::optional<restore_os::EntryFacts> b = restore_os::entry_facts(base_b, rel_b, shown_b);
    if (!a || !b || a->kind != b->kind) return false;
    switch (a->kind) {
      case EntryKind::file: {
        if (a->size != b->size) return false;
        const UniqueFd fa = restore_os::open_file(base_a, rel_a, shown_a);
        const UniqueFd fb = restore_os::open_file(base_b, rel_b, shown_b);
        return same_bytes(fa.get(), fb.get());
      }
      case EntryKind::link: {
        const std::optional<std::string> ta = restore_os::link_target(base_a, rel_a, shown_a);
        const std::optional<std::string> tb = restore_os::link_target(base_b, rel_b, shown_b);
        return ta && tb && *ta == *tb;
      }
      case EntryKind::folder:
        return false;
      default:
        return a->device_number == b->device_number;
    }
  } catch (const OsError&) {
    return false;
  }
}

// Removes every empty folder below the folder open at `fd` (that folder
// itself stays), deepest first. A folder that is not empty, or that cannot
// be looked into, stays.
void remove_empty_folders(int fd) {
  for (const std::string& name : restore_os::subfolders(fd)) {
    UniqueFd sub;
    try {
      sub = beneath::open_child_dir(fd, name);
    } catch (const OsError&) {
      continue;
    }
    remove_empty_folders(sub.get());
    sub.reset();
    restore_os::remove_folder_if_empty(fd, name);
  }
}

// ---- One restore -------------------------------------------------------------

class Restore {
 public:
  Restore(const fs::path& root, const std::optional<std::string>& only)
      : root_path_(root), mover_(root), dups_path_(mover_.dups_dir), only_(only) {}

  int run();

 private:
  void restore_one(const QuarantinedFile& file);
  void note_taken(const QuarantinedFile& file, const fs::path& from, const fs::path& to);
  void print_summary() const;
  // True when an entry is at `rel` in the quarantine folder. The readings
  // of a line differ in their names, seldom in their folders: a folder
  // found missing once is not looked for again.
  bool in_quarantine(const std::string& rel);
  // True when `text` names no folder now, or this very root: the root as
  // it was named before it was renamed or mounted elsewhere. A folder that
  // is still another root keeps its lines.
  bool is_earlier_name_of_root(const std::string& text) const;

  // Puts the quarantined entry back at its original place, making the
  // folders on the way; never replaces anything (OsError EEXIST when the
  // place is taken) and never follows a link on either side.
  void move_back(const QuarantinedFile& file);

  fs::path root_path_;
  Mover mover_;
  fs::path dups_path_;
  std::optional<std::string> only_;
  UniqueFd root_;
  UniqueFd dups_;
  RestoreTotals totals_;
  std::unordered_set<std::string> missing_folders_;
};

int Restore::run() {
  Console& c = console();
  root_ = beneath::open_dir_path(root_path_);
  const fs::path log_path = dups_path_ / MOVE_LOG_FILENAME;
  std::optional<std::string> log;
  try {
    dups_ = beneath::open_child_dir(root_.get(), platform::path_text(dups_path_.filename()));
    log = restore_os::read_log(dups_.get(), log_path);
  } catch (const OsError& e) {
    if (e.code() == EMLINK) {
      c.print(
          "\n[red]Not restoring: the move log {} has a second name (a hard link), which may lead outside the "
          "folder; it is neither read nor written.[/red]",
          {platform::path_text(log_path)});
      return 1;
    }
    if (e.code() != ENOENT) throw;
  }
  if (!log) {
    c.print("\n[yellow]Nothing to restore: there is no move log at {}.[/yellow]", {platform::path_text(log_path)});
    return 0;
  }
  c.print("\nRestoring from [bold]{}[/bold] ...", {platform::path_text(dups_path_)});
  long unreadable_lines = 0;
  const std::vector<QuarantinedFile> files = files_to_restore(
      *log, root_path_, [&](const std::string& rel) { return in_quarantine(rel); }, &unreadable_lines,
      [&](const std::string& text) { return is_earlier_name_of_root(text); });
  if (unreadable_lines > 0)
    c.print("  [dim]{} line(s) of the log name no move into this quarantine folder; passed over.[/dim]",
            {std::to_string(unreadable_lines)});
  for (const QuarantinedFile& f : files)
    if (!only_ || restore_pattern_matches(*only_, f.original_rel)) restore_one(f);
  file_io::flush_file_in(dups_.get(), MOVE_LOG_FILENAME);
  remove_empty_folders(dups_.get());
  print_summary();
  return totals_.failed == 0 ? 0 : 1;
}

void Restore::restore_one(const QuarantinedFile& file) {
  Console& c = console();
  // In the system's form (UTF-8 names, its separator) for the messages and the log.
  const fs::path from = dups_path_ / platform::path_from_text(platform::shown_rel(file.quarantined_rel));
  const fs::path to = root_path_ / platform::path_from_text(platform::shown_rel(file.original_rel));
  try {
    if (!entry_exists(dups_.get(), file.quarantined_rel, from)) {
      if (entry_exists(root_.get(), file.original_rel, to)) {
        // A move that was refused after its line was written, or a file
        // put back by hand: it is where it belongs.
        c.print("  [dim]In its place:[/dim] {} [dim](not in the quarantine folder)[/dim]",
                {platform::shown_rel(file.original_rel)});
        ++totals_.already_there;
        return;
      }
      c.print("  [dim]Not in the quarantine folder any more: {} (was {})[/dim]",
              {platform::shown_rel(file.quarantined_rel), platform::shown_rel(file.original_rel)});
      ++totals_.missing;
      return;
    }
    if (entry_exists(root_.get(), file.original_rel, to)) {
      note_taken(file, from, to);
      return;
    }
    move_back(file);
  } catch (const OsError& e) {
    if (e.code() == EEXIST) {  // taken between the test and the move
      note_taken(file, from, to);
      return;
    }
    c.print("  [red]Not restored: {}: {}[/red]", {platform::shown_rel(file.original_rel), e.what()});
    ++totals_.failed;
    return;
  }
  ++totals_.restored;
  c.print("  [green]Restored:[/green] {}", {platform::shown_rel(file.original_rel)});
  try {
    // Flushed once at the end: a line lost to a crash leaves a file the
    // next restore finds in its place.
    file_io::append_line(dups_.get(), MOVE_LOG_FILENAME, move_log::format_line(from, to),
                         dups_path_ / MOVE_LOG_FILENAME, file_io::Flush::later);
  } catch (const OsError& e) {
    // The file is back all the same: the next restore finds it in its place.
    c.print("  [yellow]Warning: the move log could not record this: {}[/yellow]", {e.what()});
  }
}

void Restore::move_back(const QuarantinedFile& file) {
  mover_.move_noreplace_beneath(platform::path_text(dups_path_.filename()) + "/" + file.quarantined_rel,
                                file.original_rel);
}

void Restore::note_taken(const QuarantinedFile& file, const fs::path& from, const fs::path& to) {
  Console& c = console();
  if (same_content(dups_.get(), file.quarantined_rel, from, root_.get(), file.original_rel, to)) {
    c.print("  [dim]Already there:[/dim] {} [dim](the copy stays at {})[/dim]",
            {platform::shown_rel(file.original_rel), platform::shown_rel(file.quarantined_rel)});
    ++totals_.already_there;
    return;
  }
  c.print("  [yellow]Conflict:[/yellow] {} holds other content; {} stays in the quarantine folder",
          {platform::shown_rel(file.original_rel), platform::shown_rel(file.quarantined_rel)});
  ++totals_.conflicts;
}

bool Restore::in_quarantine(const std::string& rel) {
  const std::string folder(folder_of(rel));
  if (missing_folders_.count(folder)) return false;
  try {
    if (!folder.empty() && !entry_exists(dups_.get(), folder, dups_path_ / folder)) {
      missing_folders_.insert(folder);
      return false;
    }
    return entry_exists(dups_.get(), rel, dups_path_ / rel);
  } catch (const OsError&) {
    return false;  // cannot be looked at: not a reading to choose
  }
}

bool Restore::is_earlier_name_of_root(const std::string& text) const {
  const std::optional<file_io::OpenStatus> then = file_io::status_of_path(platform::path_from_text(text));
  if (!then) return true;
  const std::optional<file_io::OpenStatus> now = file_io::status_of(root_.get());
  return now && then->device == now->device && then->inode == now->inode;
}

void Restore::print_summary() const {
  Console& c = console();
  c.newline();
  c.rule("dim");
  c.print("[bold]Restore complete.[/bold]");
  c.print("  Restored       : {}", {std::to_string(totals_.restored)});
  c.print("  Already there  : {}", {std::to_string(totals_.already_there)});
  c.print("  Conflicts      : {}", {std::to_string(totals_.conflicts)});
  c.print("  Missing        : {}", {std::to_string(totals_.missing)});
  if (totals_.failed > 0) c.print("  [red]Failed         : {}[/red]", {std::to_string(totals_.failed)});
}

}  // namespace

std::vector<QuarantinedFile> files_to_restore(std::string_view log_text, const fs::path& root,
                                              const QuarantineProbe& exists, long* unreadable_lines,
                                              const EarlierRootProbe& earlier_root) {
  // The root as it is named now, and as the log named it when the folder
  // was elsewhere (renamed, or its disk mounted at another place).
  std::vector<std::string> root_prefixes;
  root_prefixes.push_back(platform::path_text(root) + SEPARATOR);
  if (earlier_root)
    for (const std::string& r : roots_in_log(log_text, platform::path_text(root)))
      if (earlier_root(r)) add_unique(root_prefixes, r + SEPARATOR);
  std::vector<std::string> quarantine_prefixes;  // as the names read back
  for (const std::string& root_prefix : root_prefixes)
    for (std::string_view name : ALL_DUPS_DIRNAMES) {
      std::string prefix = root_prefix;
      prefix.append(name).append(SEPARATOR);
      quarantine_prefixes.push_back(std::move(prefix));
    }
  std::vector<std::string> logged_quarantine, logged_root;  // as the log may hold them
  for (const std::string& p : quarantine_prefixes) add_logged_forms(logged_quarantine, p);
  for (const std::string& p : root_prefixes) add_logged_forms(logged_root, p);

  // Latest line first wins: each file keeps the number of its latest line.
  std::map<std::string, std::size_t> line_of;
  std::map<std::size_t, QuarantinedFile> by_line;
  std::size_t line_no = 0;
  for (const move_log::Record& r :
       move_log::split_records(log_text, logged_quarantine, logged_root, unreadable_lines)) {
    ++line_no;
    // The reading that is there; of two, one not taken by an earlier line
    // (two files whose names an older log wrote alike). Each reading is
    // made and looked for once, and none after the one that is there.
    std::optional<std::string> first, free_there, taken_there;
    find_rel_below(r.dst, r.raw, quarantine_prefixes, true, [&](const std::string& q) {
      if (!first) first = q;
      if (line_of.count(q)) {
        if (!taken_there && exists(q)) taken_there = q;
        return false;
      }
      if (!exists(q)) return false;
      free_there = q;
      return true;
    });
    if (first) {
      const std::string quarantined = free_there ? *free_there : taken_there ? *taken_there : *first;
      std::optional<std::string> first_origin, fitting;
      find_rel_below(r.src, r.raw, root_prefixes, false, [&](const std::string& o) {
        if (!first_origin) first_origin = o;
        if (!is_quarantine_place_of(quarantined, o)) return false;
        fitting = o;
        return true;
      });
      if (!first_origin) {
        if (unreadable_lines) ++*unreadable_lines;
        continue;
      }
      if (auto it = line_of.find(quarantined); it != line_of.end()) by_line.erase(it->second);
      line_of[quarantined] = line_no;
      by_line[line_no] = QuarantinedFile{quarantined, fitting ? *fitting : *first_origin};
      continue;
    }
    // A move back out of the quarantine folder.
    bool out_of_quarantine = false;
    std::optional<std::string> known;
    find_rel_below(r.src, r.raw, quarantine_prefixes, true, [&](const std::string& q) {
      out_of_quarantine = true;
      if (!line_of.count(q)) return false;
      known = q;
      return true;
    });
    if (!out_of_quarantine) {
      if (unreadable_lines) ++*unreadable_lines;
      continue;
    }
    if (!known) continue;
    by_line.erase(line_of[*known]);
    line_of.erase(*known);
  }
  std::vector<QuarantinedFile> files;
  files.reserve(by_line.size());
  for (auto& [line, file] : by_line) files.push_back(std::move(file));
  return files;
}

bool is_quarantine_place_of(std::string_view quarantined_rel, std::string_view original_rel) {
  auto fits = [&](const std::string& natural) {
    if (quarantined_rel == natural) return true;
    return folder_of(quarantined_rel) == folder_of(natural) &&
           is_collision_name_of(text::last_component(quarantined_rel), text::last_component(natural));
  };
  if (fits(std::string(original_rel))) return true;
  for (std::string_view sub : PROBLEM_DIRNAMES)
    if (fits(std::string(sub) + "/" + std::string(original_rel))) return true;
  return false;
}

bool restore_pattern_matches(std::string_view pattern, std::string_view rel_path) {
  return wildcard_match(text::decode(text::lower(pattern)), text::decode(text::lower(rel_path)));
}

int run_restore(const fs::path& root, const std::optional<std::string>& only) { return Restore(root, only).run(); }
