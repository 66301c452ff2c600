#include "scanner.h"
#include "unique_fd.h"

#include "file_io.h"

#include "hasher.h"
#include "mover.h"
#include "os_error.h"
#include "platform.h"
#include "text.h"
#include "thread_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <unordered_map>
#include <cerrno>
#include <utility>

namespace fs = std::filesystem;

FileInfo::FileInfo(std::filesystem::path the_path, std::string the_rel_path, std::int64_t the_size, double the_mtime,
                   std::optional<std::string> the_sha256, std::optional<std::string> the_phash, std::string the_norm_name)
    : path(std::move(the_path)),
      rel_path(std::move(the_rel_path)),
      size(the_size),
      mtime(the_mtime),
      sha256(std::move(the_sha256)),
      phash(std::move(the_phash)),
      norm_name(std::move(the_norm_name)) {
  if (norm_name.empty()) norm_name = normalize_name(text::split_name(path.filename().native()).stem);
}

namespace {

// Entries that mark a folder as the root of an earlier scan, in test order.
constexpr std::array<std::string_view, 3> PRIOR_ROOT_MARKERS = {STATE_FILENAME, DUPS_DIRNAME, LEGACY_DUPS_DIRNAME};
// The program's own files, never scanned wherever they lie.
constexpr std::array<std::string_view, 3> BOOKKEEPING_NAMES = {STATE_FILENAME, HASH_CACHE_FILENAME, IGNORE_FILENAME};

// The ignore file is read whole; beyond this it is no list of patterns.
constexpr std::uint64_t MAX_IGNORE_FILE_BYTES = std::uint64_t{64} << 20;

// Pauses before trying again a call that failed because the system ran
// short (descriptors, memory) or was interrupted: a full second in all.
constexpr std::array<std::chrono::milliseconds, 6> RETRY_PAUSES = {
    std::chrono::milliseconds(2),  std::chrono::milliseconds(8),   std::chrono::milliseconds(30),
    std::chrono::milliseconds(80), std::chrono::milliseconds(250), std::chrono::milliseconds(630)};

// Calls `attempt` (0 or an errno value) until it succeeds, fails for a
// reason of the file's own, or keeps failing for lack of resources.
template <class Attempt>
int retrying_resource_errors(Attempt attempt) {
  int err = attempt();
  for (std::chrono::milliseconds pause : RETRY_PAUSES) {
    if (err == 0 || !is_resource_error(err)) return err;
    std::this_thread::sleep_for(pause);
    err = attempt();
  }
  return err;
}

// Opens a folder below `dirfd` (or the absolute `name`) for listing,
// never through a link. No descriptor when the folder cannot be opened;
// OsError when the system keeps lacking the resources to open it.
UniqueFd open_folder(int dirfd, const std::string& name, const std::string& shown, bool follow_link = false) {
  UniqueFd fd;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  const int err = retrying_resource_errors([&] {
    fd.reset(::openat(dirfd, name.c_str(), flags));
    return fd.ok() ? 0 : errno;
  });
  if (is_resource_error(err)) throw os_error(err, shown);
  return fd;
}

bool is_bookkeeping_name(std::string_view name) {
  for (std::string_view b : BOOKKEEPING_NAMES)
    if (name == b) return true;
  return false;
}

std::string join_rel(std::string_view folder_rel, std::string_view name) {
  std::string rel;
  rel.reserve(folder_rel.size() + 1 + name.size());
  if (!folder_rel.empty()) {
    rel += folder_rel;
    rel += '/';
  }
  rel += name;
  return rel;
}

// `sub` below the folder open at `dirfd` is a prior scan root. Links are
// followed, so a dangling marker does not count; nor does one that cannot
// be tested at all (a folder we may not search, such as another user's
// lost+found): such a folder is then passed over by the walk itself.
bool prior_scan_root_at(int dirfd, const std::string& sub) {
  for (std::string_view marker : PRIOR_ROOT_MARKERS) {
    const std::string probe = sub + "/" + std::string(marker);
    struct stat st {};
    if (::fstatat(dirfd, probe.c_str(), &st, 0) == 0) return true;
  }
  return false;
}

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case U'\v': case U'\f': case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// The end (one past the ']') of the bracket set opening at p[open], or
// npos when it is never closed. A ']' right after "[" or "[!" is a member.
size_t set_end(std::u32string_view p, size_t open) {
  size_t j = open + 1;
  if (j < p.size() && p[j] == U'!') ++j;
  if (j < p.size() && p[j] == U']') ++j;
  while (j < p.size() && p[j] != U']') ++j;
  return j < p.size() ? j + 1 : std::u32string_view::npos;
}

bool set_matches(std::u32string_view p, size_t open, size_t end, char32_t c) {
  size_t k = open + 1;
  const size_t close = end - 1;
  const bool negated = p[k] == U'!';
  if (negated) ++k;
  bool found = false;
  while (k < close) {
    if (k + 2 < close && p[k + 1] == U'-') {  // a range, unless the '-' is last
      found = found || (p[k] <= c && c <= p[k + 2]);
      k += 3;
    } else {
      found = found || p[k] == c;
      ++k;
    }
  }
  return found != negated;
}

// The ignore patterns, lower-cased and decoded once per scan. Most patterns
// are a plain name, a prefix before one '*' or a suffix after one; those,
// when ASCII, are compared as bytes of the lower-cased text, which gives
// the same answer as the general match (an ASCII byte always decodes to
// itself and is never swallowed by a stray byte before it) without
// decoding every name.
class IgnoreMatcher {
 public:
  explicit IgnoreMatcher(const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) patterns_.push_back(compile(p));
  }
  bool empty() const { return patterns_.empty(); }

  bool matches(std::string_view name, std::string_view rel_path) const {
    if (patterns_.empty()) return false;
    const std::string n = text::lower(name);
    const std::string r = text::lower(rel_path);
    std::optional<std::u32string> n32, r32;  // decoded only if a general pattern needs them
    for (const Pattern& p : patterns_) {
      if (p.kind != Kind::general) {
        if (simple_match(p, n) || simple_match(p, r)) return true;
        continue;
      }
      if (!n32) n32 = comparable_lowered(n), r32 = comparable_lowered(r);
      if (wildcard_match(p.cps, *n32) || wildcard_match(p.cps, *r32)) return true;
    }
    return false;
  }

 private:
  enum class Kind { general, exact, prefix, suffix };
  struct Pattern {
    Kind kind;
    std::string bytes;    // lower-cased; without the '*' for prefix and suffix
    std::u32string cps;   // the general form
  };

  static Pattern compile(std::string_view raw) {
    Pattern p{Kind::general, text::lower(raw), {}};
    p.cps = comparable_lowered(p.bytes);
    const std::string& b = p.bytes;
    auto is_plain = [](std::string_view s) {
      for (unsigned char c : s)
        if (c >= 0x80 || c == '*' || c == '?' || c == '[') return false;
      return true;
    };
#ifndef _WIN32  // there either separator matches, which only the general form knows
    if (is_plain(b)) {
      p.kind = Kind::exact;
    } else if (b.size() > 1 && b.back() == '*' && is_plain(std::string_view(b).substr(0, b.size() - 1))) {
      p.kind = Kind::prefix;
      p.bytes.pop_back();
    } else if (b.size() > 1 && b.front() == '*' && is_plain(std::string_view(b).substr(1))) {
      p.kind = Kind::suffix;
      p.bytes.erase(0, 1);
    }
#endif
    return p;
  }

  static bool simple_match(const Pattern& p, std::string_view lowered) {
    switch (p.kind) {
      case Kind::exact: return lowered == p.bytes;
      case Kind::prefix: return lowered.starts_with(p.bytes);
      case Kind::suffix: return lowered.ends_with(p.bytes);
      case Kind::general: break;
    }
    return false;
  }

  static std::u32string comparable_lowered(std::string_view lowered) {
    std::u32string cps = text::decode(lowered);
#ifdef _WIN32
    // Either separator works in a pattern there.
    for (char32_t& c : cps)
      if (c == U'/') c = U'\\';
#endif
    return cps;
  }
  std::vector<Pattern> patterns_;
};

// One entry of a folder listing. The status is known already for entries
// whose kind the listing could not tell (links, unknown kinds).
struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // as the listing gave it
  bool is_link = false;
  bool status_known = false;
  int status_errno = 0;
  struct stat status {};
};

struct Listing {
  std::vector<ListedEntry> folders;
  std::vector<ListedEntry> files;
};

// Lists the folder open at `fd` once, in the system's order. A folder that
// cannot be read gives nothing; one that fails part-way gives what it gave.
// OsError when the system keeps lacking a descriptor to list it with.
Listing list_folder(int fd, const std::string& shown) {
  Listing out;
  int dir_fd = -1;
  const int err = retrying_resource_errors([&] {
    dir_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return dir_fd < 0 ? errno : 0;
  });
  if (is_resource_error(err)) throw os_error(err, shown);
  UniqueFd listing_fd(dir_fd);
  if (!listing_fd.ok()) return out;
  DIR* dir = ::fdopendir(listing_fd.get());
  if (!dir) return out;
  listing_fd.release();  // closedir closes it now
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ListedEntry entry;
    entry.name = name;
    entry.type = e->d_type;
    if (e->d_type == DT_DIR) {
      out.folders.push_back(std::move(entry));
      continue;
    }
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Only the status tells a link to a folder (listed as a folder, never
      // entered) from a file; for a file it is the one status call it gets.
      entry.status_known = true;
      if (::fstatat(fd, e->d_name, &entry.status, 0) != 0) {
        entry.status_errno = errno;
      } else if (S_ISDIR(entry.status.st_mode)) {
        entry.is_link = e->d_type == DT_LNK;
        out.folders.push_back(std::move(entry));
        continue;
      }
    }
    out.files.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

// The scan spreads the per-file checks of a folder (status, first-byte
// read, the record's normalized name) over a pool: they are independent
// system calls and text work, while everything with an effect (moves,
// records, progress) stays on the calling thread, in order. Below this many
// files the workers' wake-up costs more than it saves.
constexpr std::size_t PARALLEL_MIN = 4;

unsigned scan_helper_threads() { return std::max(1u, std::thread::hardware_concurrency()) - 1; }

// The walk over one tree: top-down, each folder listed once, its subfolders
// decided and its files handled before any subfolder is entered. The
// folders still to enter sit on an explicit stack (very deep trees must not
// exhaust the call stack), each opened relative to its parent, so paths
// longer than the system's limit still work.
class TreeWalk {
 public:
  // Without a mover, problem files are listed and stay where they are.
  TreeWalk(const fs::path& root, Mover* mover, const ScanProgress& progress, const ProblemMoveHandler& handler,
           const std::vector<std::string>& patterns)
      : root_prefix_(root.native()), mover_(mover), progress_(progress), handler_(handler), ignore_(patterns) {
    if (root_prefix_.empty() || root_prefix_.back() != '/') root_prefix_ += '/';
  }

  ScanResult run() {
    // The root itself may be reached through links: it is the user's choice, resolved.
    UniqueFd root_fd = open_folder(AT_FDCWD, root_prefix_, shown_path(""), /*follow_link=*/true);
    if (!walkable(root_fd)) return std::move(result_);
    stack_.push_back(Frame{"", std::move(root_fd), {}, 0});
    visit(stack_.back());
    while (!stack_.empty()) enter_next_subfolder();
    return std::move(result_);
  }

 private:
  // A folder whose kept subfolders are not all walked yet.
  struct Frame {
    std::string rel;
    UniqueFd fd;  // closed while the folder is far from the top of the stack
    std::vector<std::string> subfolders;
    size_t next = 0;
  };

  void enter_next_subfolder() {
    Frame& top = stack_.back();
    if (top.next == top.subfolders.size()) {
      stack_.pop_back();
      return;
    }
    const std::string name = top.subfolders[top.next++];
    const int parent_fd = open_fd_of_top();
    if (parent_fd < 0) {  // the folder went away meanwhile: nothing more from it
      stack_.pop_back();
      return;
    }
    const std::string rel = join_rel(top.rel, name);
    Frame child{rel, open_folder(parent_fd, name, shown_path(rel)), {}, 0};
    // A finished parent leaves the stack now, so a long chain of single
    // folders keeps one frame. The root stays: it anchors every reopening.
    if (top.next == top.subfolders.size() && stack_.size() > 1) stack_.pop_back();
    if (!walkable(child.fd)) return;  // contributes nothing
    visit(child);
    if (child.subfolders.empty()) return;
    stack_.push_back(std::move(child));
    if (stack_.size() > MAX_OPEN_FOLDERS + 1) stack_[stack_.size() - MAX_OPEN_FOLDERS - 1].fd.reset();
  }

  // The descriptor of the top folder, reopened from its nearest open
  // ancestor (the root at worst) one component at a time if it was closed.
  int open_fd_of_top() {
    Frame& top = stack_.back();
    if (top.fd.get() >= 0) return top.fd.get();
    size_t anchor = stack_.size() - 1;
    while (stack_[anchor].fd.get() < 0) --anchor;  // the root's is never closed
    const Frame& base = stack_[anchor];
    std::string_view rest = std::string_view(top.rel).substr(base.rel.empty() ? 0 : base.rel.size() + 1);
    UniqueFd cur;
    int at = base.fd.get();
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      const std::string part(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      cur = open_folder(at, part, shown_path(top.rel));
      if (cur.get() < 0) return -1;
      at = cur.get();
    }
    top.fd = std::move(cur);
    return top.fd.get();
  }

  // The absolute path of an entry below the root, for messages.
  std::string shown_path(const std::string& rel) const {
    if (!rel.empty() || root_prefix_.size() == 1) return root_prefix_ + rel;
    return root_prefix_.substr(0, root_prefix_.size() - 1);
  }

  // A folder the walk may list: open, one whose entries we may look at
  // (listing names we cannot search would make every file a problem file),
  // and not a view of the system's own objects.
  bool walkable(const UniqueFd& fd) {
    if (!fd.ok() || ::faccessat(fd.get(), ".", X_OK, AT_EACCESS) != 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    auto known = pseudo_devices_.find(st.st_dev);
    if (known == pseudo_devices_.end())
      known = pseudo_devices_.emplace(st.st_dev, platform::on_pseudo_file_system(fd.get())).first;
    return !known->second;
  }

  // Lists one folder, keeps the subfolders to enter and handles its files:
  // checked side by side, then settled one by one in listing order.
  void visit(Frame& folder) {
    Listing listing = list_folder(folder.fd.get(), shown_path(folder.rel));
    for (const ListedEntry& sub : listing.folders) {
      if (is_dropped_folder(folder, sub.name)) continue;
      if (!sub.is_link) folder.subfolders.push_back(sub.name);
    }
    std::vector<FileCheck> checks(listing.files.size());
    const auto check_one = [&](std::size_t i) { checks[i] = check_file(folder, listing.files[i]); };
    if (checks.size() < PARALLEL_MIN)
      for (std::size_t i = 0; i < checks.size(); ++i) check_one(i);
    else
      helpers_.for_each_index(checks.size(), check_one);
    for (FileCheck& check : checks) settle_file(check);
  }

  bool is_dropped_folder(const Frame& folder, const std::string& name) {
    if (is_dups_dirname(name)) return true;
    const std::string rel = join_rel(folder.rel, name);
    if (prior_scan_root_at(folder.fd.get(), name)) {
      result_.prior_scan_roots.push_back(rel);
      return true;
    }
    return !ignore_.empty() && ignore_.matches(name, rel);
  }

  // What the checks found about one listed file; made on any thread.
  struct FileCheck {
    // `system_object`: a device, socket or pipe; never the user's file to move.
    enum class Kind { left_out, unreadable, zero_byte, system_object, record } kind = Kind::left_out;
    std::string rel, abs;
    std::optional<FileInfo> record;
    std::exception_ptr failure;  // raised again when the file is settled
  };

  FileCheck check_file(const Frame& folder, ListedEntry& file) const noexcept {
    FileCheck check;
    // Once the system has run short for good, the scan ends at that file;
    // checking the others would only wait out more retries.
    if (out_of_resources_) return check;
    try {
      if (is_bookkeeping_name(file.name)) return check;
      // A save cut short leaves its temporary file in the root: ours, not the user's.
      if (folder.rel.empty() && (file.name == STATE_TEMP_FILENAME || file.name == HASH_CACHE_TEMP_FILENAME))
        return check;
      // Quarantine folders are never entered, so the name is the only
      // component of the relative path that can be a quarantine name.
      if (is_dups_dirname(file.name)) return check;
      std::string rel = join_rel(folder.rel, file.name);
      if (!ignore_.empty() && ignore_.matches(file.name, rel)) return check;
      std::string abs = root_prefix_ + rel;

      // A file the listing calls regular is opened first and its status
      // taken from the open file: one call less than status, open, status.
      // (It may have been swapped for something else since the listing, as
      // it may between a status call and the open; its status then tells.)
      UniqueFd opened;
      if (!file.status_known && file.type == DT_REG) opened = open_listed_file(folder.fd.get(), file, abs);
      if (!file.status_known || is_resource_error(file.status_errno)) {
        file.status_errno = retrying_resource_errors(
            [&] { return ::fstatat(folder.fd.get(), file.name.c_str(), &file.status, 0) == 0 ? 0 : errno; });
      }
      if (is_resource_error(file.status_errno)) throw os_error(file.status_errno, abs);
      FirstByte first_byte = FirstByte::readable;
      if (file.status_errno != 0) {
        check.kind = FileCheck::Kind::unreadable;
      } else if (is_system_object(file.status) && !is_link(folder.fd.get(), file)) {
        check.kind = FileCheck::Kind::system_object;
      } else if (file.status.st_size == 0) {
        // A link to a pipe, socket or device reports 0 too, is never opened
        // and is moved as the link it is.
        check.kind = FileCheck::Kind::zero_byte;
      } else if ((first_byte = opened.ok() ? first_byte_of_open(opened.get(), file.status, abs)
                                           : read_first_byte(folder.fd.get(), file.name, abs)) != FirstByte::readable) {
        check.kind = first_byte == FirstByte::refused ? FileCheck::Kind::unreadable : FileCheck::Kind::system_object;
      } else {
        const double mtime = mtime_seconds(file.status);
        check.kind = FileCheck::Kind::record;
        check.record.emplace(fs::path(std::move(abs)), std::move(rel), file.status.st_size, mtime);
        return check;
      }
      check.rel = std::move(rel);
      check.abs = std::move(abs);
    } catch (const OsError& e) {
      if (is_resource_error(e.code())) out_of_resources_ = true;
      check.failure = std::current_exception();
    } catch (...) {
      check.failure = std::current_exception();
    }
    return check;
  }

  void settle_file(FileCheck& check) {
    if (check.failure) std::rethrow_exception(check.failure);
    switch (check.kind) {
      case FileCheck::Kind::left_out: return;
      case FileCheck::Kind::unreadable: settle_problem(UNREADABLE_KIND, check.abs, check.rel); break;
      case FileCheck::Kind::zero_byte: settle_problem(ZERO_BYTE_KIND, check.abs, check.rel); break;
      case FileCheck::Kind::system_object: ++result_.skipped_move_count; break;
      case FileCheck::Kind::record: result_.files.push_back(std::move(*check.record)); break;
    }
    ++visited_;
    if (progress_) progress_(visited_);
  }

  static bool is_system_object(const struct stat& st) {
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  }

  static bool is_link(int dirfd, const ListedEntry& file) {
    if (file.type != DT_UNKNOWN) return file.type == DT_LNK;
    struct stat st {};
    return ::fstatat(dirfd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }

  enum class FirstByte {
    readable,
    refused,      // by the file itself: permission, its data unreadable, a link to nowhere
    not_regular,  // no longer a regular file (swapped for a pipe or a device meanwhile)
  };

  // Non-blocking: a file swapped for a pipe since its status was read
  // must not hang the scan.
  static constexpr int READ_PROBE_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

  // Opens a file the listing calls regular and takes its status from the
  // open file. No descriptor, and the status left unknown, when it cannot
  // be opened: the usual status call and first-byte read then give their
  // verdict as for any other file.
  static UniqueFd open_listed_file(int dirfd, ListedEntry& file, const std::string& shown) {
    UniqueFd fd;
    const int err = retrying_resource_errors([&] {
      fd.reset(::openat(dirfd, file.name.c_str(), READ_PROBE_FLAGS));
      return fd.ok() ? 0 : errno;
    });
    if (is_resource_error(err)) throw os_error(err, shown);
    if (!fd.ok() || ::fstat(fd.get(), &file.status) != 0) return UniqueFd();
    file.status_known = true;
    file.status_errno = 0;
    return fd;
  }

  static int read_one_byte(int fd) {
    char byte;
    ssize_t n;
    do n = ::read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
  }

  // The first-byte verdict on a file already open, `st` its status.
  static FirstByte first_byte_of_open(int fd, const struct stat& st, const std::string& shown) {
    if (!S_ISREG(st.st_mode)) return FirstByte::not_regular;
    const int err = retrying_resource_errors([&] { return read_one_byte(fd); });
    if (is_resource_error(err)) throw os_error(err, shown);
    return err == 0 ? FirstByte::readable : FirstByte::refused;
  }

  // Reads one byte. A failure for lack of resources is no verdict on the
  // file: it is tried again, and when it persists the scan ends with it
  // (OsError) before the file could be taken for unreadable.
  static FirstByte read_first_byte(int dirfd, const std::string& name, const std::string& shown) {
    FirstByte verdict = FirstByte::readable;
    const int err = retrying_resource_errors([&] {
      UniqueFd fd(::openat(dirfd, name.c_str(), READ_PROBE_FLAGS));
      if (!fd.ok()) return errno;
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return errno;
      if (!S_ISREG(st.st_mode)) {
        verdict = FirstByte::not_regular;
        return 0;
      }
      return read_one_byte(fd.get());
    });
    if (is_resource_error(err)) throw os_error(err, shown);
    return err == 0 ? verdict : FirstByte::refused;
  }

  void settle_problem(std::string_view kind, const std::string& abs, const std::string& rel) {
    const fs::path path(abs);
    const bool unreadable = kind == UNREADABLE_KIND;
    if (!mover_) {
      result_.problem_files.push_back(ProblemFile{std::string(kind), rel});
      ++(unreadable ? result_.unreadable_count : result_.zero_byte_count);
      return;
    }
    auto do_move = [&] {
      if (unreadable)
        mover_->move_unreadable(path, rel);
      else
        mover_->move_zero_byte(path, rel);
    };
    if (run_problem_move(kind, path, rel, do_move, handler_) == ProblemMoveOutcome::skipped)
      ++result_.skipped_move_count;
    else if (unreadable)
      ++result_.unreadable_count;
    else
      ++result_.zero_byte_count;
  }

  std::string root_prefix_;  // the root's path text, ending in '/'
  Mover* mover_;
  const ScanProgress& progress_;
  const ProblemMoveHandler& handler_;
  const IgnoreMatcher ignore_;
  std::vector<Frame> stack_;
  std::unordered_map<dev_t, bool> pseudo_devices_;  // per file system met: not one to walk
  mutable std::atomic<bool> out_of_resources_{false};
  ThreadPool helpers_{scan_helper_threads()};
  ScanResult result_;
  long visited_ = 0;
};

}  // namespace

IgnoreFileLocations& ignore_file_locations() {
  static IgnoreFileLocations locations = [] {
    IgnoreFileLocations l;
    if (const auto& home = platform::home_dir()) l.user_file = *home / IGNORE_FILENAME;
    l.default_src = platform::data_dir() / DEFAULT_IGNORE_FILENAME;
    return l;
  }();
  return locations;
}

std::optional<fs::path> ensure_user_ignore_file() {
  const IgnoreFileLocations& where = ignore_file_locations();
  if (!where.user_file) return std::nullopt;
  const fs::path& user_file = *where.user_file;
  struct stat st {};
  if (::stat(user_file.c_str(), &st) == 0 || errno != ENOENT) return user_file;
  // Seeded through a complete temporary copy that never replaces anything,
  // so a half-written list never passes for the user's file. Failure to
  // seed is silent: the scan then simply runs without patterns.
  try {
    const fs::path tmp = copy_to_temp(where.default_src, user_file.parent_path(), /*follow_links=*/true);
    try {
      rename_noreplace(tmp, user_file);
    } catch (const OsError&) {
      ::unlink(tmp.c_str());
    }
  } catch (const OsError&) {
  }
  return user_file;
}

std::vector<std::string> parse_ignore_text(std::string_view content) {
  // Read leniently: bytes that are not UTF-8 are kept as they are, so a
  // stray byte spoils at most its own pattern, never the scan.
  std::u32string cps = text::decode(content);
  if (!cps.empty() && cps.front() == U'\uFEFF') cps.erase(0, 1);  // a byte-order mark some editors write
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start <= cps.size()) {
    size_t end = start;
    while (end < cps.size() && !is_line_break(cps[end])) ++end;
    std::string line = text::trim(text::encode(std::u32string_view(cps).substr(start, end - start)));
    if (!line.empty() && line.front() != '#') patterns.push_back(std::move(line));
    if (end < cps.size() && cps[end] == U'\r' && end + 1 < cps.size() && cps[end + 1] == U'\n') ++end;
    start = end + 1;
  }
  return patterns;
}

namespace {

// The content of an ignore file: non-blocking, regular files only (a link,
// such as a managed dotfile, is followed), and not beyond the bound.
file_io::FileText read_ignore_file(const fs::path& file) {
  return file_io::read_regular_file(file, MAX_IGNORE_FILE_BYTES, file_io::Links::follow);
}

}  // namespace

IgnoreList load_ignore_list(const std::optional<fs::path>& ignore_file) {
  IgnoreList list;
  if (ignore_file) {
    const file_io::FileText read = read_ignore_file(*ignore_file);
    if (read.content) list.patterns = parse_ignore_text(*read.content);
    return list;
  }
  // An unusable user file falls back on the shipped default rather than on
  // no patterns at all, which would let in the insides of .git folders.
  IgnoreFallback fallback;
  if (const std::optional<fs::path> user_file = ensure_user_ignore_file()) {
    const file_io::FileText read = read_ignore_file(*user_file);
    if (read.content) {
      list.patterns = parse_ignore_text(*read.content);
      return list;
    }
    fallback.reason = file_io::describe_failure(read, *user_file);
  } else {
    fallback.reason = "the home folder is unknown";
  }
  const file_io::FileText default_read = read_ignore_file(ignore_file_locations().default_src);
  fallback.default_used = default_read.content.has_value();
  if (default_read.content) list.patterns = parse_ignore_text(*default_read.content);
  list.fallback = std::move(fallback);
  return list;
}

std::vector<std::string> load_ignore_patterns(const std::optional<fs::path>& ignore_file) {
  return load_ignore_list(ignore_file).patterns;
}

bool wildcard_match(std::u32string_view pattern, std::u32string_view text) {
  constexpr size_t NO_STAR = std::u32string_view::npos;
  size_t p = 0, t = 0;
  size_t star_p = NO_STAR, star_t = 0;  // where to resume after the last '*'
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char32_t pc = pattern[p];
      if (pc == U'*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      size_t next = p + 1;
      const size_t set = pc == U'[' ? set_end(pattern, p) : NO_STAR;
      bool hit;
      if (pc == U'?') {
        hit = true;
      } else if (set != NO_STAR) {
        hit = set_matches(pattern, p, set, text[t]);
        next = set;
      } else {
        hit = pc == text[t];
      }
      if (hit) {
        p = next;
        ++t;
        continue;
      }
    }
    if (star_p == NO_STAR) return false;
    p = star_p;  // let the last '*' take one more character
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool is_ignored(std::string_view filename, std::string_view rel_path, const std::vector<std::string>& patterns) {
  return IgnoreMatcher(patterns).matches(filename, rel_path);
}

bool is_prior_scan_root(const fs::path& dirpath) { return prior_scan_root_at(AT_FDCWD, dirpath.native()); }

std::string to_posix_rel(const fs::path& root, const fs::path& path) {
  std::string rel;
  for (const fs::path& part : path.lexically_relative(root)) {
    if (part == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += part.string();
  }
  return rel;
}

ProblemMoveOutcome run_problem_move(std::string_view kind, const fs::path& path, std::string_view rel,
                                     const std::function<void()>& do_move,
                                     const ProblemMoveHandler& on_problem_move_error) {
  std::exception_ptr error;
  try {
    do_move();
    return ProblemMoveOutcome::moved;
  } catch (const OsError&) {
    if (!on_problem_move_error) throw;
    error = std::current_exception();
  }
  bool retried = false;
  for (;;) {
    ProblemMoveDecision decision;
    std::string message;
    try {
      std::rethrow_exception(error);
    } catch (const OsError& e) {
      message = e.what();
      decision = on_problem_move_error(kind, path, rel, e);
    }
    if (decision == ProblemMoveDecision::retry && !retried) {
      retried = true;
      try {
        do_move();
        return ProblemMoveOutcome::moved;
      } catch (const OsError&) {
        error = std::current_exception();
        continue;
      }
    }
    if (decision == ProblemMoveDecision::abort) throw ScanAborted(message, path, error);
    return ProblemMoveOutcome::skipped;
  }
}

ScanResult scan_tree(const fs::path& root, Mover& mover, const ScanProgress& progress_callback,
                     const std::optional<fs::path>& ignore_file, const ProblemMoveHandler& on_problem_move_error) {
  IgnoreList ignore = load_ignore_list(ignore_file);
  ScanResult result = TreeWalk(root, &mover, progress_callback, on_problem_move_error, ignore.patterns).run();
  result.ignore_fallback = std::move(ignore.fallback);
  return result;
}

ScanResult scan_tree_listing(const fs::path& root, const ScanProgress& progress_callback,
                             const std::optional<fs::path>& ignore_file) {
  IgnoreList ignore = load_ignore_list(ignore_file);
  ScanResult result = TreeWalk(root, nullptr, progress_callback, {}, ignore.patterns).run();
  result.ignore_fallback = std::move(ignore.fallback);
  return result;
}
