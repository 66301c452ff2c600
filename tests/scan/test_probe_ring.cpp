#include "scan/probe_ring.h"

#include "os/unique_fd.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr int PROBE_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::unique_ptr<ProbeRing> ring_or_skip() {
  if (!testsupport::system_allows_io_uring()) return nullptr;
  auto ring = ProbeRing::create();
  EXPECT_NE(ring, nullptr) << "the system allows io_uring, yet no ring";
  return ring;
}

// Only a regular file of some bytes is found readable, with the status
// of its descriptor; a pipe is never read, even with data waiting in it,
// and no descriptor outlives the probe.
TEST(ProbeRing, OnlyARegularFileOfSomeBytesIsReadAndNothingStaysOpen) {
  auto ring = ring_or_skip();
  if (!ring) GTEST_SKIP() << "this system refuses io_uring";
  TempDir dir;
  write_file(dir / "full.txt", "data");
  write_file(dir / "empty.txt", "");
  fs::create_directory(dir / "folder");
  testsupport::make_fifo(dir / "pipe");
  // A writer keeps the pipe open with bytes waiting, which a read would take.
  UniqueFd writer(::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.ok());

  struct Row {
    const char* name;
    bool readable;
  } rows[] = {{"full.txt", true}, {"empty.txt", false}, {"folder", false}, {"pipe", false}, {"missing", false}};
  std::vector<FileProbe> probes;
  for (const Row& r : rows) probes.push_back(FileProbe{.name = r.name});
  const long before = open_descriptors();
  ring->probe(folder.get(), PROBE_FLAGS, probes);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(ring->usable());
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(probes[i].readable, rows[i].readable) << rows[i].name;

  struct stat st {};
  ASSERT_EQ(::stat((dir / "full.txt").c_str(), &st), 0);
  EXPECT_EQ(probes[0].status.st_size, 4);
  EXPECT_EQ(probes[0].status.st_ino, st.st_ino);
  EXPECT_EQ(probes[0].status.st_dev, st.st_dev);
  EXPECT_EQ(probes[0].status.st_mode, st.st_mode);
  EXPECT_EQ(probes[0].status.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(probes[0].status.st_mtim.tv_nsec, st.st_mtim.tv_nsec);

  char waiting[4] = {};
  EXPECT_EQ(::read(writer.get(), waiting, sizeof waiting), 3);
  EXPECT_EQ(std::string(waiting, 3), "abc");
}

// More files than a batch holds, the odd one empty: each gets its own
// verdict and status.
TEST(ProbeRing, ManyFilesAreProbedBatchByBatch) {
  auto ring = ring_or_skip();
  if (!ring) GTEST_SKIP() << "this system refuses io_uring";
  TempDir dir;
  const int count = 3 * ProbeRing::BATCH + 7;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(fmt::format("f{:04}", i));
    write_file(dir / names.back(), std::string(i % 10 == 3 ? 0 : 1 + i % 13, 'x'));
  }
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.ok());
  std::vector<FileProbe> probes;
  for (const std::string& n : names) probes.push_back(FileProbe{.name = n.c_str()});
  const long before = open_descriptors();
  ring->probe(folder.get(), PROBE_FLAGS, probes);
  EXPECT_EQ(open_descriptors(), before);
  for (int i = 0; i < count; ++i) {
    const bool empty = i % 10 == 3;
    EXPECT_EQ(probes[i].readable, !empty) << names[i];
    if (!empty) {
      EXPECT_EQ(probes[i].status.st_size, 1 + i % 13) << names[i];
    }
  }
}

}  // namespace
