// What tells one state of a file from another beyond its size and
// modification time: its file number and its status-change time. Both are
// set by the system and cannot be carried along by a copy, an archive or a
// `touch -d`, so a stored result keyed by path, size and time is trusted
// only while these are the ones it was stored with.
#pragma once

#include <cstdint>

struct FileChange {
  std::uint64_t inode = 0;    // 0: not known (the system gave no file number)
  std::int64_t ctime_ns = 0;  // status-change time, nanoseconds since the epoch

  bool known() const { return inode != 0; }
  bool operator==(const FileChange&) const = default;
};
