/*
 * Lists a folder by asking the kernel for batches of raw entry records and stepping through them
 * one by one. next() serves records from the buffer and calls refill() only once the batch is used
 * up, which overwrites the names handed out before. start() must come first, since a new reader
 * counts as ended. entries_of() runs the whole cycle and copies each name out.
 */
#include "os/folder_reader.h"

#include "os/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The kernel's record of one entry (getdents64(2)); glibc declares no type
// for it. Records are 8-byte aligned within the buffer.
struct KernelEntry {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];  // NUL-terminated, padded to `reclen`
};

constexpr std::size_t NAME_OFFSET = offsetof(KernelEntry, name);

}  // namespace

// Plain new aligns enough for the kernel's records.
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(KernelEntry));

FolderReader::FolderReader() : buffer_(new std::byte[BUFFER_BYTES]) {}

FolderReader::~FolderReader() = default;

void FolderReader::start(int fd) {
  fd_ = fd;
  filled_ = at_ = 0;
  ended_ = false;
  error_ = 0;
}

bool FolderReader::refill() {
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd_, buffer_.get(), BUFFER_BYTES);
    if (n > 0) {
      filled_ = static_cast<std::size_t>(n);
      at_ = 0;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    error_ = n < 0 ? errno : 0;
    ended_ = true;
    return false;
  }
}

const FolderEntry* FolderReader::next() {
  while (!ended_) {
    if (at_ >= filled_ && !refill()) return nullptr;
    const std::byte* record = buffer_.get() + at_;
    unsigned short reclen = 0;
    std::memcpy(&reclen, record + offsetof(KernelEntry, reclen), sizeof reclen);
    // A length of 0 would repeat the same record forever. The subtraction cannot wrap, as at_ is
    // below filled_ here.
    if (reclen < NAME_OFFSET + 1 || reclen > filled_ - at_) {  // never from a sound kernel
      error_ = EIO;
      ended_ = true;
      return nullptr;
    }
    at_ += reclen;
    const char* name = reinterpret_cast<const char*>(record + NAME_OFFSET);
    // The name offset is 19, so "abc" in a 24-byte record is searched over 5 bytes and gives
    // length 3.
    const std::string_view text(name, ::strnlen(name, reclen - NAME_OFFSET));
    if (text == "." || text == "..") continue;
    entry_.name = text;
    entry_.type = static_cast<unsigned char>(record[offsetof(KernelEntry, type)]);
    return &entry_;
  }
  return nullptr;
}

std::vector<NamedEntry> entries_of(int fd) {
  std::vector<NamedEntry> entries;
  // Opening "." anew gives a separate read position, so the caller's descriptor is not moved.
  const UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.ok()) return entries;
  FolderReader reader;
  reader.start(own.get());
  while (const FolderEntry* e = reader.next()) entries.push_back({std::string(e->name), e->type});
  return entries;
}
