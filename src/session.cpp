#include "session.h"

#include "hash_cache.h"
#include "matcher.h"
#include "mover.h"
#include "os_error.h"
#include "phash_cache.h"
#include "platform.h"
#include "scanner.h"
#include "state.h"
#include "ui.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds QUEUE_POLL{200};

// An interrupt outside the prompts ends the process the way the system
// ends an interrupted program; first the terminal gets a clean line and
// its default style back. Only async-signal-safe calls here.
extern "C" void end_on_interrupt(int sig) {
  static const char reset_line[] = "\x1b[0m\r\x1b[K";
  static const char new_line[] = "\n";
  if (isatty(STDOUT_FILENO))
    (void)!write(STDOUT_FILENO, reset_line, sizeof reset_line - 1);
  else
    (void)!write(STDOUT_FILENO, new_line, 1);
  std::signal(sig, SIG_DFL);
  raise(sig);
}

void delete_hash_cache_file(const fs::path& root) {
  const fs::path file = root / HASH_CACHE_FILENAME;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw last_os_error(file);
}

class Session {
 public:
  Session(const ParsedArgs& args, const fs::path& root)
      : args_(args),
        root_(root),
        state_(HarvelState::load(root)),
        cache_(prepare_cache(args, root)),
        phash_cache_(root, platform::cache_dir(), args.rescan),
        mover_(root) {}

  ~Session() {
    // The worker is done once its end marker arrived; otherwise (a failure
    // on this thread) it must not keep the process alive.
    if (worker_.joinable()) worker_.detach();
  }

  int run();

 private:
  // With --rescan the cache file goes before the cache reads it.
  static fs::path prepare_cache(const ParsedArgs& args, const fs::path& root) {
    if (args.rescan) delete_hash_cache_file(root);
    return root;
  }

  void scan();
  void collect();
  long count_stored_deferred();
  bool review(const std::vector<const DupGroup*>& groups);
  bool handle_group(const DupGroup& group, long index);
  // False when nothing was done and the group stays as it was.
  bool keep_one(const DupGroup& group, size_t keeper);
  int finish_with_summary();

  const ParsedArgs& args_;
  fs::path root_;
  HarvelState state_;
  HashCache cache_;
  PhashCache phash_cache_;  // kept in the user's cache folder, never in the tree
  Mover mover_;
  Spinner spinner_;
  ScanResult scan_result_;
  GroupQueue group_queue_;
  std::thread worker_;
  std::vector<DupGroup> new_groups_;
  std::vector<DupGroup> deferred_pending_;
  long total_ = 0;
  long groups_shown_ = 0;
  long processed_ = 0;
  long moved_total_ = 0;
  long dismissed_count_ = 0;
  long deferred_count_ = 0;
};

void Session::scan() {
  console().print("\nScanning [bold]{}[/bold] ...", {root_.native()});
  spinner_.start("Scanning ...");
  scan_result_ = scan_tree(root_, mover_,
                           [this](long n) { spinner_.set_message(fmt::format("Scanning: {} files found", n)); });
  spinner_.done();
  show_scan_summary(static_cast<long>(scan_result_.files.size()), scan_result_.unreadable_count,
                    scan_result_.zero_byte_count);
}

void Session::collect() {
  spinner_.start("Hashing files ...");
  std::vector<FileInfo*> records;
  records.reserve(scan_result_.files.size());
  for (FileInfo& f : scan_result_.files) records.push_back(&f);
  worker_ = std::thread([this, records = std::move(records)] {
    build_dup_groups_streaming(
        records, group_queue_, args_.no_phash, args_.min_size,
        [this](long long current, long long total) { spinner_.set_message(hash_progress_text(current, total)); },
        &cache_, {}, &phash_cache_);
  });

  deferred_count_ = count_stored_deferred();

  while (true) {
    std::optional<QueueItem> item = group_queue_.get(QUEUE_POLL);
    if (!item) {
      spinner_.set_message(analyzing_text(new_groups_.size()));
      continue;
    }
    if (item->is_end()) {
      spinner_.set_message("Saving ...");
      cache_.save();
      phash_cache_.save();
      spinner_.done();
      worker_.join();  // it has done its last act
      if (item->failure) throw std::runtime_error(*item->failure);
      break;
    }
    const std::string key = item->group->group_key();
    if (state_.is_not_a_dup(key)) continue;
    if (state_.is_deferred(key))
      deferred_pending_.push_back(std::move(*item->group));
    else
      new_groups_.push_back(std::move(*item->group));
  }
  total_ = static_cast<long>(new_groups_.size() + deferred_pending_.size());
}

// Every element of the stored list counts, stale keys and repeats included.
long Session::count_stored_deferred() {
  const json_io::Json& record = state_._root_data();
  auto it = record.find("deferred");
  return it != record.end() && it->is_array() ? static_cast<long>(it->size()) : 0;
}

bool Session::review(const std::vector<const DupGroup*>& groups) {
  for (const DupGroup* g : groups)
    if (!handle_group(*g, ++groups_shown_)) return false;
  return true;
}

bool Session::handle_group(const DupGroup& group, long index) {
  display_group(group, index, total_);
  const std::string answer = prompt_action(static_cast<int>(group.files.size()));
  const std::string key = group.group_key();
  if (answer == "Q") {
    state_.save();
    return false;
  }
  if (answer == "N") {
    state_.mark_not_a_dup(key);
    state_.save();
    ++dismissed_count_;
    ++processed_;
    return true;
  }
  if (answer == "L") {
    const bool was_deferred = state_.is_deferred(key);
    state_.mark_deferred(key);
    state_.save();
    if (!was_deferred) ++deferred_count_;
    return true;
  }
  if (!keep_one(group, static_cast<size_t>(std::stoul(answer)) - 1)) return true;
  state_.remove(key);
  state_.save();
  ++processed_;
  return true;
}

void warn(const std::string& text) { console().print("  [yellow]Warning: {}[/yellow]", {text}); }

// The kept file as the scan saw it: same size and modification time. An
// exact group's other members may go only while this holds, or the group
// could lose its last copy.
bool kept_as_scanned(const FileInfo& kept) {
  struct stat st {};
  if (::stat(kept.path.c_str(), &st) != 0) return false;
  return st.st_size == kept.size && mtime_seconds(st) == kept.mtime;
}

bool Session::keep_one(const DupGroup& group, size_t keeper) {
  const FileInfo& kept = *group.files[keeper];
  std::vector<const FileInfo*> others;
  for (size_t i = 0; i < group.files.size(); ++i)
    if (i != keeper) others.push_back(group.files[i]);
  const bool exact = group.tier == TIER_DEFINITE;
  long moved = 0;
  for (const FileInfo* f : others) {
    if (exact && !kept_as_scanned(kept)) {
      warn(fmt::format("{} changed or vanished since the scan; {} of this group moved", kept.rel_path,
                       moved == 0 ? "nothing" : "nothing more"));
      if (moved == 0) return false;
      break;
    }
    if (move_would_take_kept(f->path, kept.path)) {
      warn(fmt::format("{} not moved: the kept file {} is this same file reached by another path", f->rel_path,
                       kept.rel_path));
      continue;
    }
    try {
      mover_.move_to_dups(*f);
      ++moved;
    } catch (const OsError& e) {
      warn(e.what());
    }
  }
  moved_total_ += moved;
  show_group_resolved(kept, others);
  return true;
}

int Session::finish_with_summary() {
  show_final_summary(processed_, deferred_count_, dismissed_count_, moved_total_);
  return 0;
}

int Session::run() {
  std::signal(SIGINT, end_on_interrupt);
  scan();
  if (scan_result_.files.empty()) {
    show_nothing_to_scan();
    return 0;
  }
  collect();

  std::vector<const DupGroup*> fresh;
  for (const DupGroup& g : new_groups_) fresh.push_back(&g);
  if (!review(fresh)) return finish_with_summary();

  // Only groups that were deferred when they arrived, and still are: a
  // group deferred during this run is not shown twice.
  std::vector<const DupGroup*> still_deferred;
  for (const DupGroup& g : deferred_pending_)
    if (state_.is_deferred(g.group_key())) still_deferred.push_back(&g);
  if (!still_deferred.empty())
    console().print("\n[dim]Reviewing {} deferred group(s).[/dim]", {std::to_string(still_deferred.size())});
  if (!review(still_deferred)) return finish_with_summary();

  if (groups_shown_ == 0) {
    show_no_dups();
    return 0;
  }
  state_.save();
  return finish_with_summary();
}

}  // namespace

std::string hash_progress_text(long long current, long long total) {
  const long long pct =
      total == 0 ? 100 : static_cast<long long>(static_cast<double>(current) / static_cast<double>(total) * 100.0);
  return fmt::format("Hashing files: {}/{} ({}%)", current, total, pct);
}

std::string analyzing_text(size_t n) {
  if (n == 0) return "Analyzing ...";
  return fmt::format("Analyzing ... ({} {} found so far)", n, n == 1 ? "group" : "groups");
}

int run_session(const ParsedArgs& args, const fs::path& root) { return Session(args, root).run(); }
