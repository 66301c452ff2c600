// A group as the review shows it, the answers asked at its prompt, and
// what the review says once a group (or a run of A) is resolved.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct FileInfo;
struct DupGroup;

// Shows the group; a member that is a symbolic link gets a dim line under
// it saying where it leads, so that nobody keeps a link for the file.
// `under_members`, when given, adds its lines right after the members'.
void display_group(const DupGroup& group, long index, long total, const std::function<void()>& under_members = {});
// What the user chose at a group's prompt.
struct GroupAction {
  // `suggested`: keep the suggested member (S); `all_exact`: keep the
  // suggested member of every group of exact copies left (A).
  enum class Kind { keep, suggested, all_exact, not_a_dup, later, quit };
  Kind kind;
  std::size_t keeper = 0;  // for `keep`: the kept member's index in the group, from 0

  static GroupAction keep(std::size_t index) { return {Kind::keep, index}; }
  static GroupAction suggested() { return {Kind::suggested}; }
  static GroupAction all_exact() { return {Kind::all_exact}; }
  static GroupAction not_a_dup() { return {Kind::not_a_dup}; }
  static GroupAction later() { return {Kind::later}; }
  static GroupAction quit() { return {Kind::quit}; }
  bool operator==(const GroupAction&) const = default;
};

// Asks until the answer is "1".."num_files", "S", "A", "N", "L" or "Q"
// (any case); "?" lists the answers and asks again. The end of input or
// an interrupt quits.
GroupAction prompt_action(int num_files);
// The answers, one line each, as "?" lists them.
void show_answers(int num_files);
// "  Suggested: [n] (reason) · S keeps it", and while groups of exact
// copies are left, ", A does so for all {n} exact groups".
void show_suggestion(std::size_t member, std::string_view reason, long exact_groups_left);

// What A is about to do, for its question and its summary.
struct BulkKeep {
  long groups = 0;
  long files = 0;
  std::int64_t bytes = 0;  // freed by the moves
};
// Asks whether to go on with `plan`, moving into the quarantine folder
// `dups_name`; only "yes" (any case) does. End of input or an interrupt
// answers no.
bool confirm_bulk_keep(const BulkKeep& plan, std::string_view dups_name);
// The progress line while A moves: a bar, bytes, count and time left.
std::string bulk_progress_text(const BulkKeep& done, const BulkKeep& plan, std::chrono::seconds left);
// The one line after A: what was done, and whether Ctrl-C stopped it.
void show_bulk_summary(const BulkKeep& done, const BulkKeep& plan, long not_moved, bool stopped);
// The dim line under the members of a group that is not one of exact
// copies, when every member's digest is known: "Contents differ: 3
// versions among 4 files", or "Contents are identical".
std::optional<std::string> contents_line(const DupGroup& group);
// True for a moved record whose content exists nowhere else in the tree.
using OnlyCopy = std::function<bool(const FileInfo&)>;
// `moved`: the records really moved; `not_moved`: the others, whose
// failures were reported as they happened.
void show_group_resolved(const FileInfo& kept, const std::vector<const FileInfo*>& moved,
                         const std::vector<const FileInfo*>& not_moved = {}, const OnlyCopy& only_copy = {});
// After keeping the folder `kept` of identical folders: each other
// folder with the files moved out of it, and how many stayed.
void show_folders_resolved(std::string_view kept, const std::vector<std::pair<std::string, long>>& moved,
                           long not_moved);
