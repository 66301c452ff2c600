#include "scan/scanner.h"
#include "scan/scanner_walk.h"
#include "scan/walk_rules.h"

#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/posix_stat.h"
#include "os/unique_fd.h"
#include "quarantine/mover.h"
#include "scan/probe_ring.h"
#include "util/thread_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace fs = std::filesystem;

namespace scan_walk {

namespace {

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

// One entry of a folder listing. The status is known already for entries
// whose kind the listing could not tell (links, unknown kinds).
struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // as the listing gave it
  bool is_link = false;
  bool status_known = false;
  int status_errno = 0;
  struct stat status {};
  bool first_byte_read = false;  // by a batched probe, which also gave the status
  bool held_elsewhere = false;   // opening it was refused for another program's lease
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

// The checks of a folder's files (status, first-byte read) are queued as
// jobs of at most this many files, the size of a batch through the ring:
// a folder of many files is checked on both threads too.
constexpr std::size_t JOB_FILES = ProbeRing::BATCH;

// Jobs the walk queues before it stops listing to check files itself: it
// keeps the helper supplied without holding much of a huge tree's listing.
constexpr std::size_t JOBS_AHEAD = 16;

// The walk over one tree: top-down, each folder listed once, its subfolders
// decided and its files handled before any subfolder is entered. The
// folders still to enter sit on an explicit stack (very deep trees must not
// exhaust the call stack), each opened relative to its parent, so paths
// longer than the system's limit still work.
//
// The walk's thread lists folders ahead and queues the checks of their
// files as jobs; a helper thread and the walk's thread take jobs from the
// front of the queue, and the walk's thread settles finished jobs strictly
// in walk order: records, problem-file moves, the handler's questions and
// progress happen on it, in the order of a walk that checks each folder
// before listing the next. One pipeline instead of a fork and a join per
// folder, whose wake-ups cost more than the work split.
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
        rules_(rules) {
    if (root_prefix_.empty() || root_prefix_.back() != '/') root_prefix_ += '/';
  }

  ~TreeWalk() { stop_helper(); }
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  ScanResult run() {
    if (!batched_file_checks().plain_only) ring_ = ProbeRing::create();
    start_helper();
    bool listing = listed([&] {
      // The root itself may be reached through links: it is the user's choice, resolved.
      UniqueFd root_fd = open_folder(AT_FDCWD, root_prefix_, shown_path(""), /*follow_link=*/true);
      if (!walkable(root_fd)) return;
      stack_.push_back(Frame{"", std::move(root_fd), {}, 0});
      visit(stack_.back());
    });
    // Once the system ran short for good, the scan ends at the file that
    // found it out: listing more would only wait out more retries.
    while (listing && !stack_.empty() && !out_of_resources_) {
      listing = listed([&] { enter_next_subfolder(); });
      settle_jobs(JOBS_AHEAD);
    }
    settle_jobs(0);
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

  // A listed folder as the checks of its files see it: a descriptor of its
  // own, open until its last job is done, whatever the walk closes meanwhile.
  struct CheckedFolder {
    std::string rel;
    UniqueFd fd;
  };

  // What the checks found about one listed file; made on either thread.
  struct FileCheck {
    // `system_object`: a device, socket or pipe; never the user's file to move.
    // `held_elsewhere`: another program's lease refuses us the file.
    enum class Kind { left_out, unreadable, zero_byte, system_object, held_elsewhere, record } kind = Kind::left_out;
    std::string rel, abs;
    std::optional<FileInfo> record;
    std::exception_ptr failure;  // raised again when the file is settled
  };

  // The checks of some files of one folder.
  struct CheckJob {
    std::shared_ptr<const CheckedFolder> folder;
    std::vector<ListedEntry> files;
    std::vector<FileCheck> checks;
    std::exception_ptr failure;  // of the job as a whole: raised before its files are settled
    bool done = false;           // guarded by jobs_mutex_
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
    Listing listing = list_folder(folder.fd.get(), shown_path(folder.rel));
    for (const ListedEntry& sub : listing.folders) {
      const bool entered = rules_.enters_folder(
          folder.rel, sub.name,
          [&](std::string_view marker) { return holds_entry_at(folder.fd.get(), sub.name, marker); },
          result_.prior_scan_roots);
      if (entered && !sub.is_link) folder.subfolders.push_back(sub.name);
    }
    if (listing.files.empty()) return;
    auto checked = std::make_shared<const CheckedFolder>(CheckedFolder{folder.rel, descriptor_for_checks(folder)});
    queue_checks(checked, std::move(listing.files));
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

  void queue_checks(const std::shared_ptr<const CheckedFolder>& folder, std::vector<ListedEntry> files) {
    for (std::size_t start = 0; start < files.size(); start += JOB_FILES) {
      auto job = std::make_unique<CheckJob>();
      job->folder = folder;
      const auto first = files.begin() + static_cast<std::ptrdiff_t>(start);
      const auto last = files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), start + JOB_FILES));
      job->files.assign(std::make_move_iterator(first), std::make_move_iterator(last));
      job->checks.resize(job->files.size());
      {
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
      }
      job_queued_.notify_one();
    }
  }

  // Settles the finished jobs at the front of the queue, in order. While
  // more than `keep` jobs are queued it runs the oldest one not started
  // (or, the helper having it, waits for the oldest to finish).
  void settle_jobs(std::size_t keep) {
    std::unique_lock lock(jobs_mutex_);
    while (!jobs_.empty()) {
      if (jobs_.front()->done) {
        const std::unique_ptr<CheckJob> job = std::move(jobs_.front());
        jobs_.pop_front();
        --first_unstarted_;
        lock.unlock();
        settle_job(*job);
        lock.lock();
      } else if (jobs_.size() <= keep) {
        return;
      } else if (first_unstarted_ < jobs_.size() && walk_runs_jobs_) {
        CheckJob& job = *jobs_[first_unstarted_++];
        lock.unlock();
        run_job(job, ring_);
        lock.lock();
        job.done = true;
      } else {
        job_done_.wait(lock);
      }
    }
  }

  void settle_job(CheckJob& job) {
    if (job.failure) std::rethrow_exception(job.failure);
    for (FileCheck& check : job.checks) settle_file(check);
  }

  // Checks the files of a job through `ring`, or one call at a time
  // without one. Never throws: what goes wrong is raised when it is settled.
  void run_job(CheckJob& job, std::unique_ptr<ProbeRing>& ring) const noexcept {
    try {
      if (ring) {
        check_batched(*job.folder, job.files, job.checks, ring);
      } else {
        for (std::size_t i = 0; i < job.files.size(); ++i) check_one(*job.folder, job.files[i], job.checks[i]);
      }
    } catch (...) {
      job.failure = std::current_exception();
    }
  }

  void start_helper() {
    const BatchedFileChecks& hooks = batched_file_checks();
    using Threads = BatchedFileChecks::Threads;
    const bool wanted = hooks.threads == Threads::helper_only ||
                        (hooks.threads == Threads::walk_and_helper && platform::usable_cores() > 1);
    if (wanted) {
      try {
        helper_.emplace(1);
        helper_->submit([this] { run_helper(); });
      } catch (const std::system_error&) {
        helper_.reset();  // no thread to be had: the walk's thread checks every file
      }
    }
    walk_runs_jobs_ = !helper_ || hooks.threads != Threads::helper_only;
  }

  // The helper's loop: the oldest job not started, until told to stop.
  void run_helper() {
    std::unique_ptr<ProbeRing> ring;
    if (!batched_file_checks().plain_only) ring = ProbeRing::create();
    std::unique_lock lock(jobs_mutex_);
    for (;;) {
      job_queued_.wait(lock, [&] { return stopping_ || first_unstarted_ < jobs_.size(); });
      if (stopping_) return;
      CheckJob& job = *jobs_[first_unstarted_++];
      lock.unlock();
      run_job(job, ring);
      ++batched_file_checks().helper_jobs;
      lock.lock();
      job.done = true;
      job_done_.notify_one();
    }
  }

  // Ends the helper once its current job is done: on every way out of the
  // walk, before the jobs it may be working on go.
  void stop_helper() {
    if (!helper_) return;
    {
      std::lock_guard lock(jobs_mutex_);
      stopping_ = true;
    }
    job_queued_.notify_all();
    helper_.reset();  // waits for the loop, which ends now (or never started)
  }

  void check_one(const CheckedFolder& folder, ListedEntry& file, FileCheck& check) const {
    if (!rules_.leaves_out_file(folder.rel, file.name)) check = check_file(folder, file);
  }

  // Checks files of a folder on this thread, those the listing calls
  // regular first opened, their status taken and their first byte read a
  // batch at a time through `ring` (this thread's). What the probes do not
  // find plainly readable is checked again one call at a time, which makes
  // every verdict.
  void check_batched(const CheckedFolder& folder, std::vector<ListedEntry>& files, std::vector<FileCheck>& checks,
                     std::unique_ptr<ProbeRing>& ring) const {
    std::vector<bool> kept(files.size());
    std::vector<FileProbe> probes;
    std::vector<ListedEntry*> probed;
    for (std::size_t i = 0; i < files.size(); ++i) {
      ListedEntry& file = files[i];
      kept[i] = !rules_.leaves_out_file(folder.rel, file.name);
      if (!kept[i] || file.status_known || file.type != DT_REG) continue;
      probes.push_back(FileProbe{.name = file.name.c_str()});
      probed.push_back(&file);
    }
    if (!probes.empty() && !out_of_resources_) {
      ring->probe(folder.fd.get(), READ_PROBE_FLAGS, probes);
      batched_file_checks().files_probed += static_cast<long>(probes.size());
    }
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (!probes[i].readable) continue;
      ListedEntry& file = *probed[i];
      file.status = probes[i].status;
      file.status_known = true;
      file.status_errno = 0;
      file.first_byte_read = true;
    }
    for (std::size_t i = 0; i < files.size(); ++i)
      if (kept[i]) checks[i] = check_file(folder, files[i]);
    if (!ring->usable()) ring.reset();  // the next jobs one call at a time
  }

  FileCheck check_file(const CheckedFolder& folder, ListedEntry& file) const noexcept {
    FileCheck check;
    // Once the system has run short for good, the scan ends at that file;
    // checking the others would only wait out more retries.
    if (out_of_resources_) return check;
    try {
      std::string rel = join_rel(folder.rel, file.name);
      std::string abs = root_prefix_ + rel;

      // A file the listing calls regular is opened first and its status
      // taken from the open file: one call less than status, open, status.
      // (It may have been swapped for something else since the listing, as
      // it may between a status call and the open; its status then tells.)
      UniqueFd opened;
      if (!file.status_known && file.type == DT_REG) opened = open_listed_file(folder.fd.get(), file, abs);
      if (file.held_elsewhere) {
        check.kind = FileCheck::Kind::held_elsewhere;
        check.rel = std::move(rel);
        return check;
      }
      if (!file.status_known || is_resource_error(file.status_errno)) {
        file.status_errno = retrying_resource_errors(
            [&] { return ::fstatat(folder.fd.get(), file.name.c_str(), &file.status, 0) == 0 ? 0 : errno; });
      }
      if (is_resource_error(file.status_errno)) throw os_error(file.status_errno, abs);
      FirstByte first_byte = FirstByte::readable;
      if (file.status_errno != 0) {
        check.kind = FileCheck::Kind::unreadable;
      } else if (is_system_object(file.status)) {
        // A link to one too (~/.bash_history -> /dev/null): it reports no
        // bytes, but moving it would only make its program write again.
        check.kind = FileCheck::Kind::system_object;
      } else if (file.status.st_size == 0) {
        check.kind = FileCheck::Kind::zero_byte;
      } else if (!file.first_byte_read &&
                 (first_byte = opened.ok() ? first_byte_of_open(opened.get(), file.status, abs)
                                           : read_first_byte(folder.fd.get(), file.name, abs)) != FirstByte::readable) {
        check.kind = first_byte == FirstByte::refused          ? FileCheck::Kind::unreadable
                     : first_byte == FirstByte::held_elsewhere ? FileCheck::Kind::held_elsewhere
                                                               : FileCheck::Kind::system_object;
      } else {
        const double mtime = mtime_seconds(file.status);
        check.kind = FileCheck::Kind::record;
        check.record.emplace(origin_, std::move(rel), file.status.st_size, mtime);
        check.record->scanned = ScanIdentity{static_cast<std::uint64_t>(file.status.st_dev),
                                             static_cast<std::uint64_t>(file.status.st_ino)};
        check.record->change = change_of(file.status);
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

  static bool is_system_object(const struct stat& st) {
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  }

  enum class FirstByte {
    readable,
    refused,      // by the file itself: permission, its data unreadable, a link to nowhere
    not_regular,  // no longer a regular file (swapped for a pipe or a device meanwhile)
    held_elsewhere,
  };

  static constexpr std::string_view HELD_ELSEWHERE =
      "another program holds it (a lease, as file servers take); it stays where it is";

  // A non-blocking open or read of a file under another program's lease
  // fails with EAGAIN until that program lets go: a refusal of this one
  // file, not the system running short.
  static bool is_lease_refusal(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

  // Resource shortage that persists, once the retries are spent, ends the scan.
  static void throw_if_short_of_resources(int err, const std::string& shown) {
    if (is_resource_error(err) && !is_lease_refusal(err)) throw os_error(err, shown);
  }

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
    throw_if_short_of_resources(err, shown);
    file.held_elsewhere = is_lease_refusal(err);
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
    throw_if_short_of_resources(err, shown);
    return verdict_of(err, FirstByte::readable);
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
    throw_if_short_of_resources(err, shown);
    return verdict_of(err, verdict);
  }

  static FirstByte verdict_of(int err, FirstByte when_read) {
    if (err == 0) return when_read;
    return is_lease_refusal(err) ? FirstByte::held_elsewhere : FirstByte::refused;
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

 public:
  std::vector<Frame> stack_;
  std::unordered_map<dev_t, bool> pseudo_devices_;  // per file system met: not one to walk
  mutable std::atomic<bool> out_of_resources_{false};
  // Batches the checks the walk's thread runs; none when the system
  // refuses io_uring, or once the ring failed. The helper has its own.
  std::unique_ptr<ProbeRing> ring_;
  ScanResult result_;
  long visited_ = 0;
  std::exception_ptr walk_failure_;  // of the listing, raised after what was listed before

  std::mutex jobs_mutex_;
  std::condition_variable job_queued_;  // the helper waits for a job
  std::condition_variable job_done_;    // the walk waits for the helper's
  // In walk order; those before `first_unstarted_` are running or done.
  std::deque<std::unique_ptr<CheckJob>> jobs_;
  std::size_t first_unstarted_ = 0;
  bool stopping_ = false;
  bool walk_runs_jobs_ = true;
  // One worker running the helper's loop; stopped by the destructor,
  // before any member the loop uses goes.
  std::optional<ThreadPool> helper_;
};

}  // namespace

ScanResult walk_tree(const fs::path& root, Mover* mover, const ScanProgress& progress,
                     const ProblemMoveHandler& handler, const WalkRules& rules) {
  return TreeWalk(root, mover, progress, handler, rules).run();
}

}  // namespace scan_walk

bool is_prior_scan_root(const fs::path& dirpath) { return scan_walk::prior_scan_root_at(AT_FDCWD, dirpath.native()); }
