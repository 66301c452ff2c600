// How far apart the fingerprints of the visual tiers put a picture and its
// copies, and pictures that are not copies of each other, on a tree made by
// bench/make-variant-tree: the figures the second tier's thresholds were
// chosen by.
//   bench_visual_prints TREE
#include "fingerprint/hasher.h"
#include "fingerprint/visual_print.h"
#include "image/image_decoder.h"
#include "image/image_signature.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One regular file of the tree. The print stays empty when the file's format is not recognised or
// its reduction fails, and the tables below pass over such a picture.
struct Picture {
  std::string kind;  // "originals" or the variant's folder
  int source = 0;    // the wallpaper's number
  std::optional<phash::VisualPrint> print;
};

// Bits that differ between a's entry 0 and the nearest of b's entries from 1 on; entry 0 against
// entry 0 is left to plain_distance. For example, 1011 against 0010 differs in two bits, so the
// distance is 2.
int turned_distance(const phash::VisualPrint& a, const phash::VisualPrint& b) {
  int best = 64;
  for (std::size_t o = 1; o < a.turned.size(); ++o) best = std::min(best, std::popcount(a.turned[0] ^ b.turned[o]));
  return best;
}

// The nearest pair among the two pictures' regions, with NO_CENTRE entries left out. When no pair
// remains the result is 64, which is above every threshold main uses, so the pictures count as not
// joined.
int centre_distance(const phash::VisualPrint& a, const phash::VisualPrint& b) {
  int best = 64;
  for (std::uint64_t x : a.centre)
    for (std::uint64_t y : b.centre)
      if (x != phash::NO_CENTRE && y != phash::NO_CENTRE) best = std::min(best, std::popcount(x ^ y));
  return best;
}

int plain_distance(const phash::VisualPrint& a, const phash::VisualPrint& b) {
  return std::popcount(a.turned[0] ^ b.turned[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !phash_available() || !image::start_decoder()) {
    std::fprintf(stderr, "usage: bench_visual_prints TREE (in a build with images)\n");
    return 2;
  }
  std::vector<fs::path> paths;
  std::vector<Picture> pictures;
  // Both vectors grow together, so one index names the same file in each; the workers and the last
  // table depend on that.
  for (const auto& e : fs::recursive_directory_iterator(argv[1])) {
    if (!e.is_regular_file()) continue;
    paths.push_back(e.path());
    // The file name must start with the wallpaper's number: std::stoi reads the leading digits and
    // stops, so "0012_a.jpg" gives 12, and it throws when there are none.
    pictures.push_back({e.path().parent_path().filename().string(), std::stoi(e.path().filename().string()), {}});
  }
  // Each increment hands an index to one worker, which writes that picture's print and no other.
  // Neither vector changes size meanwhile, so no lock is needed.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < paths.size();) {
        const auto format = image::format_of_file(paths[i]);
        const auto grid = format ? image::reduce_image(paths[i], *format) : std::nullopt;
        if (grid) pictures[i].print = phash::visual_print(*grid);
      }
      // Called on the worker itself, since the state belongs to the thread that decoded.
      image::release_thread_state();
    });
  for (std::thread& w : workers) w.join();

  // Points into `pictures`, which must not grow from here on. If two originals share a number, the
  // later one replaces the earlier.
  std::map<int, const Picture*> originals;
  for (const Picture& p : pictures)
    if (p.kind == "originals" && p.print) originals[p.source] = &p;

  constexpr int MAX_T = 20;
  std::printf("distance of each copy to its original, count at or below t\n%-10s %6s", "kind", "pairs");
  for (int t = 4; t <= MAX_T; t += 2) std::printf("  t<=%-2d p/r/c", t);
  std::printf("\n");
  std::map<std::string, std::vector<const Picture*>> by_kind;
  // A copy without a printed original is dropped here, so the originals[...] lookup in the table
  // finds an entry and never inserts a null pointer.
  for (const Picture& p : pictures)
    if (p.kind != "originals" && p.print && originals.count(p.source)) by_kind[p.kind].push_back(&p);
  for (const auto& [kind, copies] : by_kind) {
    std::printf("%-10s %6zu", kind.c_str(), copies.size());
    // The counts are cumulative: a copy at distance 5 is missing under t<=4 and counted in every
    // column from t<=6 on.
    for (int t = 4; t <= MAX_T; t += 2) {
      int plain = 0, turned = 0, centre = 0;
      for (const Picture* c : copies) {
        const phash::VisualPrint& o = *originals[c->source]->print;
        plain += plain_distance(o, *c->print) <= t;
        turned += turned_distance(o, *c->print) <= t;
        centre += centre_distance(o, *c->print) <= t;
      }
      std::printf("  %3d/%3d/%3d", plain, turned, centre);
    }
    std::printf("\n");
  }
  // Pairs of pictures made from different wallpapers that a threshold
  // would join, counted as pairs of wallpapers.
  std::printf("\nwallpaper pairs joined by pictures of different wallpapers, at or below t (plain/turned/centre)\n");
  for (int t = 4; t <= MAX_T; t += 2) {
    // The maps serve as sets: only their sizes are printed, so many joined pictures of the same
    // two wallpapers count once.
    std::map<std::pair<int, int>, int> plain, turned, centre;
    for (std::size_t i = 0; i < pictures.size(); ++i)
      for (std::size_t j = i + 1; j < pictures.size(); ++j) {
        const Picture &a = pictures[i], &b = pictures[j];
        if (!a.print || !b.print || a.source == b.source) continue;
        // Smaller number first, so sources 7 and 3 give the same key as 3 and 7.
        const auto key = std::minmax(a.source, b.source);
        if (plain_distance(*a.print, *b.print) <= t) plain[key] = 1;
        if (turned_distance(*a.print, *b.print) <= t) turned[key] = 1;
        if (centre_distance(*a.print, *b.print) <= t) centre[key] = 1;
      }
    std::printf("t<=%-2d %4zu %4zu %4zu\n", t, plain.size(), turned.size(), centre.size());
  }
  // The pairs of different wallpapers the middle regions join at 6, with
  // their whole pictures' distance: what a second condition could part.
  std::printf("\nwallpaper pairs joined by middle regions at 6: plain distance of the pictures\n");
  for (std::size_t i = 0; i < pictures.size(); ++i)
    for (std::size_t j = i + 1; j < pictures.size(); ++j) {
      const Picture &a = pictures[i], &b = pictures[j];
      if (!a.print || !b.print || a.source == b.source || centre_distance(*a.print, *b.print) > 6) continue;
      std::printf("  %s  %s  centre %d  plain %d\n", paths[i].filename().c_str(), paths[j].filename().c_str(),
                  centre_distance(*a.print, *b.print), plain_distance(*a.print, *b.print));
    }
  return 0;
}
