// The tree walk on Linux: what it does, in what order, and why.
//
// A scan must see every file of the tree exactly once, in an order that
// does not depend on timing, while other programs change the tree under
// it, and must never be led outside the root. Four ideas carry it.
//
// Descriptors, not paths. The root is opened once, following links: it is
// the user's choice, already resolved. Every folder below it is opened
// relative to its parent's descriptor with O_NOFOLLOW | O_DIRECTORY, so no
// component is ever resolved through a link, a folder swapped for a link
// meanwhile simply fails to open and contributes nothing, and paths longer
// than the system's limit are walked like any other. A folder is entered
// only when we may search it (listing names we cannot look at would make
// every file a problem file) and when it is not a view of the system's own
// objects (/proc and the like, asked once per file system met). Links to
// folders are listed, decided and never entered; links to files are
// looked at through the link, as the user sees the file.
//
// A fixed order. The walk is top-down: a folder is listed once, in the
// order the system gives, its subfolders are decided (scan/walk_rules.h:
// quarantine folders, earlier scan roots, ignore patterns) and its files
// settled before any subfolder is entered, and each subfolder's whole
// subtree comes before the next one's. Records, problem-file moves, the
// handler's questions and progress all follow this order, and everything
// after the scan (groups, the review's questions, reports) inherits it.
// Folders still to enter sit on an explicit stack, so very deep trees do
// not exhaust the call stack; at most MAX_OPEN_FOLDERS of their
// descriptors stay open, and a folder further up is reopened from its
// nearest open ancestor one component at a time, under the same rules.
//
// Few system calls per file. Each file needs its status (size, time,
// identity) and one byte read, which is what finds the unreadable ones
// (permissions, a failing disk, another program's lease). A file the
// listing calls regular is opened first, non-blocking so that one swapped
// for a pipe cannot hang the scan, and its status taken from the open
// descriptor. Where io_uring is allowed, the probe helper
// (scan/probe_ring.h) opens, reads and closes a batch of 128 files in two
// submissions; whatever it does not find plainly readable is checked again
// one call at a time (scan/file_checks.h), so every verdict is made in one
// place.
//
// Checks on two threads, settled in order. The walk's thread lists folders
// ahead, each read straight from its open descriptor (os/folder_reader.h),
// and queues the checks of their files as jobs of up to a batch
// (scan/check_pipeline.h). A helper thread with a ring of its own (the
// pipeline can run more, but on a scan of small folders the walk's own
// thread is then what everything waits for, and idle helpers woken for
// each small job cost more than they save) and the walk's thread take the
// oldest job not started; the walk's thread alone settles
// finished jobs, strictly in the order it queued them, so the result is
// exactly that of a walk that checks each folder before listing the next,
// however many threads there are. Once enough jobs wait (16, or four per
// helper) the walk checks files instead of listing further, which bounds
// what a huge tree holds in memory. A job keeps its folder's descriptor
// (its own copy while the walk may still close the frame's), and an error
// of the listing is held back until the folders listed before it are
// settled, where the serial walk would have met it.
//
// What the system lacks is no verdict on a file: a call that fails for
// want of descriptors or memory is tried again for about a second, and if
// the shortage persists the scan ends at that file with the error rather
// than call a healthy file unreadable.

#include "scan/scanner.h"
#include "scan/scanner_walk.h"

#include "os/folder_reader.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "scan/check_pipeline.h"
#include "scan/file_checks.h"
#include "scan/resource_retry.h"
#include "scan/walk_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace scan_walk {

namespace {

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

// The folder `sub` below the folder open at `dirfd` holds an entry `name`.
// Links are followed, so a dangling marker of an earlier scan root does not
// count; nor does one that cannot be tested at all (a folder we may not
// search, such as another user's lost+found): such a folder is then passed
// over by the walk itself.
bool holds_entry_at(int dirfd, std::string_view sub, std::string_view name) {
  const std::string probe = std::string(sub) + "/" + std::string(name);
  struct stat st {};
  return ::fstatat(dirfd, probe.c_str(), &st, 0) == 0;
}

// `sub` below the folder open at `dirfd` is an earlier scan root.
bool prior_scan_root_at(int dirfd, std::string_view sub) {
  return holds_earlier_root_marker([&](std::string_view marker) { return holds_entry_at(dirfd, sub, marker); });
}

struct Listing {
  std::vector<ListedEntry> folders;
  std::vector<ListedEntry> files;
};

// Lists the folder open at `fd` once, in the system's order, through
// `reader` (straight from the descriptor: no copy of it, no stream). A
// folder that cannot be read gives nothing; one that fails part-way gives
// what it gave.
Listing list_folder(int fd, FolderReader& reader) {
  Listing out;
  reader.start(fd);
  while (const FolderEntry* e = reader.next()) {
    ListedEntry entry;
    entry.name = e->name;
    entry.type = e->type;
    if (e->type == DT_DIR) {
      out.folders.push_back(std::move(entry));
      continue;
    }
    if (e->type == DT_LNK || e->type == DT_UNKNOWN) {
      // Only the status tells a link to a folder (listed as a folder, never
      // entered) from a file; for a file it is the one status call it gets.
      entry.status_known = true;
      if (::fstatat(fd, entry.name.c_str(), &entry.status, 0) != 0) {
        entry.status_errno = errno;
      } else if (S_ISDIR(entry.status.st_mode)) {
        entry.is_link = e->type == DT_LNK;
        out.folders.push_back(std::move(entry));
        continue;
      }
    }
    out.files.push_back(std::move(entry));
  }
  return out;
}

// The walk over one tree, as the note at the top describes it: the
// traversal on the calling thread, the files' checks through the pipeline.
class TreeWalk {
 public:
  // Without a mover, problem files are listed and stay where they are.
  TreeWalk(const fs::path& root, Mover* mover, const ScanProgress& progress, const ProblemMoveHandler& handler,
           const WalkRules& rules)
      : root_prefix_(root.native()),
        origin_(std::make_shared<const RecordOrigin>(RecordOrigin{root, false})),
        mover_(mover),
        progress_(progress),
        handler_(handler),
        rules_(rules),
        checks_(rules, with_slash(root.native()), origin_),
        pipeline_(checks_, [this](FileCheck& check) { settle_file(check); }) {
    root_prefix_ = with_slash(root_prefix_);
  }

  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  ScanResult run() {
    bool listing = listed([&] {
      // The root itself may be reached through links: it is the user's choice, resolved.
      UniqueFd root_fd = open_folder(AT_FDCWD, root_prefix_, shown_path(""), /*follow_link=*/true);
      if (!walkable(root_fd)) return;
      stack_.push_back(Frame{"", std::move(root_fd), {}, 0});
      visit(stack_.back());
    });
    // Once the system ran short for good, the scan ends at the file that
    // found it out: listing more would only wait out more retries.
    while (listing && !stack_.empty() && !checks_.out_of_resources()) {
      listing = listed([&] { enter_next_subfolder(); });
      pipeline_.settle_jobs(pipeline_.jobs_ahead());
    }
    pipeline_.settle_jobs(0);
    if (walk_failure_) std::rethrow_exception(walk_failure_);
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

  // Runs one step of the listing. Its error is kept until the folders
  // listed before are settled, then raised: where a walk that checks each
  // folder before listing the next would have raised it.
  template <class Step>
  bool listed(Step step) {
    try {
      step();
      return true;
    } catch (...) {
      walk_failure_ = std::current_exception();
      return false;
    }
  }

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

  // Lists one folder, keeps the subfolders to enter and queues the checks
  // of its files.
  void visit(Frame& folder) {
    Listing listing = list_folder(folder.fd.get(), reader_);
    for (const ListedEntry& sub : listing.folders) {
      const bool entered = rules_.enters_folder(
          folder.rel, sub.name,
          [&](std::string_view marker) { return holds_entry_at(folder.fd.get(), sub.name, marker); },
          result_.prior_scan_roots, result_.copy_folders);
      if (entered && !sub.is_link) folder.subfolders.push_back(sub.name);
    }
    if (listing.files.empty()) return;
    auto checked = std::make_shared<const CheckedFolder>(CheckedFolder{folder.rel, descriptor_for_checks(folder)});
    pipeline_.queue(checked, std::move(listing.files));
  }

  // A folder without subfolders leaves the walk now: its checks take its
  // descriptor. Any other keeps its own, which the walk may close.
  UniqueFd descriptor_for_checks(Frame& folder) const {
    if (folder.subfolders.empty()) return std::move(folder.fd);
    int fd = -1;
    const int err = retrying_resource_errors([&] {
      fd = ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0);
      return fd < 0 ? errno : 0;
    });
    if (err != 0) throw os_error(err, shown_path(folder.rel));
    return UniqueFd(fd);
  }

  // One file's verdict, on the walk's thread in walk order.
  void settle_file(FileCheck& check) {
    switch (check.kind) {
      case FileCheck::Kind::left_out:
        return;
      case FileCheck::Kind::unreadable:
        settle_problem(ProblemKind::unreadable, check.abs, check.rel);
        break;
      case FileCheck::Kind::zero_byte:
        settle_problem(ProblemKind::zero_byte, check.abs, check.rel);
        break;
      case FileCheck::Kind::system_object:
        ++result_.skipped_move_count;
        break;
      case FileCheck::Kind::held_elsewhere:
        result_.passed_over.push_back(PassedOver{std::move(check.rel), std::string(HELD_ELSEWHERE)});
        break;
      case FileCheck::Kind::record:
        result_.files.push_back(std::move(*check.record));
        break;
    }
    ++visited_;
    if (progress_) progress_(visited_);
  }

  void settle_problem(ProblemKind kind, const std::string& abs, const std::string& rel) {
    scan_walk::settle_problem(result_, mover_, handler_, kind, fs::path(abs), rel);
  }

  std::string root_prefix_;                     // the root's path text, ending in '/'
  std::shared_ptr<const RecordOrigin> origin_;  // shared by every record
  Mover* mover_;
  const ScanProgress& progress_;
  const ProblemMoveHandler& handler_;
  const WalkRules& rules_;

  static std::string with_slash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
  }

  std::vector<Frame> stack_;
  std::unordered_map<dev_t, bool> pseudo_devices_;  // per file system met: not one to walk
  FolderReader reader_;                             // its buffer serves every folder
  ScanResult result_;
  long visited_ = 0;
  std::exception_ptr walk_failure_;  // of the listing, raised after what was listed before
  FileChecks checks_;
  // Last: stopped first, before anything its helper or its jobs use goes.
  CheckPipeline pipeline_;
};

}  // namespace

ScanResult walk_tree(const fs::path& root, Mover* mover, const ScanProgress& progress,
                     const ProblemMoveHandler& handler, const WalkRules& rules) {
  return TreeWalk(root, mover, progress, handler, rules).run();
}

}  // namespace scan_walk

bool is_prior_scan_root(const fs::path& dirpath) { return scan_walk::prior_scan_root_at(AT_FDCWD, dirpath.native()); }
