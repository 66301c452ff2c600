// The scan's first-byte probes of many files at once, through one io_uring
// ring: a few system calls for a batch of files instead of four per file
// (open, status, one-byte read, close), which on a virtual machine cost
// more than the work they do.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <span>

// One file of a folder to probe, and what the probe found.
struct FileProbe {
  const char* name = nullptr;  // below the folder
  // Opened, a regular file of at least one byte by its descriptor's
  // status, and its first byte read. Anything else (an open or a read that
  // failed, another kind of file, an empty one) is left unexplained: the
  // caller asks again one call at a time, so that every verdict is made
  // in one place.
  bool readable = false;
  struct stat status {};  // the descriptor's status, when readable
};

class ProbeRing {
 public:
  // Files a batch holds open at once, at most.
  static constexpr unsigned BATCH = 128;

  // A ring for the calling thread, or none when the system refuses
  // io_uring (an old kernel, a container's seccomp filter, a system
  // setting, no descriptor or memory left for it).
  static std::unique_ptr<ProbeRing> create();
  ~ProbeRing();
  ProbeRing(const ProbeRing&) = delete;
  ProbeRing& operator=(const ProbeRing&) = delete;

  // Probes each file below the folder open at `dirfd`, opened with
  // `open_flags` (which must not block), in batches of BATCH. Never reads
  // from a descriptor before its status says it is a regular file; every
  // descriptor it opens is closed when it returns.
  void probe(int dirfd, int open_flags, std::span<FileProbe> files);

  // False once the ring has failed: the caller then makes its calls one at a time.
  bool usable() const { return usable_; }

 private:
  struct Batch;
  struct Ring;
  explicit ProbeRing(std::unique_ptr<Ring> ring);
  void probe_batch(int dirfd, int open_flags, std::span<FileProbe> files);

  std::unique_ptr<Ring> ring_;
  std::unique_ptr<Batch> batch_;
  bool usable_ = true;
};
