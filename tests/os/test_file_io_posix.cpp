// File primitives in situations only a POSIX system can stage (a small
// file system of its own, mounted for the test).
#include "os/file_io.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// On a full disk an appended line fails whole before any of it is written:
// a process killed between a short write and its cut back would otherwise
// leave part of a line for good. The log fills its last block but one line
// short of it, so the line needs a block the disk no longer has.
TEST(FileIoWrite, AnAppendToAFullDiskWritesNothingAtAll) {
  TempDir t;
  const fs::path disk = t / "disk";
  fs::create_directories(disk);
  const int rc = testsupport::run_in_mount_namespace([&] {
    if (!testsupport::mount_file_system("tmpfs", disk, "size=64k")) return testsupport::NO_MOUNT_NAMESPACE;
    const fs::path log = disk / "log";
    const std::string lines(4096 - 10, 'x');
    write_file(log, lines.substr(0, lines.size() - 1) + "\n");
    {
      std::ofstream fill(disk / "fill", std::ios::binary);
      const std::string block(4096, 'f');
      while (fill.write(block.data(), block.size())) fill.flush();
    }
    const struct timespec then[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, log.c_str(), then, 0);
    const UniqueFd dir(::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    try {
      file_io::append_line(dir.get(), "log", std::string(100, 'y') + "\n", log);
      ADD_FAILURE() << "the line went onto a full disk";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), ENOSPC);
    }
    struct stat st {};
    EXPECT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "the log was written to, then cut back";
    EXPECT_EQ(read_file(log), lines.substr(0, lines.size() - 1) + "\n");
    return testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == testsupport::NO_MOUNT_NAMESPACE) GTEST_SKIP() << "no private mount namespace or tmpfs (needs root)";
  EXPECT_EQ(rc, 0);
}
