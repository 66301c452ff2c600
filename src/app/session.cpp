#include "app/session.h"

#include "console/console.h"
#include "console/group_prompt.h"
#include "console/line_input.h"
#include "console/messages.h"
#include "console/preview.h"
#include "console/spinner.h"
#include "console/terminal.h"
#include "fingerprint/hash_cache.h"
#include "fingerprint/hasher.h"
#include "fingerprint/phash_cache.h"
#include "group/folder_groups.h"
#include "group/matcher.h"
#include "os/beneath.h"
#include "os/file_io.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "quarantine/mover.h"
#include "review/keeper.h"
#include "review/reclaim.h"
#include "review/state.h"
#include "scan/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds QUEUE_POLL{200};

// A terminal gets its default style back (when it takes styles) and a
// clean line; anything else a line end.
std::string_view interrupt_text(const Console& c) {
  if (!c.is_terminal()) return "\n";
  if (!c.has_line_controls()) return "\r\n";
  return c.is_styled() ? "\x1b[0m\r\x1b[K" : "\r\x1b[K";
}

void delete_hash_cache_file(const fs::path& root) {
  const fs::path file = root / HASH_CACHE_FILENAME;
  file_io::remove_file(file);
}

void warn(const std::string& text) { console().print("  [yellow]Warning: {}[/yellow]", {text}); }

class Session {
 public:
  // Nothing is opened or read yet: run() does every step, in order.
  Session(const ParsedArgs& args, const fs::path& root) : args_(args), root_(root) {}

  int run();

 private:
  void set_up_previews();
  void start_reading_cache();
  void scan();
  void take_cache();
  void start_grouping();
  // The worker's groups as they come, sorted by the stored answers; the
  // end marker it finished with.
  QueueItem collect_groups();
  void save_caches();
  long count_stored_deferred();
  // The deferred part of plan_ that is still deferred; false when the user
  // quit.
  bool review_deferred();
  // The groups of the review in order: the new ones, then those deferred
  // when they arrived.
  void plan_review();
  // Reviews plan_ from `from` up to `to`; false when the user quit.
  bool review(std::size_t from, std::size_t to);
  bool handle_group(std::size_t at);
  std::size_t next_unsettled(std::size_t at) const;
  KeeperSuggestion suggestion_for(const DupGroup& group) const;
  // How many records still in the tree hold each content that a member of
  // a group other than exact copies, from plan_[from] on, has.
  void count_member_contents(std::size_t from);
  bool only_copy(const FileInfo& f) const;

  // What a keep did with the other members.
  struct KeepOutcome {
    bool resolved = false;  // false: nothing moved, the group stays as it was
    std::vector<const FileInfo*> moved, not_moved;
  };
  // Asked before each move; true stops the keep there.
  using StopCheck = std::function<bool()>;
  // The one way files leave a group: `kept` stays, each of `others` is
  // checked again and moved. An exact group gives up members only while
  // the kept file and each member still have the same content.
  KeepOutcome keep_file(const FileInfo& kept, const std::vector<const FileInfo*>& others, bool exact,
                        const StopCheck& stop);
  KeepOutcome keep_folder(const DupGroup& group, std::size_t keeper, const StopCheck& stop);
  KeepOutcome keep_member(const DupGroup& group, std::size_t keeper, const StopCheck& stop = {});
  std::size_t scan_index(const FileInfo& f) const { return static_cast<std::size_t>(&f - scan_result_.files.data()); }
  void note_grouped(const DupGroup& group);
  // After the review, the visual tiers once more over the files it kept
  // and the pictures no group took; false when the user quit.
  bool review_kept_pictures();
  std::vector<DupGroup> groups_with_kept_files();
  std::vector<FileInfo*> pictures_to_look_at_again();
  void show_folders_resolved(const DupGroup& group, std::size_t keeper, const KeepOutcome& outcome) const;
  // Identical folders become one group each, their files leaving the
  // groups they arrived in.
  void gather_folder_groups();
  // A: the suggested member of every exact group from `at` on.
  void keep_all_exact(std::size_t at);
  void warning(const std::string& text);
  // Saves the review state whole; the first failure of the run is reported.
  void save_state();
  // Saves the answer just given, at once and cheaply (appended to the
  // state's journal); reported the same way.
  void save_answer();
  void report_save_failure(const std::optional<OsError>& failure);
  void warn_if_not_writable();
  void correct_cached_digest(const FileInfo& f, const std::string& digest);
  int finish_with_summary();

  const ParsedArgs& args_;
  fs::path root_;
  // Set up by the first steps of run() and there from then on.
  UniqueFd root_dir_;  // the root as opened at the start: bookkeeping written later goes there
  std::optional<HarvelState> state_;
  // Read while the scan runs, unless the file is too large for a tree of
  // unknown size: then once the scan tells how large the tree is, which
  // bounds the file. With --rescan the file went before.
  std::future<std::optional<HashCache>> cache_reading_;
  std::optional<HashCache> cache_;
  std::optional<PhashCache> phash_cache_;  // kept in the user's cache folder, never in the tree
  std::optional<Mover> mover_;
  Spinner spinner_;
  std::optional<preview::GroupPreview> preview_;
  ScanResult scan_result_;
  std::vector<DupGroup> new_groups_;
  std::vector<DupGroup> deferred_pending_;
  std::vector<const DupGroup*> plan_;
  std::size_t first_deferred_ = 0;  // in plan_
  std::vector<bool> settled_;       // by A, before it was shown
  // By scan index: in a group that arrived (shown, dismissed or deferred),
  // kept by an answer, moved by one.
  std::vector<bool> grouped_, kept_, moved_;
  std::deque<DupGroup> after_groups_;  // found once the review was over; plan_ points into it
  std::unordered_set<std::string> after_keys_;
  std::unordered_map<std::string, long> content_count_;
  long exact_left_ = 0;  // exact groups not shown or settled yet
  // While A moves, its progress line; warnings are written around it.
  std::optional<std::string> bulk_progress_;
  long total_ = 0;
  long groups_shown_ = 0;
  long processed_ = 0;
  long moved_total_ = 0;
  long dismissed_count_ = 0;
  long deferred_count_ = 0;
  long settled_count_ = 0;
  long pictures_over_bound_ = 0;
  bool save_failure_reported_ = false;
  // Last, so that it ends before anything it uses goes.
  std::optional<GroupingWorker> worker_;
};

// Thumbnails only where colours and cursor control work.
void Session::set_up_previews() {
  if (!args_.no_preview && console().is_terminal())
    preview_.emplace(console().is_styled() && console().has_line_controls());
}

void Session::start_reading_cache() {
  try {
    cache_reading_ = std::async(std::launch::async, [root = root_] { return HashCache::read_before_scan(root); });
  } catch (const std::system_error&) {
    // No thread to spare: the cache is read after the scan.
  }
}

void Session::scan() {
  console().print("\nScanning [bold]{}[/bold] ...", {platform::path_text(root_)});
  spinner_.start("Scanning ...");
  // A problem file that cannot be moved stays where it is: the run goes
  // on, and the reason is shown once the spinner is off the line.
  std::vector<std::string> not_moved;
  auto leave_in_place = [&not_moved](ProblemKind, const fs::path&, std::string_view rel, const std::exception& e) {
    not_moved.push_back(fmt::format("{} not moved: {}", rel, e.what()));
    return ProblemMoveDecision::skip;
  };
  scan_result_ = scan_tree(
      root_, *mover_,
      [this](long n) {
        if (spinner_.drawing()) spinner_.set_message(fmt::format("Scanning: {} files found", n));
      },
      std::nullopt, leave_in_place, args_.include_earlier_roots);
  spinner_.done();
  for (const std::string& text : not_moved) warn(text);
  for (const PassedOver& p : scan_result_.passed_over) show_not_scanned(platform::shown_rel(p.rel_path), p.reason);
  if (const auto& fallback = scan_result_.ignore_fallback)
    warn(fmt::format("Ignore file not used: {}. {}", fallback->reason,
                     fallback->default_used ? "Using the default patterns." : "No patterns apply."));
  show_scan_summary(static_cast<long>(scan_result_.files.size()), scan_result_.unreadable_count,
                    scan_result_.zero_byte_count);
  show_skipped_scan_roots(scan_result_.prior_scan_roots);
}

void Session::take_cache() {
  if (cache_reading_.valid()) cache_ = cache_reading_.get();
  if (!cache_)
    cache_.emplace(root_, HashCache::file_bound_for(scan_result_.files.size()),
                   std::make_unique<const RecordPaths>(scan_result_.files));
}

void Session::start_grouping() {
  std::vector<FileInfo*> records;
  records.reserve(scan_result_.files.size());
  for (FileInfo& f : scan_result_.files) records.push_back(&f);
  worker_.emplace(std::move(records), BuildOptions{.no_phash = args_.no_phash,
                                                   .min_size = args_.min_size,
                                                   .progress_callback =
                                                       [this](long long current, long long total) {
                                                         if (spinner_.drawing())
                                                           spinner_.set_message(hash_progress_text(current, total));
                                                       },
                                                   .hash_cache = &*cache_,
                                                   .phash_cache = &*phash_cache_});
}

QueueItem Session::collect_groups() {
  while (true) {
    std::optional<QueueItem> item = worker_->next(QUEUE_POLL);
    if (!item) {
      // The order by size needs every group first.
      spinner_.set_message(analyzing_text(new_groups_.size()) +
                           (args_.largest_first ? ", largest shown first once all are found" : ""));
      continue;
    }
    if (item->is_end()) return std::move(*item);
    note_grouped(*item->group);
    const std::string key = item->group->group_key();
    if (state_->is_not_a_dup(key)) continue;
    if (state_->is_deferred(key))
      deferred_pending_.push_back(std::move(*item->group));
    else
      new_groups_.push_back(std::move(*item->group));
  }
}

void Session::save_caches() {
  spinner_.set_message("Saving ...");
  cache_->save();
  phash_cache_->save();
  spinner_.done();
}

void Session::gather_folder_groups() {
  std::vector<DupGroup> folder_groups = identical_folder_groups(scan_result_.files);
  if (folder_groups.empty()) return;
  for (const DupGroup& g : folder_groups) note_grouped(g);
  leave_out_folder_files(new_groups_, folder_groups);
  leave_out_folder_files(deferred_pending_, folder_groups);
  // First: each answers many questions at once.
  std::vector<DupGroup> fresh, deferred;
  for (DupGroup& g : folder_groups) {
    const std::string key = g.group_key();
    if (state_->is_not_a_dup(key)) continue;
    (state_->is_deferred(key) ? deferred : fresh).push_back(std::move(g));
  }
  new_groups_.insert(new_groups_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  deferred_pending_.insert(deferred_pending_.begin(), std::make_move_iterator(deferred.begin()),
                           std::make_move_iterator(deferred.end()));
}

void Session::note_grouped(const DupGroup& group) {
  for (const FileInfo* f : group.files) grouped_[scan_index(*f)] = true;
}

// Every element of the stored list counts, stale keys and repeats included.
long Session::count_stored_deferred() {
  const json_io::Json& record = state_->root_data();
  auto it = record.find("deferred");
  return it != record.end() && it->is_array() ? static_cast<long>(it->size()) : 0;
}

void Session::plan_review() {
  if (args_.largest_first) {
    sort_largest_first(new_groups_, args_.preferred_folders);
    sort_largest_first(deferred_pending_, args_.preferred_folders);
  }
  for (const DupGroup& g : new_groups_) plan_.push_back(&g);
  first_deferred_ = plan_.size();
  for (const DupGroup& g : deferred_pending_) plan_.push_back(&g);
  settled_.assign(plan_.size(), false);
  exact_left_ = std::count_if(plan_.begin(), plan_.end(), [](const DupGroup* g) { return g->tier == Tier::definite; });
  count_member_contents(0);
}

void Session::count_member_contents(std::size_t from) {
  content_count_.clear();
  for (std::size_t i = from; i < plan_.size(); ++i)
    if (plan_[i]->tier != Tier::definite)
      for (const FileInfo* f : plan_[i]->files)
        if (!f->sha256.empty()) content_count_.emplace(f->sha256.value(), 0);
  if (content_count_.empty()) return;
  for (const FileInfo& f : scan_result_.files) {
    if (f.sha256.empty() || moved_[scan_index(f)]) continue;
    auto it = content_count_.find(f.sha256.value());
    if (it != content_count_.end()) ++it->second;
  }
}

bool Session::only_copy(const FileInfo& f) const {
  if (f.sha256.empty()) return false;
  auto it = content_count_.find(f.sha256.value());
  return it != content_count_.end() && it->second == 1;
}

std::size_t Session::next_unsettled(std::size_t at) const {
  while (at < plan_.size() && settled_[at]) ++at;
  return at;
}

bool Session::review(std::size_t from, std::size_t to) {
  for (std::size_t i = next_unsettled(from); i < to; i = next_unsettled(i + 1)) {
    ++groups_shown_;
    if (!handle_group(i)) return false;
    if (!settled_[i] && plan_[i]->tier == Tier::definite) --exact_left_;
  }
  return true;
}

KeeperSuggestion Session::suggestion_for(const DupGroup& group) const {
  if (preview_) return preview_->suggest(group, args_.preferred_folders);
  return suggest_for_group(group, args_.preferred_folders);
}

bool Session::handle_group(std::size_t at) {
  const DupGroup& group = *plan_[at];
  for (;;) {
    display_group(group, groups_shown_, total_, [&] {
      if (preview_) preview_->show_pictures(group);
    });
    const KeeperSuggestion suggested = suggestion_for(group);
    if (preview_) {
      show_suggestion(suggested.index, keeper_reason_text(suggested, args_.preferred_folders), exact_left_);
      const std::size_t next = next_unsettled(at + 1);
      if (next < plan_.size()) preview_->prepare(*plan_[next]);
    }
    GroupAction action = prompt_action(static_cast<int>(group.member_count()));
    if (action.kind == GroupAction::Kind::all_exact) {
      keep_all_exact(at);
      if (settled_[at]) {
        --groups_shown_;  // never answered one by one
        return true;
      }
      continue;  // the group again, as it was
    }
    if (action.kind == GroupAction::Kind::suggested) action = GroupAction::keep(suggested.index);
    const std::string key = group.group_key();
    switch (action.kind) {
      case GroupAction::Kind::quit:
        save_state();
        return false;
      case GroupAction::Kind::not_a_dup:
        state_->mark_not_a_dup(key);
        save_answer();
        console().print("  [dim]Not a duplicate: won't ask again.[/dim]");
        ++dismissed_count_;
        ++processed_;
        return true;
      case GroupAction::Kind::later: {
        const bool was_deferred = state_->is_deferred(key);
        state_->mark_deferred(key);
        save_answer();
        console().print("  [dim]Deferred: will ask again next run.[/dim]");
        if (!was_deferred) ++deferred_count_;
        return true;
      }
      case GroupAction::Kind::keep:
      case GroupAction::Kind::suggested:
      case GroupAction::Kind::all_exact:
        break;
    }
    const KeepOutcome outcome = keep_member(group, action.keeper);
    if (!outcome.resolved) return true;
    if (group.is_folder_group())
      show_folders_resolved(group, action.keeper, outcome);
    else
      show_group_resolved(*group.files[action.keeper], outcome.moved, outcome.not_moved,
                          [this](const FileInfo& f) { return only_copy(f); });
    state_->remove(key);
    save_answer();
    ++processed_;
    return true;
  }
}

void Session::save_state() { report_save_failure(state_->save()); }

// With the next answer already waiting (a script), its own save flushes
// this one too; before a wait for the user every answer is on disk.
void Session::save_answer() {
  report_save_failure(state_->save_answer(answers_waiting() ? file_io::Flush::later : file_io::Flush::now));
}

void Session::report_save_failure(const std::optional<OsError>& failure) {
  if (!failure || save_failure_reported_) return;
  save_failure_reported_ = true;
  warn(fmt::format("Could not save answers to {}: {}", platform::path_text(state_->state_path), failure->what()));
}

void Session::warn_if_not_writable() {
  if (!file_io::may_write_in(root_)) {
    warn(fmt::format("{} is not writable: keeping a file will fail, and answers will not be remembered.",
                     platform::path_text(root_)));
    return;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(mover_->dups_dir, ec)) && !file_io::may_write_in(mover_->dups_dir))
    warn(fmt::format("{} is not writable: keeping a file will fail.", platform::path_text(mover_->dups_dir)));
}

// The kept file as the scan saw it: same size and modification time. An
// exact group's other members may go only while this holds, or the group
// could lose its last copy.
// Looked up from the root one folder at a time, so any depth works and a
// folder turned into a link does not count as the kept file's place.
std::optional<beneath::EntryFacts> kept_status(const fs::path& root, const FileInfo& kept) {
  try {
    UniqueFd root_fd = beneath::open_dir_path(root);
    return beneath::facts_at(root_fd.get(), kept.rel_path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

bool kept_as_scanned(const fs::path& root, const FileInfo& kept) {
  const std::optional<beneath::EntryFacts> facts = kept_status(root, kept);
  return facts && facts->size == kept.size && facts->mtime == kept.mtime;
}

// Any other group: the kept file must at least still be there, or keeping
// it would quarantine every copy (two runs answering the same group).
bool still_present(const fs::path& root, const FileInfo& kept) {
  const std::optional<beneath::EntryFacts> facts = kept_status(root, kept);
  return facts && !facts->is_folder;
}

// The cache vouches for contents by path, size, time and stamp; before an
// exact group gives up members, each is read again and compared with the
// kept file. What a digest failed on is told apart: a file that is gone
// has nothing left to lose (the mover reports it), anything else differs.
enum class Fresh { same, differs, gone };

struct FreshRead {
  Fresh verdict;
  std::string digest;  // when it could be read
};

FreshRead read_fresh(const FileInfo& f, const std::string& kept_digest) {
  try {
    std::string digest = compute_sha256(f.path());
    const Fresh verdict = digest == kept_digest ? Fresh::same : Fresh::differs;
    return {verdict, std::move(digest)};
  } catch (const OsError& e) {
    return {e.code() == ENOENT ? Fresh::gone : Fresh::differs, {}};
  }
}

std::optional<std::string> fresh_digest(const FileInfo& f) {
  try {
    return compute_sha256(f.path());
  } catch (const OsError&) {
    return std::nullopt;
  }
}

std::string out_of_date_text(const std::string& rel_path) {
  return fmt::format(
      "{} does not hold what its stored digest says (the stored digest was out of date and is "
      "corrected); nothing of this group moved",
      rel_path);
}

Session::KeepOutcome Session::keep_file(const FileInfo& kept, const std::vector<const FileInfo*>& others, bool exact,
                                        const StopCheck& stop) {
  KeepOutcome outcome;
  if (exact) {
    const std::optional<std::string> kept_digest =
        kept_as_scanned(root_, kept) ? fresh_digest(kept) : std::optional<std::string>();
    if (!kept_digest) {
      warning(fmt::format("{} changed or vanished since the scan; nothing of this group moved", kept.rel_path));
      return outcome;
    }
    if (!(kept.sha256 == *kept_digest)) {
      correct_cached_digest(kept, *kept_digest);
      warning(out_of_date_text(kept.rel_path));
      return outcome;
    }
    for (const FileInfo* f : others) {
      const FreshRead fresh = read_fresh(*f, *kept_digest);
      if (fresh.verdict != Fresh::differs) continue;
      // Unchanged since the scan, yet other content: the group came from
      // a stored digest that no longer held.
      if (!fresh.digest.empty() && kept_as_scanned(root_, *f)) {
        correct_cached_digest(*f, fresh.digest);
        warning(out_of_date_text(f->rel_path));
      } else {
        warning(fmt::format("{} no longer has the same content as the kept file {}; nothing of this group moved",
                            f->rel_path, kept.rel_path));
      }
      return outcome;
    }
  }
  // What really happened to each other record, in list order.
  std::vector<const FileInfo*>& moved = outcome.moved;
  std::vector<const FileInfo*>& not_moved = outcome.not_moved;
  for (const FileInfo* f : others) {
    const bool stopping = stop && stop();
    if (stopping || !(exact ? kept_as_scanned(root_, kept) : still_present(root_, kept))) {
      if (!stopping)
        warning(fmt::format("{} changed or vanished since the scan; {} of this group moved", kept.rel_path,
                            moved.empty() ? "nothing" : "nothing more"));
      if (moved.empty()) return outcome;
      not_moved.insert(not_moved.end(), std::find(others.begin(), others.end(), f), others.end());
      break;
    }
    if (move_would_take_kept(f->path(), kept.path())) {
      warning(fmt::format("{} not moved: the kept file {} is this same file reached by another path", f->rel_path,
                          kept.rel_path));
      not_moved.push_back(f);
      continue;
    }
    try {
      mover_->move_to_dups(*f);
      moved.push_back(f);
      moved_[scan_index(*f)] = true;
    } catch (const MoveLogFailure& e) {
      // The rest of the group stays too, under this one warning.
      warning(e.what());
      not_moved.insert(not_moved.end(), std::find(others.begin(), others.end(), f), others.end());
      break;
    } catch (const OsError& e) {
      warning(e.what());
      not_moved.push_back(f);
    }
  }
  moved_total_ += static_cast<long>(moved.size());
  outcome.resolved = true;
  return outcome;
}

// Each file of the kept folder stays and its copies in the other folders
// move, file by file through the one keep path with its checks.
Session::KeepOutcome Session::keep_folder(const DupGroup& group, std::size_t keeper, const StopCheck& stop) {
  KeepOutcome all;
  const std::size_t n = group.files_per_folder();
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<const FileInfo*> copies;
    for (std::size_t k = 0; k < group.folders.size(); ++k)
      if (k != keeper) copies.push_back(group.files[k * n + j]);
    if (stop && stop() && !all.moved.empty()) {
      all.not_moved.insert(all.not_moved.end(), copies.begin(), copies.end());
      continue;
    }
    KeepOutcome one = keep_file(*group.files[keeper * n + j], copies, true, stop);
    if (!one.resolved) one.not_moved = copies;
    all.moved.insert(all.moved.end(), one.moved.begin(), one.moved.end());
    all.not_moved.insert(all.not_moved.end(), one.not_moved.begin(), one.not_moved.end());
  }
  all.resolved = !all.moved.empty();
  return all;
}

void Session::show_folders_resolved(const DupGroup& group, std::size_t keeper, const KeepOutcome& outcome) const {
  std::vector<std::pair<std::string, long>> moved;
  for (std::size_t k = 0; k < group.folders.size(); ++k) {
    if (k == keeper) continue;
    const long files = std::count_if(outcome.moved.begin(), outcome.moved.end(),
                                     [&](const FileInfo* f) { return f->rel_path.starts_with(group.folders[k]); });
    moved.emplace_back(group.folders[k], files);
  }
  ::show_folders_resolved(group.folders[keeper], moved, static_cast<long>(outcome.not_moved.size()));
}

Session::KeepOutcome Session::keep_member(const DupGroup& group, std::size_t keeper, const StopCheck& stop) {
  KeepOutcome outcome;
  if (group.is_folder_group()) {
    outcome = keep_folder(group, keeper, stop);
    if (outcome.resolved)
      for (std::size_t j = 0, n = group.files_per_folder(); j < n; ++j)
        kept_[scan_index(*group.files[keeper * n + j])] = true;
    return outcome;
  }
  std::vector<const FileInfo*> others;
  for (std::size_t i = 0; i < group.files.size(); ++i)
    if (i != keeper) others.push_back(group.files[i]);
  outcome = keep_file(*group.files[keeper], others, group.tier == Tier::definite, stop);
  if (outcome.resolved) kept_[scan_index(*group.files[keeper])] = true;
  return outcome;
}

// A picture with an exact copy was taken by the exact group, and a near
// copy that a full visual group left could pair only with another
// leftover: neither met the file that stayed. Now that the review chose
// which files stay, those files and the pictures no group took are
// compared once more, in rounds: a kept file joins one group a round, so
// its turned copy and its cropped one come in turn. The rounds end when
// one finds nothing new; each answer only keeps, moves or remembers, so
// the same files give the same groups again, which are left out.
bool Session::review_kept_pictures() {
  if (args_.no_phash) return true;
  bool heading_shown = false;
  for (;;) {
    std::vector<DupGroup> found = groups_with_kept_files();
    if (found.empty()) return true;
    if (!heading_shown) console().print("\n[dim]More groups: pictures similar to the files you kept.[/dim]");
    heading_shown = true;
    const std::size_t from = plan_.size();
    for (DupGroup& g : found) {
      after_keys_.insert(g.group_key());
      after_groups_.push_back(std::move(g));
      plan_.push_back(&after_groups_.back());
    }
    settled_.resize(plan_.size(), false);
    total_ += static_cast<long>(found.size());
    count_member_contents(from);
    if (!review(from, plan_.size())) return false;
  }
}

// The groups of one round that hold a kept file (the others' pictures were
// all compared in the run's own tiers) and that no answer settled before.
std::vector<DupGroup> Session::groups_with_kept_files() {
  if (std::find(kept_.begin(), kept_.end(), true) == kept_.end()) return {};
  spinner_.start("Comparing the kept pictures ...");
  std::vector<DupGroup> found = build_visual_groups(
      pictures_to_look_at_again(), BuildOptions{.progress_callback =
                                                    [this](long long current, long long total) {
                                                      if (spinner_.drawing())
                                                        spinner_.set_message(hash_progress_text(current, total));
                                                    },
                                                .phash_cache = &*phash_cache_});
  phash_cache_->save();
  spinner_.done();
  std::erase_if(found, [this](const DupGroup& g) {
    const std::string key = g.group_key();
    return std::none_of(g.files.begin(), g.files.end(), [this](const FileInfo* f) { return kept_[scan_index(*f)]; }) ||
           state_->is_not_a_dup(key) || after_keys_.count(key) > 0;
  });
  return found;
}

// In scan order: the files an answer kept, and the records no group took
// that the run's tiers looked at (large enough; the visual tier keeps to
// pictures).
std::vector<FileInfo*> Session::pictures_to_look_at_again() {
  std::vector<FileInfo*> files;
  for (FileInfo& f : scan_result_.files) {
    const std::size_t i = scan_index(f);
    if (moved_[i]) continue;
    if (kept_[i] || (!grouped_[i] && (args_.min_size <= 0 || f.size >= args_.min_size))) files.push_back(&f);
  }
  return files;
}

void Session::keep_all_exact(std::size_t at) {
  struct Planned {
    std::size_t at;
    std::size_t keeper;
    std::vector<std::int64_t> freed;  // by member
  };
  std::vector<Planned> planned;
  BulkKeep plan;
  for (std::size_t i = at; i < plan_.size(); ++i) {
    if (settled_[i] || plan_[i]->tier != Tier::definite) continue;
    const DupGroup& g = *plan_[i];
    const std::size_t keeper = suggest_for_group(g, args_.preferred_folders).index;
    planned.push_back({i, keeper, bytes_freed_by_member(g, keeper)});
    ++plan.groups;
    plan.files += static_cast<long>(g.is_folder_group() ? g.files.size() - g.files_per_folder() : g.files.size() - 1);
    for (std::int64_t n : planned.back().freed) plan.bytes += n;
  }
  if (planned.empty()) {
    console().print("  [dim]No groups of exact copies are left.[/dim]");
    return;
  }
  if (!confirm_bulk_keep(plan, platform::path_text(mover_->dups_dir.filename()))) return;

  BulkKeep done;
  long not_moved = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto progress = [&] {
    const auto spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double share = plan.bytes > 0 ? static_cast<double>(done.bytes) / static_cast<double>(plan.bytes) : 0.0;
    const auto left =
        share > 0 ? std::chrono::seconds(static_cast<long long>(spent / share - spent)) : std::chrono::seconds(0);
    return bulk_progress_text(done, plan, left);
  };
  // Ctrl-C now stops between two files instead of ending the process.
  const terminal::InterruptCatcher catcher;
  const StopCheck stop = [&] { return catcher.interrupted(); };
  bulk_progress_ = progress();
  spinner_.start(*bulk_progress_);
  for (const Planned& p : planned) {
    if (stop()) break;
    const DupGroup& g = *plan_[p.at];
    const KeepOutcome outcome = keep_member(g, p.keeper, stop);
    if (outcome.resolved) {
      state_->remove(g.group_key());
      settled_[p.at] = true;
      ++settled_count_;
      ++processed_;
      --exact_left_;
      ++done.groups;
    }
    done.files += static_cast<long>(outcome.moved.size());
    for (const FileInfo* f : outcome.moved)
      done.bytes += p.freed[static_cast<std::size_t>(std::find(g.files.begin(), g.files.end(), f) - g.files.begin())];
    not_moved += static_cast<long>(outcome.not_moved.size());
    bulk_progress_ = progress();
    spinner_.set_message(*bulk_progress_);
  }
  spinner_.done();
  bulk_progress_.reset();
  // Once for the whole answer: a save per group would rewrite the file
  // hundreds of times.
  save_state();
  show_bulk_summary(done, plan, not_moved, catcher.interrupted());
}

// Around A's progress line, so that the warning does not share its line.
void Session::warning(const std::string& text) {
  if (!bulk_progress_) return warn(text);
  spinner_.done();
  warn(text);
  spinner_.start(*bulk_progress_);
}

// The cache gets the digest just read, at once: the same false group must
// not come back in the next run.
void Session::correct_cached_digest(const FileInfo& f, const std::string& digest) {
  HashCache cache(root_, HashCache::file_bound_for(scan_result_.files.size()));
  cache.save_into(root_dir_.get());
  cache.put(f.rel_path, f.size, f.mtime, digest, f.change);
  cache.save();
}

int Session::finish_with_summary() {
  // A review ended early leaves the groups never shown for a later run.
  show_final_summary(processed_, deferred_count_, dismissed_count_, moved_total_,
                     total_ - groups_shown_ - settled_count_, pictures_over_bound_);
  return 0;
}

bool Session::review_deferred() {
  for (std::size_t i = first_deferred_; i < plan_.size(); ++i)
    if (!settled_[i] && !state_->is_deferred(plan_[i]->group_key())) settled_[i] = true;
  const auto still_deferred =
      std::count(settled_.begin() + static_cast<std::ptrdiff_t>(first_deferred_), settled_.end(), false);
  if (still_deferred > 0)
    console().print("\n[dim]Reviewing {} deferred group(s).[/dim]", {std::to_string(still_deferred)});
  return review(first_deferred_, plan_.size());
}

// The passes of a run, in order.
int Session::run() {
  // The root as it is now: bookkeeping written later goes into this folder, whatever its path turns into.
  root_dir_ = beneath::open_dir_path(root_);
  // Earlier answers: dismissed groups stay away, deferred ones come after the new.
  state_.emplace(HarvelState::load(root_));
  // Perceptual hashes of earlier runs, from the user's cache folder; --rescan starts afresh.
  phash_cache_.emplace(root_, platform::cache_dir(), args_.rescan);
  // The quarantine folder under its present name, cleared of what an interrupted run left.
  mover_.emplace(root_);
  // --rescan: the digests of earlier runs go before anything can read them.
  if (args_.rescan) delete_hash_cache_file(root_);
  // Pictures only for someone looking at a terminal.
  set_up_previews();
  // An interrupt outside the prompts ends the run as the system would, after a clean line and style.
  terminal::end_on_interrupt(interrupt_text(console()));

  // The digests of earlier runs are read on a thread of their own while the tree is walked.
  start_reading_cache();
  // Every file below the root, problem files moved aside, and what the walk passed over.
  scan();
  if (scan_result_.files.empty()) {
    show_nothing_to_scan();
    return 0;
  }
  // From here until the last group is in, the spinner shows what the worker is at.
  spinner_.start("Hashing files ...");
  // The digests read meanwhile, or read now that the tree's size bounds the file.
  take_cache();
  // Hashing and grouping on the worker, so that the first groups arrive while the rest is hashed.
  start_grouping();
  // Every stored deferral counts in the summary, stale ones included.
  deferred_count_ = count_stored_deferred();
  // No record grouped, kept or moved yet; the look at the kept pictures after the review reads these.
  grouped_.assign(scan_result_.files.size(), false);
  kept_.assign(scan_result_.files.size(), false);
  moved_.assign(scan_result_.files.size(), false);
  // Groups as they arrive: dismissed ones dropped, deferred ones kept for last.
  const QueueItem end = collect_groups();
  // Both caches written once, when the worker is done with them; also when it failed.
  save_caches();
  if (end.failure) std::rethrow_exception(end.failure);
  pictures_over_bound_ = end.pictures_over_bound;
  // Identical folders become one question each, ahead of their files' own groups.
  gather_folder_groups();
  total_ = static_cast<long>(new_groups_.size() + deferred_pending_.size());

  // Said once, before the first question, rather than after each failed answer.
  if (total_ > 0) warn_if_not_writable();
  // The order of the questions: new groups, then deferred ones, each part by size on request.
  plan_review();
  // The new groups, one question each.
  if (!review(0, first_deferred_)) return finish_with_summary();
  // The groups deferred before this run that still are: one deferred just now is not asked twice.
  if (!review_deferred()) return finish_with_summary();
  // Then the files the review kept, compared once more with the pictures no group took.
  if (!review_kept_pictures()) return finish_with_summary();

  // Nothing was asked and nothing settled: there was nothing to clear out.
  if (groups_shown_ == 0 && settled_count_ == 0) {
    show_no_dups();
    show_pictures_over_bound(pictures_over_bound_);
    return 0;
  }
  // The answers kept for the next run, and what this one did.
  save_state();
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
