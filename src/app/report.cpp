/*
 * Builds in memory the ordered list of duplicate groups a review would ask about, then renders it
 * as console text or as one JSON document. preview_review loads the stored answers, scans, fills
 * in remembered digests, groups on the calling thread and splits the result into new and deferred
 * groups. run_list and run_json each call it and hand the ReviewPreview to print_list or
 * report_json, which only read it. Groups hold pointers into the preview's own scan.files, so that
 * vector must not grow or be replaced while the groups are in use.
 */
#include "app/report.h"

#include "app/session.h"
#include "console/console.h"
#include "console/group_prompt.h"
#include "console/messages.h"
#include "console/spinner.h"
#include "console/terminal.h"
#include "fingerprint/hash_cache.h"
#include "fingerprint/phash_cache.h"
#include "group/folder_groups.h"
#include "os/platform.h"
#include "review/reclaim.h"
#include "review/state.h"
#include "util/json_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Digests the cache already holds, put on the records as the grouping
// worker would find them there. The cache itself is then never handed
// to the worker, so nothing writes it.
void take_cached_digests(const fs::path& root, std::int64_t min_size, std::vector<FileInfo>& files) {
  const HashCache cache(root);
  for (FileInfo& f : files) {
    if (min_size > 0 && f.size < min_size) continue;  // the worker never hashes these
    // Size, mtime and change stamp go in with the path, so a digest stored for an earlier state of
    // the file is not taken. A miss leaves the record as it was.
    if (std::optional<DigestText> digest = cache.get(f.rel_path, f.size, f.mtime, f.change))
      f.sha256 = std::move(*digest);
  }
}

// Every group the worker makes, in arrival order. The queue has no bound,
// so the worker can run to its end on this thread.
std::vector<DupGroup> build_groups(const fs::path& root, std::vector<FileInfo>& files, const ParsedArgs& args,
                                   const PreviewProgress& progress) {
  // The worker and the groups it makes keep these pointers, so files must not be resized from here
  // on.
  std::vector<FileInfo*> records;
  records.reserve(files.size());
  for (FileInfo& f : files) records.push_back(&f);
  GroupQueue queue;
  ProgressCallback on_progress;
  // The lambda borrows progress by reference, which holds because the build below returns before
  // this function does. Without progress, on_progress stays empty.
  if (progress) on_progress = [&](long long done, long long total) { progress(hash_progress_text(done, total)); };
  // Remembered perceptual hashes are used as a review would use them, and
  // the file that holds them is never written.
  std::optional<PhashCache> phash_cache;
  // With --rescan the optional stays empty and the build gets a null pointer, so no remembered
  // perceptual hash is used.
  if (!args.rescan) phash_cache.emplace(PhashCache::for_reading(root, platform::cache_dir()));
  build_dup_groups_streaming(records, queue,
                             BuildOptions{.no_phash = args.no_phash,
                                          .min_size = args.min_size,
                                          .progress_callback = on_progress,
                                          .phash_cache = phash_cache ? &*phash_cache : nullptr});
  std::vector<DupGroup> groups;
  // The build has returned, so its items are already queued and a wait of zero is enough. The end
  // marker may carry the worker's exception; rethrowing it drops the groups gathered so far
  // instead of passing them off as the full list.
  for (;;) {
    std::optional<QueueItem> item = queue.get(std::chrono::milliseconds(0));
    if (!item || item->is_end()) {
      if (item && item->failure) std::rethrow_exception(item->failure);
      return groups;
    }
    groups.push_back(std::move(*item->group));
  }
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// A folder group counts the files of all its folders: 3 folders of 4 files add 12.
std::size_t files_in_groups(const std::vector<DupGroup>& groups) {
  std::size_t n = 0;
  for (const DupGroup& g : groups) n += g.files.size();
  return n;
}

std::size_t groups_of_tier(const std::vector<DupGroup>& groups, Tier tier) {
  return static_cast<std::size_t>(
      std::count_if(groups.begin(), groups.end(), [&](const DupGroup& g) { return g.tier == tier; }));
}

void print_problem_files(const std::vector<ProblemFile>& problems) {
  if (problems.empty()) return;
  Console& c = console();
  c.newline();
  c.print("[bold]Problem files[/bold] [dim](a review moves these into {})[/dim]",
          {platform::shown_rel(".vessik_dups_tbd/")});
  // Both labels take ten columns, hence the blank after zero-byte, so the paths line up.
  for (const ProblemFile& p : problems)
    c.print(p.kind == ProblemKind::zero_byte ? "  [yellow]zero-byte [/yellow] {}" : "  [yellow]unreadable[/yellow] {}",
            {platform::shown_rel(p.rel_path)});
}

void print_list_summary(const ReviewPreview& preview) {
  Console& c = console();
  c.newline();
  c.rule("dim");
  c.print("[bold]List complete.[/bold] Nothing was moved or written.");
  // The tier label and the word after it are padded together to 20 columns, the width of the fixed
  // labels below, so the colons line up. These counts include deferred groups.
  for (Tier tier : ALL_TIERS)
    c.print("  {}: {}", {fmt::format("{:<20}", fmt::format("{} groups", tier_label(tier))),
                         count_text(groups_of_tier(preview.groups, tier))});
  c.print("  Deferred groups     : {}", {count_text(preview.groups.size() - preview.first_deferred)});
  c.print("  Files in groups     : {}", {count_text(files_in_groups(preview.groups))});
  // Covers the deferred groups too, since both parts lie in preview.groups.
  const std::int64_t freed = reclaimable_bytes(preview.groups, preview.preferred);
  c.print("  Reclaimable         : {} ({} bytes) [dim]keeping one file of each DEFINITE DUP group[/dim]",
          {human_size(freed), std::to_string(freed)});
  if (!preview.scan.problem_files.empty())
    c.print("  Problem files       : {}", {count_text(preview.scan.problem_files.size())});
}

void print_skipped_roots(const std::vector<std::string>& roots) {
  if (roots.empty()) return;
  Console& c = console();
  c.newline();
  c.print("[bold]Earlier scan roots[/bold] [dim](skipped; --include-earlier-roots takes them in)[/dim]");
  for (const std::string& rel : roots) c.print("  {}", {platform::shown_rel(rel)});
}

// `same_as`: the member (from 0) this one is a second name of.
json_io::Json file_json(const FileInfo& f, std::optional<std::size_t> same_as) {
  json_io::Json j = json_io::Json::object();
  j["path"] = f.rel_path;
  j["size"] = f.size;
  j["mtime"] = f.mtime;
  // The sha256 member is written for each file, as null when there is no digest, so a reader can
  // rely on its presence.
  if (!f.sha256.empty())
    j["sha256"] = f.sha256.value();
  else
    j["sha256"] = nullptr;
  // Members count from 0 in the code and from 1 in the document: member 0 is written as 1. A file
  // that is no second name gets no such entry.
  if (same_as) j["same_file_as"] = *same_as + 1;
  if (std::optional<std::string> target = platform::link_target(f.path())) j["link_target"] = std::move(*target);
  return j;
}

// The folders of a group of identical folders, and each file with its
// copies (one path per folder, in the folders' order).
json_io::Json folders_json(const DupGroup& g) {
  // The files lie folder by folder, n for each, in the same order within every folder. With n = 3,
  // file 2 of folder 1 is at 1 * 3 + 2 = 5.
  const std::size_t n = g.files_per_folder();
  json_io::Json folders = json_io::Json::array();
  for (std::size_t k = 0; k < g.folders.size(); ++k) {
    std::int64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) bytes += g.files[k * n + i]->size;
    json_io::Json f = json_io::Json::object();
    f["path"] = g.folders[k];
    f["files"] = n;
    f["bytes"] = bytes;
    folders.push_back(std::move(f));
  }
  // The same table read the other way: 2 folders of 3 files give 3 arrays of 2 paths.
  json_io::Json pairs = json_io::Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    json_io::Json copies = json_io::Json::array();
    for (std::size_t k = 0; k < g.folders.size(); ++k) copies.push_back(g.files[k * n + i]->rel_path);
    pairs.push_back(std::move(copies));
  }
  json_io::Json j = json_io::Json::object();
  j["folders"] = std::move(folders);
  j["pairs"] = std::move(pairs);
  return j;
}

// The group's index arrives already counted from 1, while the suggested member counts from 0 and
// is raised by one here, to match same_file_as.
json_io::Json group_json(const DupGroup& g, std::size_t index, bool deferred, const PreferredFolders& preferred) {
  json_io::Json j = json_io::Json::object();
  j["index"] = index;
  j["tier"] = std::string(tier_label(g.tier));
  j["reason"] = reason_label(g.reason);
  j["key"] = g.group_key();
  j["deferred"] = deferred;
  const KeeperSuggestion suggested = suggest_for_group(g, preferred);
  j["suggested"] = suggested.index + 1;
  j["suggested_reason"] = keeper_reason_text(suggested, preferred);
  const std::vector<std::optional<std::size_t>> same_as = same_file_as(g);
  json_io::Json files = json_io::Json::array();
  for (std::size_t i = 0; i < g.files.size(); ++i) files.push_back(file_json(*g.files[i], same_as[i]));
  j["files"] = std::move(files);
  // Adds folders and pairs beside the members set above; neither name is in use yet, so nothing is
  // overwritten. The flat files array still lists the files of all the folders.
  if (g.is_folder_group()) j.update(folders_json(g));
  return j;
}

json_io::Json totals_json(const ReviewPreview& preview) {
  json_io::Json by_tier = json_io::Json::object();
  // A tier without groups is written as 0 rather than left out, so the object has the same members
  // in every report.
  for (Tier tier : ALL_TIERS) by_tier[std::string(tier_label(tier))] = groups_of_tier(preview.groups, tier);
  json_io::Json j = json_io::Json::object();
  j["scanned_files"] = preview.scan.files.size();
  j["groups"] = preview.groups.size();
  j["groups_by_tier"] = std::move(by_tier);
  j["deferred_groups"] = preview.groups.size() - preview.first_deferred;
  j["files_in_groups"] = files_in_groups(preview.groups);
  j["reclaimable_bytes"] = reclaimable_bytes(preview.groups, preview.preferred);
  j["problem_files"] = preview.scan.problem_files.size();
  return j;
}

}  // namespace

// The steps keep the order a session uses: scan, digests, grouping, folder groups, stored answers,
// sorting. An exception from any step passes through to the caller.
ReviewPreview preview_review(const ParsedArgs& args, const fs::path& root, const PreviewProgress& progress) {
  const HarvelState state = HarvelState::load(root);
  ReviewPreview preview;
  preview.preferred = args.preferred_folders;
  if (progress) progress("Scanning ...");
  preview.scan = scan_tree_listing(
      root,
      [&](long n) {
        if (progress) progress(fmt::format("Scanning: {} files found", n));
      },
      std::nullopt, args.include_earlier_roots);
  // An empty tree ends here with no groups and first_deferred at 0. The scan's problem files and
  // passed-over entries are still in the preview for the reports.
  if (preview.scan.files.empty()) return preview;
  // With --rescan a review would hash everything afresh; so does the preview.
  if (!args.rescan) take_cached_digests(root, args.min_size, preview.scan.files);
  if (progress) progress("Hashing files ...");
  std::vector<DupGroup> deferred;
  std::vector<DupGroup> built = build_groups(root, preview.scan.files, args, progress);
  // Files of identical folders then leave the groups they arrived in, so a set of folders is one
  // entry and its files are not counted twice.
  std::vector<DupGroup> folder_groups = identical_folder_groups(preview.scan.files);
  leave_out_folder_files(built, folder_groups);
  // As the review: identical folders first.
  built.insert(built.begin(), std::make_move_iterator(folder_groups.begin()),
               std::make_move_iterator(folder_groups.end()));
  for (DupGroup& g : built) {
    // The key is taken before the group is moved from. A dismissed folder group takes its files
    // out of the preview with it, since they have already left their own groups.
    const std::string key = g.group_key();
    if (state.is_not_a_dup(key)) continue;
    if (state.is_deferred(key))
      deferred.push_back(std::move(g));
    else
      preview.groups.push_back(std::move(g));
  }
  // Each part is sorted alone; one sort over both could put a large deferred group ahead of the
  // new ones.
  if (args.largest_first) {
    sort_largest_first(preview.groups, args.preferred_folders);
    sort_largest_first(deferred, args.preferred_folders);
  }
  // Must be set before the deferred groups are appended: 5 new and 2 deferred give 5, so
  // is_deferred holds for indexes 5 and 6. With none deferred it equals the list's size and no
  // index reaches it.
  preview.first_deferred = preview.groups.size();
  for (DupGroup& g : deferred) preview.groups.push_back(std::move(g));
  return preview;
}

// Groups of other tiers add nothing, as their members are not exact copies and dropping one could
// lose content.
std::int64_t reclaimable_bytes(const std::vector<DupGroup>& groups, const PreferredFolders& preferred) {
  std::int64_t freed = 0;
  for (const DupGroup& g : groups)
    if (g.tier == Tier::definite) freed += bytes_freed_by_suggestion(g, preferred);
  return freed;
}

void print_list(const ReviewPreview& preview) {
  Console& c = console();
  c.newline();
  c.print("[bold]Scan complete.[/bold] Found [green]{}[/green] scannable files.",
          {count_text(preview.scan.files.size())});
  for (const PassedOver& p : preview.scan.passed_over) show_not_scanned(platform::shown_rel(p.rel_path), p.reason);
  const long total = static_cast<long>(preview.groups.size());
  for (std::size_t i = 0; i < preview.groups.size(); ++i) {
    // True at most once: before the first group when all are deferred, and not at all when none
    // is.
    if (i == preview.first_deferred)
      c.print("\n[dim]{} deferred group(s), which a review shows after the new ones.[/dim]",
              {count_text(preview.groups.size() - preview.first_deferred)});
    display_group(preview.groups[i], static_cast<long>(i) + 1, total);
    if (preview.is_deferred(i)) c.print("  [dim](deferred in an earlier review)[/dim]");
  }
  // An empty tree had nothing to compare, so the message is kept for trees that held files.
  if (preview.groups.empty() && !preview.scan.files.empty()) show_no_dups();
  print_problem_files(preview.scan.problem_files);
  print_skipped_roots(preview.scan.prior_scan_roots);
  print_list_summary(preview);
}

std::string report_json(const fs::path& root, const ReviewPreview& preview) {
  json_io::Json doc = json_io::Json::object();
  doc["version"] = REPORT_JSON_VERSION;
  doc["root"] = platform::path_text(root);
  json_io::Json groups = json_io::Json::array();
  // Numbering runs on through the deferred part, so a group has the same number here as print_list
  // gives it for the same preview.
  for (std::size_t i = 0; i < preview.groups.size(); ++i)
    groups.push_back(group_json(preview.groups[i], i + 1, preview.is_deferred(i), preview.preferred));
  doc["groups"] = std::move(groups);
  json_io::Json problems = json_io::Json::array();
  for (const ProblemFile& p : preview.scan.problem_files) {
    json_io::Json j = json_io::Json::object();
    j["kind"] = problem_kind_name(p.kind);
    j["path"] = p.rel_path;
    problems.push_back(std::move(j));
  }
  doc["problem_files"] = std::move(problems);
  json_io::Json skipped = json_io::Json::array();
  for (const std::string& rel : preview.scan.prior_scan_roots) skipped.push_back(rel);
  doc["skipped_roots"] = std::move(skipped);
  doc["totals"] = totals_json(preview);
  return json_io::dump_indented(doc) + std::string(platform::LINE_END);
}

int run_list(const ParsedArgs& args, const fs::path& root) {
  console().print("\nListing [bold]{}[/bold] ...", {platform::path_text(root)});
  Spinner spinner;
  // Without a terminal the spinner is never started, so output sent to a file or pipe gets no
  // progress text from it.
  const bool animate = console().is_terminal();
  if (animate) spinner.start("Scanning ...");
  ReviewPreview preview;
  try {
    preview = preview_review(args, root, [&](const std::string& text) {
      if (animate) spinner.set_message(text);
    });
  } catch (...) {
    // The spinner must end before the exception leaves, or a message printed further up would
    // share its line.
    if (animate) spinner.done();
    throw;
  }
  if (animate) spinner.done();
  print_list(preview);
  return 0;
}

int run_json(const ParsedArgs& args, const fs::path& root) {
  // No progress callback is passed, so the preview skips its progress texts.
  const ReviewPreview preview = preview_review(args, root);
  // The document is complete in memory before the first byte goes out, so an exception while
  // scanning or grouping leaves no half-written JSON.
  terminal::write_output_bytes(report_json(root, preview));
  return 0;
}
