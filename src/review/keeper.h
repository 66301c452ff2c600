// Which member of a group to suggest keeping, and why. Only a suggestion:
// the user still chooses.
#pragma once

#include "image/pixel_size.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DupGroup;
struct FileInfo;

// Visual groups were formed by looking at the pictures, so the picture
// itself counts first there.
enum class GroupKind { visual, other };
GroupKind group_kind(const DupGroup& group);

// What the rule looks at in one member.
struct KeeperCandidate {
  std::optional<image::PixelSize> picture;  // when it could be read
  std::int64_t size = 0;                    // bytes
  bool has_copy_marker = false;
  double mtime = 0.0;
  std::size_t path_length = 0;  // characters of the relative path
  // Which of the preferred folders (--prefer, in order) is the first to
  // hold it; none when no preferred folder does.
  std::optional<std::size_t> preferred_folder;
  // Whether its picture shows colour, when that could be seen.
  std::optional<bool> in_colour;
};

// The test that set the suggested member apart from the rest.
enum class KeeperReason {
  preferred_folder,
  largest_picture,
  colour_picture,
  larger_file,
  no_copy_marker,
  oldest,
  shortest_path,
  first_listed
};

struct KeeperSuggestion {
  std::size_t index = 0;  // into the candidates, from 0
  KeeperReason reason = KeeperReason::first_listed;
  std::size_t folder = 0;  // for preferred_folder: which of the preferred folders
  bool operator==(const KeeperSuggestion&) const = default;
};

// Narrows the members down test by test: first the members below the
// first preferred folder that holds any of them; in a visual group the most pixels
// (an unreadable picture counts as none), then a colour picture over a grey
// copy, then the larger file; in every
// group a name without a copy marker, then the oldest modification time,
// then the shortest path; the first listed of any still tied. The reason is
// the test that left one member. `candidates` holds at least one.
KeeperSuggestion suggest_keeper(GroupKind kind, const std::vector<KeeperCandidate>& candidates);

// Preferred folders are relative paths of folders below the root, '/'
// between components and at the end ("Pictures/", "a/b/").
using PreferredFolders = std::vector<std::string>;

// The candidate for a record, with its picture's size when known.
KeeperCandidate keeper_candidate(const FileInfo& file, std::optional<image::PixelSize> picture,
                                 const PreferredFolders& preferred = {});

// A member's picture size when known (the group prompt reads them).
using PictureOf = std::function<std::optional<image::PixelSize>(std::size_t member)>;

// Whether a member's picture shows colour, when known.
using ColourOf = std::function<std::optional<bool>(std::size_t member)>;

// The suggestion for a whole group.
KeeperSuggestion suggest_for_group(const DupGroup& group, const PreferredFolders& preferred,
                                   const PictureOf& picture = {}, const ColourOf& colour = {});

// The reason as the suggestion line says it: "oldest", "under Pictures/".
std::string keeper_reason_text(const KeeperSuggestion& suggestion, const PreferredFolders& preferred);
