#include "scanner.h"

#include "hasher.h"
#include "mover.h"
#include "text.h"

FileInfo::FileInfo(std::filesystem::path path_, std::string rel_path_, std::int64_t size_, double mtime_,
                   std::optional<std::string> sha256_, std::optional<std::string> phash_, std::string norm_name_)
    : path(std::move(path_)),
      rel_path(std::move(rel_path_)),
      size(size_),
      mtime(mtime_),
      sha256(std::move(sha256_)),
      phash(std::move(phash_)),
      norm_name(std::move(norm_name_)) {
  if (norm_name.empty()) norm_name = normalize_name(text::split_name(path.filename().native()).stem);
}

ScanResult scan_tree(const std::filesystem::path&, Mover&, const ScanProgress&,
                     const std::optional<std::filesystem::path>&, const ProblemMoveHandler&) {
  throw std::logic_error("scan_tree: not written yet");
}

std::vector<std::string> load_ignore_patterns(const std::optional<std::filesystem::path>&) {
  throw std::logic_error("load_ignore_patterns: not written yet");
}
