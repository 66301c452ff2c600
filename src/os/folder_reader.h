// Reading a folder's entries from a descriptor already open, on systems
// with POSIX descriptors. The C library's directory streams cost a folder
// a copy of its descriptor, a status call and two descriptor-flag calls
// before the first entry; this reads the kernel's entries straight into a
// buffer kept from folder to folder.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// One entry as the listing gives it.
struct FolderEntry {
  std::string_view name;  // ends in a NUL byte in the reader's buffer (name.data() is a C string)
  unsigned char type;     // DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN, ... from <dirent.h>
};

class FolderReader {
 public:
  // The most a single read of entries fills: the C library's own size.
  static constexpr std::size_t BUFFER_BYTES = std::size_t{32} * 1024;

  FolderReader();
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // Starts on the folder open at `fd`, from the descriptor's position
  // (the start, for a descriptor just opened). The descriptor stays the
  // caller's and must stay open while entries are read.
  void start(int fd);

  // The next entry in the order the system keeps them ("." and ".." left
  // out), valid until the next call; nothing at the end, or once a read
  // failed (`error()` then says why).
  const FolderEntry* next();

  // 0, or the errno of the read that ended the listing early (ENOTDIR for
  // a descriptor that is no folder).
  int error() const { return error_; }

 private:
  bool refill();

  std::unique_ptr<std::byte[]> buffer_;
  int fd_ = -1;
  std::size_t filled_ = 0, at_ = 0;
  bool ended_ = true;
  int error_ = 0;
  FolderEntry entry_{};
};
