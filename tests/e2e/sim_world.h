// The simulator's world: a generated tree under a root, a guard folder
// outside it that links lead to, and a model of what the tree must hold
// (every content, link and special file, and what each path held when),
// kept up to date by a mutator whose every operation is recorded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace sim {

// Where the tree lies. All but `plain` need a private mount namespace.
enum class WorldKind {
  plain,                 // one file system
  quarantine_elsewhere,  // the quarantine folder is a tmpfs: every keep copies
  mounted_folder,        // a folder of the tree is a tmpfs (unmounted, remounted)
  small_disk,            // the whole root is a small tmpfs that fills up
};
const char* kind_name(WorldKind kind);
bool needs_mounts(WorldKind kind);

// When an operation runs, relative to one tovrin run.
enum class Phase {
  between,  // no run under way
  scan,     // while the run scans and hashes
  prompt,   // while the run waits for an answer
  moving,   // just after an answer, while the run acts on it
};
const char* phase_name(Phase phase);

// What the tree must hold, from the generated tree and every operation
// that took effect.
struct Model {
  std::multiset<std::string> contents;  // one per name of a regular file
  std::multiset<std::string> link_targets;
  int fifos = 0;
  int sockets = 0;
  std::set<std::string> known;  // every content the tree ever held
  // What each path (relative to the root) was given, when.
  struct Change {
    int run;
    Phase phase;
    std::string content;
  };
  std::map<std::string, std::vector<Change>> at_path;
  // Paths (relative) the mutator took a file away from: deleted, renamed,
  // or hidden by an unmount.
  std::set<std::string> taken_away;
  // Quarantined files (absolute paths) that changed after their move,
  // through another name or a held descriptor.
  std::set<std::string> changed_after_move;
  // The guard folder: relative path -> content.
  std::map<std::string, std::string> guard;

  void added(const std::string& rel, const std::string& content, int run, Phase phase);
  void removed(const std::string& content);
  void renamed(const std::string& from, const std::string& to, int run, Phase phase);
  // The contents a move of `rel` logged in run `run` may carry: what the
  // path held when the run started, or was given while it scanned or just
  // as it moved (a change the run could not have seen); never one given
  // while the run waited at the prompt, after the user saw the group.
  std::set<std::string> movable_contents(const std::string& rel, int run) const;
  // True when `rel` was ever given `content`.
  bool ever_at(const std::string& rel, const std::string& content) const;
};

// The situation of the tree, shared by the operations.
struct World {
  WorldKind kind = WorldKind::plain;
  std::filesystem::path root;     // scanned by tovrin
  std::filesystem::path guard;    // outside the root: must never change
  std::filesystem::path mounted;  // the tmpfs folder of mounted_folder, else empty
  bool mounted_present = false;
  std::uint64_t seed = 0;
  Model model;
  std::vector<std::string> history;  // every operation, as done
  int run = 0;                       // the current tovrin run, from 0
  int serial = 0;                    // for fresh names and contents
  // The members of the group on screen (relative paths), when at a prompt;
  // just after a keep, the members about to move.
  std::vector<std::string> on_screen;
  bool disk_filled = false;  // the mutator filled the file system once

  struct Held {
    int fd;
    std::string rel;
  };
  std::vector<Held> held;  // files kept open, as a live writer does
  // Files (device, inode) whose last name the mutator itself removed.
  std::set<std::pair<dev_t, ino_t>> unlinked;
  ~World();

  // Builds the tree (and the mounts of its kind, inside a mount namespace).
  // False, with `why`, when the world cannot be made here.
  bool build(const std::filesystem::path& base, std::string& why);
  void record(const std::string& line);
  // The mutator renamed `from` (a file or a folder) to `to`.
  void renamed(const std::string& from, const std::string& to, Phase phase);
  void close_held();
  // A folder mounted read-only is made writable again (a healthy tree for
  // the clean run that ends the plan); what it did is recorded.
  void remount_writable();
};

// One operation of the mutator.
struct OpKind {
  const char* name;
  // Applies the operation with `pick` choosing its target; the text says
  // what was done, or why nothing was.
  std::string (*apply)(World& world, std::uint64_t pick, Phase phase);
  bool (*allowed)(const World& world, Phase phase);
  // How often the planner picks it, against the others allowed with it,
  // and while a run moves files (when a change races the move).
  unsigned weight = 1;
  unsigned weight_while_moving = 1;
  // It changes names without opening the file first: what another program
  // can still do to a file that tovrin holds under its lease.
  bool on_names = false;
};
const std::vector<OpKind>& operations();

// Runs the operation `index` of the table with `pick` and records it.
void mutate(World& world, size_t index, std::uint64_t pick, Phase phase, int op_id);

// Gives owner rights back to every folder and file tovrin or the mutator
// left without them, so that the tree can be read whoever runs the test.
void give_back_rights(const std::filesystem::path& root);

}  // namespace sim
