/*
 * Finds sets of folders with equal contents in two stages. One pass over the records adds each
 * file to a summary of every folder above it, and folders with equal summaries share a bucket;
 * only within a bucket are the full sorted listings compared, so a chance collision of sums cannot
 * form a group. Folders whose parent is itself in a set are then dropped, and the rest become
 * groups ordered by first record. The groups point into the caller's vector, which must not
 * reallocate while they are in use. A separate step removes the files so covered from other
 * groups.
 */
#include "group/folder_groups.h"

#include "scan/scanner.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace {

// A folder of one file asks as many questions as the file's own group.
constexpr std::uint64_t MIN_FOLDER_FILES = 2;

// Scrambles a 64-bit value one-to-one, so that sums of mixed values rarely agree unless the summed
// files do.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// What a folder holds, summed so that the order of its files does not
// count: equal sums are checked file by file before folders are grouped.
struct FolderSummary {
  std::size_t first_record = 0;  // order of the folders
  std::uint64_t files = 0;
  std::int64_t bytes = 0;
  // Unsigned sums wrap on overflow and do not depend on the order of adding.
  std::uint64_t sum_a = 0, sum_b = 0;
  bool unknown_content = false;  // a file below whose digest is not known
  std::vector<std::size_t> records;
};

using Signature = std::tuple<std::uint64_t, std::int64_t, std::uint64_t, std::uint64_t>;

// The byte total is left out of the hash only; the map still compares all four fields for
// equality.
struct SignatureHash {
  std::size_t operator()(const Signature& s) const {
    return static_cast<std::size_t>(mix(std::get<0>(s) ^ mix(std::get<2>(s)) ^ std::get<3>(s)));
  }
};

// Every folder below the root that holds records, by relative path with
// its '/' at the end.
std::unordered_map<std::string, FolderSummary> summarise(const std::vector<FileInfo>& files) {
  std::unordered_map<std::string, FolderSummary> folders;
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileInfo& f = files[i];
    const std::string digest = f.sha256.value();
    const std::uint64_t content = hash(digest);
    // Each slash ends one folder above the file: "a/b/c.jpg" counts for "a/" as "b/c.jpg" and for
    // "a/b/" as "c.jpg". A path without a slash counts for no folder.
    for (std::size_t slash = f.rel_path.find('/'); slash != std::string::npos;
         slash = f.rel_path.find('/', slash + 1)) {
      const std::string_view within = std::string_view(f.rel_path).substr(slash + 1);
      auto [it, fresh] = folders.try_emplace(f.rel_path.substr(0, slash + 1));
      FolderSummary& s = it->second;
      if (fresh) s.first_record = i;
      ++s.files;
      s.bytes += f.size;
      const std::uint64_t h = hash(within);
      s.sum_a += mix(h ^ content);
      // Unlike the exclusive or above, this does not treat path and content alike, so the two sums
      // fail in different ways. The low bit is set to keep the multiplier odd, and thus never
      // zero.
      s.sum_b += mix(h + 0x9e3779b97f4a7c15ULL * (content | 1));
      s.unknown_content = s.unknown_content || f.sha256.empty();
      s.records.push_back(i);
    }
  }
  return folders;
}

// The folder's files as (path within it, digest), sorted by path.
std::vector<std::pair<std::string_view, std::string>> listing(const std::string& folder, const FolderSummary& s,
                                                              const std::vector<FileInfo>& files) {
  // The paths are views into the records' rel_path, so the records must stay unchanged while a
  // listing is in use.
  std::vector<std::pair<std::string_view, std::string>> out;
  out.reserve(s.records.size());
  for (std::size_t i : s.records)
    out.emplace_back(std::string_view(files[i].rel_path).substr(folder.size()), files[i].sha256.value());
  std::sort(out.begin(), out.end());
  return out;
}

std::string parent_of(const std::string& folder) {
  // The search starts before the closing slash: "a/b/" gives "a/", and "a/" gives the empty
  // string, which is never a key of the summaries.
  const std::size_t slash = folder.rfind('/', folder.size() - 2);
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

}  // namespace

std::vector<DupGroup> identical_folder_groups(std::vector<FileInfo>& files) {
  const std::unordered_map<std::string, FolderSummary> folders = summarise(files);
  std::unordered_map<Signature, std::vector<const std::string*>, SignatureHash> buckets;
  for (const auto& [path, s] : folders)
    if (!s.unknown_content && s.files >= MIN_FOLDER_FILES)
      buckets[{s.files, s.bytes, s.sum_a, s.sum_b}].push_back(&path);

  // Sets of folders with equal listings, each folder with its listing.
  std::vector<std::vector<const std::string*>> sets;
  // Has to be complete before any set is thinned out below, since buckets come in no particular
  // order and a child's may precede its parent's.
  std::unordered_set<std::string> identical;
  for (auto& [signature, paths] : buckets) {
    if (paths.size() < 2) continue;
    std::map<std::vector<std::pair<std::string_view, std::string>>, std::vector<const std::string*>> by_listing;
    for (const std::string* p : paths) by_listing[listing(*p, folders.at(*p), files)].push_back(p);
    for (auto& [list, same] : by_listing) {
      if (same.size() < 2) continue;
      for (const std::string* p : same) identical.insert(*p);
      sets.push_back(std::move(same));
    }
  }

  std::vector<DupGroup> groups;
  for (std::vector<const std::string*>& set : sets) {
    // Below an identical parent, a folder goes with the parent's group.
    std::erase_if(set, [&](const std::string* p) { return identical.count(parent_of(*p)) > 0; });
    if (set.size() < 2) continue;
    // Puts the earliest folder in front, which the final sort of the groups relies on.
    std::sort(set.begin(), set.end(), [&](const std::string* a, const std::string* b) {
      return folders.at(*a).first_record < folders.at(*b).first_record;
    });
    DupGroup g{Tier::definite, GroupReason::identical_folders, {}, {}};
    for (const std::string* p : set) {
      g.folders.push_back(*p);
      std::vector<std::size_t> records = folders.at(*p).records;
      // Within one folder this is the order of the relative paths, so files of identical folders
      // line up: with two folders of three files, entries 0 and 3 are copies of each other.
      std::sort(records.begin(), records.end(),
                [&](std::size_t a, std::size_t b) { return files[a].rel_path < files[b].rel_path; });
      for (std::size_t i : records) g.files.push_back(&files[i]);
    }
    groups.push_back(std::move(g));
  }
  // The sets were gathered in hash-map order; this makes the result follow the order of the
  // records.
  std::sort(groups.begin(), groups.end(), [&](const DupGroup& a, const DupGroup& b) {
    return folders.at(a.folders.front()).first_record < folders.at(b.folders.front()).first_record;
  });
  return groups;
}

// Files are matched by address, so both lists must point at the same FileInfo objects. With no
// folder files at all, the groups are left untouched.
void leave_out_folder_files(std::vector<DupGroup>& groups, const std::vector<DupGroup>& folder_groups) {
  std::unordered_set<const FileInfo*> taken;
  for (const DupGroup& g : folder_groups) taken.insert(g.files.begin(), g.files.end());
  if (taken.empty()) return;
  for (DupGroup& g : groups) std::erase_if(g.files, [&](const FileInfo* f) { return taken.count(f) > 0; });
  std::erase_if(groups, [](const DupGroup& g) { return g.files.size() < 2; });
}
