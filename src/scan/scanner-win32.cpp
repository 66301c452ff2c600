#include "scan/scanner.h"
#include "scan/scanner_walk.h"
#include "scan/walk_rules.h"

#include "os/beneath.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "os/win32.h"
#include "quarantine/mover.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace scan_walk {

namespace {

// One entry of a folder listing, with what the listing tells of it.
struct ListedEntry {
  std::string name;
  DWORD attributes = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool is_folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool is_reparse_point() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

// Lists the folder open at `dir` once, in the system's order. A folder
// that cannot be read gives nothing.
std::vector<ListedEntry> list_folder(int dir) {
  std::vector<ListedEntry> out;
  std::wstring pattern;
  try {
    pattern = win32::child_path(dir, "*");
  } catch (const OsError&) {
    return out;
  }
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back(ListedEntry{win32::utf8(name), found.dwFileAttributes,
                              (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
                              win32::unix_ns(found.ftLastWriteTime)});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return out;
}

// An entry whose name exists below `folder` (links followed).
bool exists_at(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool holds_entry_at(const std::wstring& folder, std::string_view name) {
  return exists_at(folder + L"\\" + win32::wide(name));
}

bool prior_scan_root_at(const std::wstring& folder) {
  return holds_earlier_root_marker([&](std::string_view marker) { return holds_entry_at(folder, marker); });
}

// The walk over one tree: top-down, each folder listed once, its subfolders
// decided and its files handled before any subfolder is entered. Folders
// are reached one at a time from the one above, never through a reparse
// point (link, junction, mount point).
class TreeWalk {
 public:
  TreeWalk(const fs::path& root, Mover* mover, const ScanProgress& progress, const ProblemMoveHandler& handler,
           const WalkRules& rules)
      : root_(root),
        origin_(std::make_shared<const RecordOrigin>(RecordOrigin{root, false})),
        mover_(mover),
        progress_(progress),
        handler_(handler),
        rules_(rules) {}

  ScanResult run() {
    // The root itself may be reached through links: it is the user's choice, resolved.
    UniqueFd root_fd;
    try {
      root_fd = beneath::open_dir_path(root_);
    } catch (const OsError&) {
      return std::move(result_);
    }
    walk("", std::move(root_fd));
    return std::move(result_);
  }

 private:
  struct Frame {
    std::string rel;
    UniqueFd fd;
    std::vector<std::string> subfolders;
    std::size_t next = 0;
  };

  void walk(std::string rel, UniqueFd fd) {
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(rel), std::move(fd), {}, 0});
    visit(stack.back());
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.subfolders.size()) {
        stack.pop_back();
        continue;
      }
      const std::string& name = top.subfolders[top.next++];
      Frame child{join_rel(top.rel, name), UniqueFd(), {}, 0};
      try {
        child.fd = beneath::open_child_dir(top.fd.get(), name);
      } catch (const OsError&) {
        continue;  // gone, swapped for a link, or closed to us: contributes nothing
      }
      stack.push_back(std::move(child));
      visit(stack.back());
    }
  }

  void visit(Frame& folder) {
    for (const ListedEntry& entry : list_folder(folder.fd.get())) {
      if (entry.is_folder()) {
        // A link or junction to a folder is never entered.
        if (!entry.is_reparse_point() && enters_folder(folder, entry.name)) folder.subfolders.push_back(entry.name);
        continue;
      }
      settle_file(folder, entry);
    }
  }

  bool enters_folder(const Frame& folder, const std::string& name) {
    // The subfolder's path is made once, when the rules first ask what it
    // holds; one that cannot be made holds nothing they look for.
    std::optional<std::wstring> path;
    bool no_path = false;
    auto holds = [&](std::string_view marker) {
      if (!path && !no_path) {
        try {
          path = win32::child_path(folder.fd.get(), name);
        } catch (const OsError&) {
          no_path = true;
        }
      }
      return path && holds_entry_at(*path, marker);
    };
    return rules_.enters_folder(folder.rel, name, holds, result_.prior_scan_roots, result_.copy_folders);
  }

  fs::path absolute(const std::string& rel) const {
    std::string text = rel;
    std::replace(text.begin(), text.end(), '/', '\\');
    return root_ / platform::path_from_text(text);
  }

  // Opens the file (a link followed) and reads one byte: false when the
  // file refuses.
  static bool first_byte_readable(const std::wstring& path) {
    const UniqueFd fd = win32::open(path, GENERIC_READ, OPEN_EXISTING, win32::Follow::yes);
    if (!fd.ok()) return false;
    char byte = 0;
    DWORD got = 0;
    return ReadFile(win32::handle_of(fd.get()), &byte, 1, &got, nullptr) != 0;
  }

  void settle_file(const Frame& folder, const ListedEntry& file) {
    if (rules_.leaves_out_file(folder.rel, file.name)) return;
    std::string rel = join_rel(folder.rel, file.name);

    std::wstring path;
    try {
      path = win32::child_path(folder.fd.get(), file.name);
    } catch (const OsError&) {
      return;
    }
    std::uint64_t size = file.size;
    std::int64_t mtime_ns = file.mtime_ns;
    bool readable = true;
    if (file.is_reparse_point()) {
      // A link to a file: its status is the target's, as the scan reads it.
      const UniqueFd fd = win32::open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, win32::Follow::yes);
      const std::optional<win32::Facts> f = fd.ok() ? win32::facts_of(win32::handle_of(fd.get())) : std::nullopt;
      if (f) {
        size = f->size;
        mtime_ns = f->mtime_ns;
      } else {
        readable = false;
      }
    }
    if (readable && size > 0) readable = first_byte_readable(path);
    if (!readable)
      settle_problem(ProblemKind::unreadable, rel);
    else if (size == 0)
      settle_problem(ProblemKind::zero_byte, rel);
    else
      add_record(std::move(rel), size, mtime_ns);
    ++visited_;
    if (progress_) progress_(visited_);
  }

  void add_record(std::string rel, std::uint64_t size, std::int64_t mtime_ns) {
    FileInfo& record = result_.files.emplace_back(origin_, std::move(rel), static_cast<std::int64_t>(size),
                                                  win32::seconds_of(mtime_ns));
    record.scanned = ScanIdentity{};  // the listing tells no file numbers
  }

  void settle_problem(ProblemKind kind, const std::string& rel) {
    scan_walk::settle_problem(result_, mover_, handler_, kind, absolute(rel), rel);
  }

  fs::path root_;
  std::shared_ptr<const RecordOrigin> origin_;  // shared by every record
  Mover* mover_;
  const ScanProgress& progress_;
  const ProblemMoveHandler& handler_;
  const WalkRules& rules_;

 public:
  ScanResult result_;
  long visited_ = 0;
};

}  // namespace

ScanResult walk_tree(const fs::path& root, Mover* mover, const ScanProgress& progress,
                     const ProblemMoveHandler& handler, const WalkRules& rules) {
  return TreeWalk(root, mover, progress, handler, rules).run();
}

}  // namespace scan_walk

bool is_prior_scan_root(const fs::path& dirpath) { return scan_walk::prior_scan_root_at(win32::extended(dirpath)); }
