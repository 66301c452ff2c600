// Prints the perceptual hash of every image file below the folders (or of
// the files) named on the command line, one "<hash>\t<relative path>" line
// each, sorted by path; "-" for a file that gives no hash. Built for Linux
// (libvips) and Windows (WIC) alike, so that the two decoders' hashes of
// the same pictures can be compared line by line (scripts/phash-compare).
#include "fingerprint/hasher.h"
#include "os/platform.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A relative path's components joined by '/', whatever the system's separator.
std::string slashed(const fs::path& rel) {
  std::string out;
  for (const fs::path& part : rel) out += (out.empty() ? "" : "/") + platform::path_text(part);
  return out;
}

// Image files below `top` (or `top` itself), with their paths relative to it.
std::vector<std::pair<std::string, fs::path>> images_at(const fs::path& top) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (!fs::is_directory(top)) {
    out.emplace_back(platform::path_text(top.filename()), top);
    return out;
  }
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_regular_file() || !has_image_suffix(platform::path_text(e.path().filename()))) continue;
    out.emplace_back(slashed(e.path().lexically_relative(top)), e.path());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::arguments(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: %s FOLDER_OR_FILE...\n", args.empty() ? "tovrin_phash_print" : args[0].c_str());
    return 2;
  }
  if (!phash_available()) {
    std::fprintf(stderr, "no image decoder in this build\n");
    return 1;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto files = images_at(platform::path_from_text(args[i]));
    std::sort(files.begin(), files.end());
    for (const auto& [rel, path] : files) {
      const std::optional<std::string> hash = compute_phash(path);
      std::printf("%s\t%s\n", hash ? hash->c_str() : "-", rel.c_str());
    }
  }
  release_thread_image_state();
  return 0;
}
