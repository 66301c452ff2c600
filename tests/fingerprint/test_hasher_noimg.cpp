// The build without image support: perceptual hashing is unavailable and
// says so, while everything else the hasher does still works.
#include "fingerprint/hasher.h"
#include "support/test_support.h"
#include "support/tiny_png.h"

#include <gtest/gtest.h>

using testsupport::TempDir;
using testsupport::write_file;

TEST(NoImageBuildTest, PerceptualHashingIsUnavailable) {
  EXPECT_FALSE(phash_available());
  TempDir dir;
  write_file(dir / "pixel.png", TINY_PNG);  // a valid image, hashed in the image build
  EXPECT_EQ(compute_phash(dir / "pixel.png"), std::nullopt);
  release_thread_image_state();  // harmless when nothing was started
}

TEST(NoImageBuildTest, ContentHashAndNamesStillWork) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  EXPECT_EQ(compute_sha256(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(normalize_name("Report - Copy (2)"), "report");
  EXPECT_EQ(phash_distance("0000000000000000", "ffffffffffffffff"), 64);
}
