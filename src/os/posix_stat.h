// Status fields as the program keeps them, on systems with POSIX stat.
#pragma once

#include <sys/stat.h>

// A status's modification time in seconds, as records keep it.
inline double mtime_seconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}
