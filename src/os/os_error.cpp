/*
 * Turns errno values into exceptions with a readable message and sorts them by what they mean for
 * the caller.
 */
#include "os/os_error.h"

#include "os/platform.h"

#include <cerrno>
#include <cstring>

OsError os_error(int err, const std::filesystem::path& path) {
  return OsError(std::string(std::strerror(err)) + ": " + platform::path_text(path), err);
}

// Reads errno here, so call it straight after the failure.
OsError last_os_error(const std::filesystem::path& path) { return os_error(errno, path); }

bool is_absent_error(int err) { return err == ENOENT || err == ENOTDIR; }

bool is_resource_error(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}
