// Status fields as the program keeps them, on systems with POSIX stat.
#pragma once

#include "os/file_change.h"

#include <sys/stat.h>

// A status's modification time in seconds, as records keep it.
inline double mtime_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A status's file number and status-change time, as records keep them.
inline FileChange change_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}
