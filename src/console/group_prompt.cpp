/*
 * Shows a duplicate group, reads the user's decision about it and reports what was done.
 * display_group prints the members numbered from 1, and prompt_action loops until accepted_action
 * recognises an answer, returning it as a GroupAction whose keeper index counts from 0. The bulk
 * functions cover the answer A: a typed confirmation, a progress line and a summary, all fed by
 * BulkKeep totals. Nothing here moves a file or keeps state; the functions only talk to the
 * console and return the choice.
 */
#include "console/group_prompt.h"

#include "console/console.h"
#include "console/line_input.h"
#include "console/messages.h"
#include "group/matcher.h"
#include "os/platform.h"
#include "review/reclaim.h"
#include "scan/scanner.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

std::string_view tier_style(Tier tier) {
  switch (tier) {
    case Tier::definite:
      return "bold red";
    case Tier::probable:
      return "yellow";
    case Tier::possible:
      return "cyan";
    case Tier::suspicious:
      return "magenta";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new tier has no style.
  return "white";
}

// Exactly "1".."num_files": no sign, no leading zero, no fraction.
bool is_file_number(std::string_view s, int num_files) {
  // Ten digits at most keep stoll within range, so an endless row of digits is refused instead of
  // throwing.
  if (s.empty() || s.size() > 10 || s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return std::stoll(std::string(s)) <= num_files;
}

std::optional<GroupAction> accepted_action(std::string_view raw, int num_files) {
  if (raw.size() == 1) {
    // Only ASCII a to z is raised, without regard to the locale; any other byte stays as it is and
    // matches no letter.
    const char up = static_cast<char>(raw[0] >= 'a' && raw[0] <= 'z' ? raw[0] - 'a' + 'A' : raw[0]);
    if (up == 'S') return GroupAction::suggested();
    if (up == 'A') return GroupAction::all_exact();
    if (up == 'N') return GroupAction::not_a_dup();
    if (up == 'L') return GroupAction::later();
    if (up == 'Q') return GroupAction::quit();
  }
  // The number shown counts from 1 and the index from 0, so "3" keeps member 2. The check before
  // it means stoul sees nothing but digits.
  if (is_file_number(raw, num_files)) return GroupAction::keep(std::stoul(std::string(raw)) - 1);
  return std::nullopt;
}

}  // namespace

void display_group(const DupGroup& group, long index, long total, const std::function<void()>& under_members) {
  Console& c = console();
  c.newline();
  c.rule("dim");
  // The two spaces that open the right-hand text keep a gap even when both texts just fit on one
  // line.
  c.grid_row(std::string(tier_label(group.tier)) + " \u2014 " + std::string(reason_label(group.reason)),
             tier_style(group.tier), fmt::format("  Group {} of {}", index, total), "dim");
  c.rule("dim");
  if (group.is_folder_group()) {
    const std::size_t n = group.files_per_folder();
    for (std::size_t k = 0; k < group.folders.size(); ++k) {
      std::int64_t bytes = 0;
      // Files are stored folder after folder, `n` for each and in the folders' order: with 3 files
      // per folder, the second folder (k = 1) owns files[3] to files[5].
      for (std::size_t j = 0; j < n; ++j) bytes += group.files[k * n + j]->size;
      c.print(
          "  [bold][{}][/bold] {}   [dim]({}, {})[/dim]",
          {std::to_string(k + 1), platform::shown_rel(group.folders[k]),
           n == 1 ? std::string("1 file") : count_text(static_cast<std::int64_t>(n)) + " files", human_size(bytes)});
    }
  }
  const std::vector<std::optional<std::size_t>> same_as = same_file_as(group);
  // A folder group lists its folders above, so the condition skips this loop for it entirely.
  for (std::size_t i = 0; i < group.files.size() && !group.is_folder_group(); ++i) {
    const FileInfo* f = group.files[i];
    c.print("  [bold][{}][/bold] {}   [dim]({}, {})[/dim]",
            {std::to_string(i + 1), platform::shown_rel(f->rel_path), human_size(f->size), human_mtime(f->mtime)});
    // Nobody should keep a link believing it is the file.
    if (const std::optional<std::string> target = platform::link_target(f->path()))
      c.print("      [dim]link to {}[/dim]", {*target});
    // Moving a second name frees nothing.
    if (same_as[i]) c.print("      [dim]same file as [{}][/dim]", {std::to_string(*same_as[i] + 1)});
  }
  if (const std::optional<std::string> line = contents_line(group)) c.print("  [dim]{}[/dim]", {*line});
  if (under_members) under_members();
  c.newline();
}

std::optional<std::string> contents_line(const DupGroup& group) {
  if (group.tier == Tier::definite) return std::nullopt;
  std::vector<std::string> digests;
  for (const FileInfo* f : group.files) {
    if (f->sha256.empty()) return std::nullopt;  // not known for every member
    digests.push_back(f->sha256.value());
  }
  // std::unique merges only equal neighbours, so the digests must be sorted first: a, b, a, c
  // becomes a, a, b, c and leaves 3 versions among 4 files.
  std::sort(digests.begin(), digests.end());
  const auto versions = static_cast<std::size_t>(std::unique(digests.begin(), digests.end()) - digests.begin());
  if (versions == 1) return "Contents are identical";
  return fmt::format("Contents differ: {} versions among {} files", versions, group.files.size());
}

GroupAction prompt_action(int num_files) {
  const std::string prompt =
      fmt::format("Keep which file? (1-{} to keep, N=not a dup, L=ask me later, Q=quit): ", num_files);
  for (;;) {
    // Runs on every round, so keys pressed before a repeated question are dropped too.
    discard_typed_ahead();
    const LineAnswer answer = read_line_after(prompt);
    // Both count as quitting, since asking again at the end of input would loop forever.
    if (answer.kind == LineAnswer::Kind::end_of_input || answer.kind == LineAnswer::Kind::interrupted) {
      console().print("\n[dim]Interrupted \u2014 saving state and exiting.[/dim]");
      return GroupAction::quit();
    }
    const std::string raw = text::trim(answer.text);
    if (answer.kind == LineAnswer::Kind::line && raw == "?") {
      show_answers(num_files);
      continue;
    }
    // The kind is tested because an over-long line arrives shortened: "3" followed by thousands of
    // spaces would trim to "3" and pass for a choice.
    if (answer.kind == LineAnswer::Kind::line)
      if (auto accepted = accepted_action(raw, num_files)) return *accepted;
    console().print("  [red]Invalid input \"{}\". Enter a number 1-{}, N, L, or Q.[/red]",
                    {raw, std::to_string(num_files)});
  }
}

// The letters listed here must stay in step with those accepted_action takes.
void show_answers(int num_files) {
  Console& c = console();
  c.print("  [bold]1-{}[/bold]  keep that one; the others move into the quarantine folder",
          {std::to_string(num_files)});
  c.print("  [bold]S[/bold]    keep the suggested one");
  c.print("  [bold]A[/bold]    keep the suggested one in every group of exact copies left (asks first)");
  c.print("  [bold]N[/bold]    not a duplicate: never asked again");
  c.print("  [bold]L[/bold]    ask me later: after the new groups of the next run");
  c.print("  [bold]Q[/bold]    quit; every answer so far is saved");
  c.print("  [bold]?[/bold]    this list");
}

// `member` counts from 0 and is shown from 1, matching the numbers display_group prints. With no
// exact groups left, A is not mentioned.
void show_suggestion(std::size_t member, std::string_view reason, long exact_groups_left) {
  std::string answers = "S keeps it";
  if (exact_groups_left == 1) answers += ", A does so for the 1 exact group";
  if (exact_groups_left > 1)
    answers += fmt::format(", A does so for all {} exact groups", count_text(exact_groups_left));
  console().print("  [dim]Suggested: [{}] ({}) \u00b7 {}[/dim]", {std::to_string(member + 1), reason, answers});
}

namespace {
std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return count_text(n) + " " + std::string(n == 1 ? one : many);
}
}  // namespace

bool confirm_bulk_keep(const BulkKeep& plan, std::string_view dups_name) {
  // read_line_after writes its prompt raw, so the folder name has to be escaped here; print would
  // have done that for its values.
  const std::string question =
      fmt::format("Keep the suggested file in {} of exact copies and move {} ({}) into {}? Type yes to go on: ",
                  plural(plan.groups, "group", "groups"), plural(plan.files, "file", "files"), human_size(plan.bytes),
                  text::escape_for_display(dups_name));
  discard_typed_ahead();
  const LineAnswer answer = read_line_after(question);
  // Only the full word agrees: " YES " passes after trimming and lowering, while "y" or an empty
  // line moves nothing.
  if (answer.kind == LineAnswer::Kind::line && text::lower(text::trim(answer.text)) == "yes") return true;
  // After the end of input or an interrupt the cursor is still on the question's line; a typed
  // answer has already ended it.
  if (answer.kind != LineAnswer::Kind::line && answer.kind != LineAnswer::Kind::too_long) console().newline();
  console().print("  [dim]Nothing moved.[/dim]");
  return false;
}

std::string bulk_progress_text(const BulkKeep& done, const BulkKeep& plan, std::chrono::seconds left) {
  constexpr int BAR = 20;
  // Progress goes by bytes, by files when the plan holds no bytes (all files empty), and counts as
  // complete when it holds neither, which avoids dividing by zero.
  const double part = plan.bytes > 0   ? static_cast<double>(done.bytes) / static_cast<double>(plan.bytes)
                      : plan.files > 0 ? static_cast<double>(done.files) / static_cast<double>(plan.files)
                                       : 1.0;
  // 50 of 200 bytes gives 0.25 and fills 5 of the 20 cells. The clamp keeps both repeat counts
  // from going negative if `done` exceeds `plan`.
  const int filled = std::clamp(static_cast<int>(part * BAR), 0, BAR);
  return fmt::format(
      "Moving [{}{}] {} of {}, {}/{} files, {} left", std::string(static_cast<std::size_t>(filled), '#'),
      std::string(static_cast<std::size_t>(BAR - filled), '.'), human_size(done.bytes), human_size(plan.bytes),
      count_text(done.files), count_text(plan.files),
      left.count() >= 60 ? fmt::format("{} min", (left.count() + 59) / 60) : fmt::format("{} s", left.count()));
}

void show_bulk_summary(const BulkKeep& done, const BulkKeep& plan, long not_moved, bool stopped) {
  // A stopped run is measured against the plan's groups, a finished one reports only the groups
  // done.
  std::string line =
      stopped ? fmt::format("Stopped after {} of {}: ", count_text(done.groups), plural(plan.groups, "group", "groups"))
              : fmt::format("Kept the suggested file in {}: ", plural(done.groups, "group", "groups"));
  line += fmt::format("{} moved ({})", plural(done.files, "file", "files"), human_size(done.bytes));
  if (not_moved > 0) line += fmt::format(", {} not moved (see the warnings above)", count_text(not_moved));
  line += stopped ? "; the other groups stay for the review." : ".";
  // The composed line goes in as a value, so nothing in it can be read as a style tag.
  console().print(stopped ? "  [yellow]{}[/yellow]" : "  [green]{}[/green]", {line});
}

void show_folders_resolved(std::string_view kept, const std::vector<std::pair<std::string, long>>& moved,
                           long not_moved) {
  // Folders are reported with a count of files instead of each name; display_group lists them by
  // folder as well.
  console().print("  [green]Kept:[/green] {}", {platform::shown_rel(kept)});
  for (const auto& [folder, files] : moved)
    console().print("  [dim]Moved:[/dim] {}   [dim]({} {})[/dim]",
                    {platform::shown_rel(folder), count_text(files), files == 1 ? "file" : "files"});
  if (not_moved > 0)
    console().print("  [yellow]Not moved:[/yellow] {} {} (see the warnings above)",
                    {count_text(not_moved), not_moved == 1 ? "file" : "files"});
}

// `only_copy` may be empty and is tested before the call, because calling an empty std::function
// throws. The remark sits in a second template, since tags inside a value would be printed
// literally.
void show_group_resolved(const FileInfo& kept, const std::vector<const FileInfo*>& moved,
                         const std::vector<const FileInfo*>& not_moved, const OnlyCopy& only_copy) {
  console().print("  [green]Kept:[/green] {}", {platform::shown_rel(kept.rel_path)});
  for (const FileInfo* f : moved)
    console().print(only_copy && only_copy(*f) ? "  [dim]Moved:[/dim] {}   [yellow](only copy of its content)[/yellow]"
                                               : "  [dim]Moved:[/dim] {}",
                    {platform::shown_rel(f->rel_path)});
  for (const FileInfo* f : not_moved)
    console().print("  [yellow]Not moved:[/yellow] {}", {platform::shown_rel(f->rel_path)});
}
