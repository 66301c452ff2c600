// The second visual tier on real pictures: turned, mirrored, cropped and
// marked copies are found with their own reasons, and pictures that only
// look alike (another shot of the scene, a colour variant of a design) are
// not. The first tier's own groups are pinned by the oracle tests.
#include "group/matcher_visual.h"

#include "fingerprint/hasher.h"
#include "fingerprint/phash_cache.h"
#include "group/matcher.h"
#include "group/matcher_build.h"
#include "group/matcher_hashing.h"
#include "group/matcher_rules.h"
#include "scan/scanner.h"
#include "support/image_fixtures.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fixtures::Format;
using fixtures::Pixels;

namespace {

using fixtures::crop;
using fixtures::scene;

// A caption in the lower right corner: a light box with dark strokes, as
// a watermark's text leaves it.
Pixels marked(Pixels p) {
  const int x0 = p.width * 55 / 100, x1 = p.width * 96 / 100;
  const int y0 = p.height * 86 / 100, y1 = p.height * 96 / 100;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int b = 0; b < 3; ++b) {
        const bool stroke = (x / 3) % 4 == 0 || (y - y0) % 9 < 2;
        p.set(x, y, b, stroke ? 30 : (p.get(x, y, b) + 3 * 240) / 4);
      }
  return p;
}

// The dark version of a light design, as wallpapers come in pairs. (A
// variant whose colours change but whose light and dark areas stay where
// they are looks the same to grey fingerprints, and is not told apart.)
Pixels dark_variant(Pixels p) {
  for (unsigned char& v : p.bytes) v = static_cast<unsigned char>(255 - v / 2);
  return p;
}

class VisualTierTest : public ::testing::Test {
 protected:
  void add(const std::string& name, const Pixels& p, Format format = Format::png) {
    fs::create_directories((dir_.path() / name).parent_path());
    fixtures::save(p, dir_.path() / name, format, 90);
    records_.push_back(std::make_unique<FileInfo>(dir_.path() / name, name,
                                                  static_cast<std::int64_t>(fs::file_size(dir_.path() / name)),
                                                  1000.0 + static_cast<double>(records_.size())));
  }
  // "reason: a|b" for each group of the whole builder.
  std::vector<std::string> groups() {
    std::vector<FileInfo*> files;
    for (auto& r : records_) files.push_back(r.get());
    std::vector<std::string> out;
    for (const DupGroup& g : build_dup_groups(files))
      out.push_back(std::string(reason_label(g.reason)) + ": " + g.group_key());
    return out;
  }
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<FileInfo>> records_;
};

std::string turned(const std::string& key) { return std::string(reason_label(GroupReason::turned)) + ": " + key; }
std::string cropped(const std::string& key) { return std::string(reason_label(GroupReason::cropped)) + ": " + key; }

}  // namespace

// Every turn and mirror of a picture, stored as it looks (no tag), meets
// the picture: seven pairs, one per orientation, each kept apart from the
// others by a picture of its own.
TEST_F(VisualTierTest, TurnedAndMirroredCopiesMeetTheirOriginal) {
  std::vector<std::string> expected;
  for (int orientation = 2; orientation <= 8; ++orientation) {
    const Pixels original = scene(240, 160, 40 + static_cast<unsigned>(orientation));
    const std::string a = "o" + std::to_string(orientation) + "-a.png";
    const std::string b = "o" + std::to_string(orientation) + "-b.jpg";
    add(a, original);
    add(b, fixtures::stored_turned(original, orientation), Format::jpeg);
    expected.push_back(turned(a + "|" + b));
  }
  EXPECT_EQ(groups(), expected);
}

TEST_F(VisualTierTest, CroppedAndMarkedCopiesMeetTheirOriginal) {
  const Pixels wide = scene(400, 300, 7);
  add("crop-original.png", wide);
  add("crop-copy.jpg", crop(wide, 20, 15, 360, 270), Format::jpeg);  // 5 % off every side
  const Pixels other = scene(400, 300, 8);
  add("mark-original.png", other);
  add("mark-copy.jpg", marked(other), Format::jpeg);
  EXPECT_EQ(groups(), (std::vector<std::string>{cropped("crop-copy.jpg|crop-original.png"),
                                                cropped("mark-copy.jpg|mark-original.png")}));
}

// Pictures that share a scene, a layout or a design but are not copies.
TEST_F(VisualTierTest, NearMissesStayApart) {
  const Pixels base = scene(320, 240, 21);
  struct Case {
    const char* name;
    Pixels other;
  } cases[] = {
      {"another shot (moved by a fifth)", crop(scene(400, 240, 21), 80, 0, 320, 240)},
      {"another scene", scene(320, 240, 22)},
      {"dark variant of the design", dark_variant(base)},
      {"a half of it, enlarged", crop(base, 0, 0, 160, 240)},
      {"mirrored into itself", fixtures::mirrored_left_right(base)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_.clear();
    add("a.png", base);
    add("b.png", c.other);
    EXPECT_EQ(groups(), std::vector<std::string>{});
  }
}

// Clusters are capped as the first tier's are: ten copies of one picture
// give pairs of the closest, never a group of more than eight.
TEST(CappedClustersTest, LargeClustersAreSplitLikeTheFirstTier) {
  std::vector<VisualEdge> chain;  // 0-1-2-...-9, every link at 5
  for (std::size_t i = 0; i + 1 < 10; ++i) chain.push_back({i, i + 1, 5});
  EXPECT_EQ(capped_clusters(10, chain, 6, 8), (std::vector<std::vector<std::size_t>>{}));
  std::vector<VisualEdge> close;  // the same chain at 1: one cluster of ten at the strict threshold
  for (const VisualEdge& e : chain) close.push_back({e.a, e.b, 1});
  close.push_back({3, 4, 0});
  EXPECT_EQ(capped_clusters(10, close, 6, 8), (std::vector<std::vector<std::size_t>>{{3, 4}, {0, 1}, {5, 6}, {7, 8}}));
  std::vector<VisualEdge> small = {{0, 2, 4}, {2, 5, 6}, {1, 3, 7}};
  EXPECT_EQ(capped_clusters(6, small, 6, 8), (std::vector<std::vector<std::size_t>>{{0, 2, 5}}));
}

// The pass after a review meets pictures whose hashes the run's own tiers
// took already: their fingerprints come from the cache where the first
// pass left them, so the second tier still sees them and nothing is
// decoded again.
TEST_F(VisualTierTest, ASecondPassFindsCroppedCopiesWithoutDecodingAgain) {
  const Pixels wide = scene(400, 300, 7);
  add("original.png", wide);
  add("crop-copy.jpg", crop(wide, 20, 15, 360, 270), Format::jpeg);
  std::vector<FileInfo*> files;
  for (auto& r : records_) files.push_back(r.get());
  PhashCache cache(dir_.path(), std::nullopt, false);
  Hashers hashers = default_hashers();
  hashers.phash_cache = &cache;
  int decoded = 0;
  hashers.visual = [&decoded, real = hashers.visual](const fs::path& p) {
    ++decoded;
    return real(p);
  };
  const auto pass = [&] {
    std::vector<std::string> out;
    for (const DupGroup& g : visual_groups(files, {}, hashers))
      out.push_back(std::string(reason_label(g.reason)) + ": " + g.group_key());
    return out;
  };
  const std::vector<std::string> expected = {cropped("crop-copy.jpg|original.png")};
  EXPECT_EQ(pass(), expected);
  EXPECT_EQ(decoded, 2);
  ASSERT_TRUE(records_[0]->phash && records_[1]->phash);
  EXPECT_EQ(pass(), expected) << "the second pass";
  EXPECT_EQ(decoded, 2) << "nothing decoded in the second pass";
}
