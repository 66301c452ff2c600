// An open file descriptor that closes itself when it goes away.
#pragma once

#include "os/os_error.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives up ownership (to fdopendir, say) and returns the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns the close's own errno (0 on success): a failed
  // close can be the first report of a failed write.
  int close_checked() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }
  // The same, as an OsError about `path`.
  void close_or_throw(const std::filesystem::path& path) {
    if (int err = close_checked(); err != 0) throw os_error(err, path);
  }

 private:
  int fd_;
};
