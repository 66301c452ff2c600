#include "restore.h"
#include "file_io.h"

#include "beneath.h"
#include "move_log.h"
#include "mover.h"
#include "os_error.h"
#include "scanner.h"
#include "text.h"
#include "ui.h"
#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> PROBLEM_DIRNAMES = {UNREADABLE_DIRNAME, ZERO_BYTE_DIRNAME};

// A log larger than this is not read: no real run writes one.
constexpr off_t MAX_LOG_BYTES = off_t{1} << 30;

// ---- Reading the log -------------------------------------------------------

void add_unique(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

// `prefix` as each form of the log may have written it.
void add_logged_forms(std::vector<std::string>& list, const std::string& prefix) {
  add_unique(list, prefix);
  add_unique(list, move_log::escape_path(prefix));
  add_unique(list, text::escape_controls(prefix));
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

// The readings of `logged` that lie below one of `prefixes`, as paths
// relative to it.
std::vector<std::string> rels_below(std::string_view logged, bool raw, const std::vector<std::string>& prefixes) {
  std::vector<std::string> rels;
  for (const std::string& reading : move_log::readings(logged, raw))
    for (const std::string& prefix : prefixes)
      if (reading.starts_with(prefix) && is_plain_rel(std::string_view(reading).substr(prefix.size())))
        add_unique(rels, reading.substr(prefix.size()));
  return rels;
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

// ---- The file system, below a folder and never through a link -------------

// The folder that holds the last component of `rel`, below `base`.
UniqueFd open_parent(int base, std::string_view rel) { return beneath::open_dir(base, beneath::split_last(rel).first); }

std::string last_name(std::string_view rel) { return std::string(beneath::split_last(rel).second); }

// The status of the entry itself; no value when nothing is there (or the
// way there is not a plain folder).
std::optional<struct stat> entry_status(int base, std::string_view rel, const fs::path& shown) {
  try {
    UniqueFd parent = open_parent(base, rel);
    return beneath::entry_status(parent.get(), last_name(rel), shown);
  } catch (const OsError& e) {
    if (beneath::leads_nowhere(e.code())) return std::nullopt;
    throw;
  }
}

// A regular file opened for reading: never a link, never blocking on a pipe.
UniqueFd open_regular(int base, std::string_view rel, const fs::path& shown) {
  UniqueFd parent = open_parent(base, rel);
  UniqueFd fd(
      ::openat(parent.get(), last_name(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) throw last_os_error(shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw last_os_error(shown);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, shown);
  return fd;
}

bool read_fully(int fd, char* buf, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::read(fd, buf + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return true;
}

bool same_bytes(int a, int b) {
  std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
  for (;;) {
    std::size_t got_a = 0, got_b = 0;
    if (!read_fully(a, buf_a.data(), buf_a.size(), &got_a) || !read_fully(b, buf_b.data(), buf_b.size(), &got_b))
      return false;
    if (got_a != got_b || std::memcmp(buf_a.data(), buf_b.data(), got_a) != 0) return false;
    if (got_a == 0) return true;
  }
}

std::optional<std::string> link_target(int base, std::string_view rel) {
  UniqueFd parent = open_parent(base, rel);
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(parent.get(), last_name(rel).c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// True when the two entries hold the same thing: files with the same
// bytes, links with the same target, or pipes, sockets or devices of the
// same kind. What cannot be read counts as different.
bool same_content(int base_a, std::string_view rel_a, const fs::path& shown_a, int base_b, std::string_view rel_b,
                  const fs::path& shown_b) {
  try {
    const std::optional<struct stat> a = entry_status(base_a, rel_a, shown_a);
    const std::optional<struct stat> b = entry_status(base_b, rel_b, shown_b);
    if (!a || !b || (a->st_mode & S_IFMT) != (b->st_mode & S_IFMT)) return false;
    if (S_ISREG(a->st_mode)) {
      if (a->st_size != b->st_size) return false;
      UniqueFd fa = open_regular(base_a, rel_a, shown_a);
      UniqueFd fb = open_regular(base_b, rel_b, shown_b);
      return same_bytes(fa.get(), fb.get());
    }
    if (S_ISLNK(a->st_mode)) return link_target(base_a, rel_a) == link_target(base_b, rel_b);
    if (S_ISDIR(a->st_mode)) return false;
    return a->st_rdev == b->st_rdev;
  } catch (const OsError&) {
    return false;
  }
}

// ---- The quarantine folder ---------------------------------------------------

std::optional<std::string> read_log(int dups, const fs::path& shown) {
  UniqueFd fd(::openat(dups, std::string(MOVE_LOG_FILENAME).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::nullopt;
    throw last_os_error(shown);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw last_os_error(shown);
  if (!S_ISREG(st.st_mode)) throw os_error(EINVAL, shown);
  if (st.st_size > MAX_LOG_BYTES) throw os_error(EFBIG, shown);
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  if (!read_fully(fd.get(), content.data(), content.size(), &got)) throw last_os_error(shown);
  content.resize(got);
  return content;
}

// Appends one line and flushes it: the log must know of every move back,
// or the next restore would report the file missing.
void append_log(int dups, const std::string& line, const fs::path& shown) {
  UniqueFd fd(::openat(dups, std::string(MOVE_LOG_FILENAME).c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.ok()) throw last_os_error(shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw os_error(EINVAL, shown);
  file_io::write_all(fd.get(), line, shown);
  ::fsync(fd.get());
}

// Removes every empty folder below the folder open at `fd` (that folder
// itself stays), deepest first. A folder that is not empty, or that cannot
// be looked into, stays.
void remove_empty_folders(int fd) {
  std::vector<std::string> subfolders;
  {
    UniqueFd dup_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup_fd.ok()) return;
    DIR* dir = ::fdopendir(dup_fd.get());
    if (!dir) return;
    dup_fd.release();  // closedir closes it now
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (e->d_type == DT_DIR ||
          (e->d_type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
        subfolders.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : subfolders) {
    UniqueFd sub;
    try {
      sub = beneath::open_child_dir(fd, name);
    } catch (const OsError&) {
      continue;
    }
    remove_empty_folders(sub.get());
    sub.reset();
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // fails, as it should, when not empty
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
};

int Restore::run() {
  Console& c = console();
  root_ = beneath::open_dir_path(root_path_.native());
  const fs::path log_path = dups_path_ / MOVE_LOG_FILENAME;
  std::optional<std::string> log;
  try {
    dups_ = beneath::open_child_dir(root_.get(), dups_path_.filename().native());
    log = read_log(dups_.get(), log_path);
  } catch (const OsError& e) {
    if (e.code() != ENOENT) throw;
  }
  if (!log) {
    c.print("\n[yellow]Nothing to restore: there is no move log at {}.[/yellow]", {log_path.native()});
    return 0;
  }
  c.print("\nRestoring from [bold]{}[/bold] ...", {dups_path_.native()});
  long unreadable_lines = 0;
  const std::vector<QuarantinedFile> files = files_to_restore(
      *log, root_path_,
      [&](const std::string& rel) {
        try {
          return entry_status(dups_.get(), rel, dups_path_ / rel).has_value();
        } catch (const OsError&) {
          return false;  // cannot be looked at: not a reading to choose
        }
      },
      &unreadable_lines);
  if (unreadable_lines > 0)
    c.print("  [dim]{} line(s) of the log name no move into this quarantine folder; passed over.[/dim]",
            {std::to_string(unreadable_lines)});
  for (const QuarantinedFile& f : files)
    if (!only_ || restore_pattern_matches(*only_, f.original_rel)) restore_one(f);
  remove_empty_folders(dups_.get());
  print_summary();
  return totals_.failed == 0 ? 0 : 1;
}

void Restore::restore_one(const QuarantinedFile& file) {
  Console& c = console();
  const fs::path from = dups_path_ / file.quarantined_rel;
  const fs::path to = root_path_ / file.original_rel;
  try {
    if (!entry_status(dups_.get(), file.quarantined_rel, from)) {
      c.print("  [dim]Not in the quarantine folder any more: {} (was {})[/dim]",
              {file.quarantined_rel, file.original_rel});
      ++totals_.missing;
      return;
    }
    if (entry_status(root_.get(), file.original_rel, to)) {
      note_taken(file, from, to);
      return;
    }
    move_back(file);
  } catch (const OsError& e) {
    if (e.code() == EEXIST) {  // taken between the test and the move
      note_taken(file, from, to);
      return;
    }
    c.print("  [red]Not restored: {}: {}[/red]", {file.original_rel, e.what()});
    ++totals_.failed;
    return;
  }
  ++totals_.restored;
  c.print("  [green]Restored:[/green] {}", {file.original_rel});
  try {
    append_log(dups_.get(), move_log::format_line(from, to), dups_path_ / MOVE_LOG_FILENAME);
  } catch (const OsError& e) {
    c.print("  [yellow]Warning: the move log could not record this: {}[/yellow]", {e.what()});
  }
}

void Restore::move_back(const QuarantinedFile& file) {
  mover_.move_noreplace_beneath(dups_path_.filename().native() + "/" + file.quarantined_rel, file.original_rel);
}

void Restore::note_taken(const QuarantinedFile& file, const fs::path& from, const fs::path& to) {
  Console& c = console();
  if (same_content(dups_.get(), file.quarantined_rel, from, root_.get(), file.original_rel, to)) {
    c.print("  [dim]Already there:[/dim] {} [dim](the copy stays at {})[/dim]",
            {file.original_rel, file.quarantined_rel});
    ++totals_.already_there;
    return;
  }
  c.print("  [yellow]Conflict:[/yellow] {} holds other content; {} stays in the quarantine folder",
          {file.original_rel, file.quarantined_rel});
  ++totals_.conflicts;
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
                                              const QuarantineProbe& exists, long* unreadable_lines) {
  const std::string root_prefix = root.native() + "/";
  std::vector<std::string> quarantine_prefixes;  // as the names read back
  quarantine_prefixes.reserve(std::size(ALL_DUPS_DIRNAMES));
  for (std::string_view name : ALL_DUPS_DIRNAMES) quarantine_prefixes.push_back(root_prefix + std::string(name) + "/");
  std::vector<std::string> logged_quarantine, logged_root;  // as the log may hold them
  for (const std::string& p : quarantine_prefixes) add_logged_forms(logged_quarantine, p);
  add_logged_forms(logged_root, root_prefix);

  // Latest line first wins: each file keeps the number of its latest line.
  std::map<std::string, std::size_t> line_of;
  std::map<std::size_t, QuarantinedFile> by_line;
  std::size_t line_no = 0;
  for (const move_log::Record& r :
       move_log::split_records(log_text, logged_quarantine, logged_root, unreadable_lines)) {
    ++line_no;
    const std::vector<std::string> into = rels_below(r.dst, r.raw, quarantine_prefixes);
    if (!into.empty()) {
      // The reading that is there; of two, one not taken by an earlier line
      // (two files whose names an older log wrote alike).
      auto there =
          std::find_if(into.begin(), into.end(), [&](const std::string& q) { return !line_of.count(q) && exists(q); });
      if (there == into.end()) there = std::find_if(into.begin(), into.end(), exists);
      const std::string& quarantined = there != into.end() ? *there : into.front();
      const std::vector<std::string> origins = rels_below(r.src, r.raw, {root_prefix});
      if (origins.empty()) {
        if (unreadable_lines) ++*unreadable_lines;
        continue;
      }
      auto fitting = std::find_if(origins.begin(), origins.end(),
                                  [&](const std::string& o) { return is_quarantine_place_of(quarantined, o); });
      const std::string& origin = fitting != origins.end() ? *fitting : origins.front();
      if (auto it = line_of.find(quarantined); it != line_of.end()) by_line.erase(it->second);
      line_of[quarantined] = line_no;
      by_line[line_no] = QuarantinedFile{quarantined, origin};
      continue;
    }
    // A move back out of the quarantine folder.
    const std::vector<std::string> out_of = rels_below(r.src, r.raw, quarantine_prefixes);
    if (out_of.empty()) {
      if (unreadable_lines) ++*unreadable_lines;
      continue;
    }
    auto known = std::find_if(out_of.begin(), out_of.end(), [&](const std::string& q) { return line_of.count(q) > 0; });
    if (known == out_of.end()) continue;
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
