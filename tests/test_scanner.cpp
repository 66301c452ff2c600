#include "scanner.h"

#include "hasher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace fs = std::filesystem;

TEST(FileInfoTest, NormalizedNameComesFromTheStem) {
  struct Row {
    std::string name, norm_name;
  } rows[] = {
      {"archive.tar.gz", "archive.tar"},  // the stem keeps the inner dot
      {".profile", ".profile"},           // a leading dot starts no suffix
      {"notes.", "notes."},               // nor does a trailing one
      {"plain", "plain"},
  };
  for (const Row& r : rows) {
    FileInfo info("/data/dir/" + r.name, "dir/" + r.name, 3, 1.5);
    EXPECT_EQ(info.norm_name, r.norm_name) << r.name;
    EXPECT_FALSE(info.sha256.has_value());
    EXPECT_FALSE(info.phash.has_value());
  }
  // The record hands the stem, not the whole name, to the normalization.
  FileInfo copy("/data/Holiday Photo - Copy.JPG", "Holiday Photo - Copy.JPG", 3, 1.5);
  EXPECT_EQ(copy.norm_name, normalize_name("Holiday Photo - Copy"));
}

TEST(FileInfoTest, AGivenNormalizedNameIsKeptExactly) {
  FileInfo info("/data/x.txt", "x.txt", 1, 0, std::string(""), std::nullopt, "Report_COPY (2)");
  EXPECT_EQ(info.norm_name, "Report_COPY (2)");
  EXPECT_EQ(info.sha256, std::optional<std::string>(""));
}
