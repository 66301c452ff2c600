#include "scan/probe_ring.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

struct ProbeRing::Ring {
  io_uring ring{};
  bool live = false;
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    if (live) io_uring_queue_exit(&ring);
  }
};

// Per file of a batch: its descriptor (-1 when none is open), its status
// and the byte read, which the kernel fills while the read runs.
struct ProbeRing::Batch {
  std::array<int, BATCH> fd{};
  std::array<struct stat, BATCH> status{};
  std::array<bool, BATCH> regular{};
  std::array<bool, BATCH> read{};
  std::array<char, BATCH> byte{};
};

namespace {

// The thread sanitizer keeps a table of open descriptors and cannot see
// the ring open or close one: a number the kernel hands out again on
// another thread would look like a race on it. Under the sanitizer the
// probes close their descriptors by plain calls, which it sees.
#if defined(__SANITIZE_THREAD__)
constexpr bool CLOSE_THROUGH_RING = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool CLOSE_THROUGH_RING = false;
#else
constexpr bool CLOSE_THROUGH_RING = true;
#endif
#else
constexpr bool CLOSE_THROUGH_RING = true;
#endif

// The last round holds a read and a close per file.
constexpr unsigned RING_ENTRIES = 2 * ProbeRing::BATCH;

// What a request's user data says besides the file's index in its batch.
constexpr std::uint64_t CLOSE_TAG = std::uint64_t{1} << 32;
constexpr std::uint64_t INDEX_MASK = CLOSE_TAG - 1;

// A free entry of the submission queue. Every round fits: the ring holds
// a read and a close for each file of a batch, and a round starts only
// once the one before was all submitted.
io_uring_sqe& free_entry(io_uring& ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) throw std::logic_error("the probe ring has no free entry");
  return *sqe;
}

// Submits the `queued` requests and hands each completion (user data,
// result) to `done`. False when the ring failed part-way; every request
// that reached the kernel has been seen completing even then, so no
// descriptor is lost track of.
template <class Done>
bool complete_all(io_uring& ring, unsigned queued, Done done) {
  unsigned submitted = 0, seen = 0;
  bool failed = false;
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0, count = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      done(cqe->user_data, cqe->res);
      ++count;
    }
    io_uring_cq_advance(&ring, count);
    seen += count;
    if (submitted < queued && !failed) {
      // Waits for all it submits in the same call; a signal only repeats it.
      const int r = io_uring_submit_and_wait(&ring, queued - seen);
      if (r > 0)
        submitted += static_cast<unsigned>(r);
      else if (r != -EINTR)
        failed = true;
      continue;
    }
    if (seen >= submitted) return !failed;
    const int r = io_uring_wait_cqe(&ring, &cqe);
    if (r < 0 && r != -EINTR) return false;  // nothing more can be learnt from this ring
  }
}

}  // namespace

std::unique_ptr<ProbeRing> ProbeRing::create() {
  auto ring = std::make_unique<Ring>();
  // Completions are handled when the thread next enters the kernel, not
  // by interrupting it; older kernels lack the setting.
  io_uring_params params{};
  params.flags = IORING_SETUP_COOP_TASKRUN;
  int r = io_uring_queue_init_params(RING_ENTRIES, &ring->ring, &params);
  if (r == -EINVAL) r = io_uring_queue_init(RING_ENTRIES, &ring->ring, 0);
  if (r < 0) return nullptr;
  ring->live = true;
  return std::unique_ptr<ProbeRing>(new ProbeRing(std::move(ring)));
}

ProbeRing::ProbeRing(std::unique_ptr<Ring> ring) : ring_(std::move(ring)), batch_(std::make_unique<Batch>()) {}

ProbeRing::~ProbeRing() = default;

void ProbeRing::probe(int dirfd, int open_flags, std::span<FileProbe> files) {
  for (std::size_t start = 0; start < files.size() && usable_; start += BATCH)
    probe_batch(dirfd, open_flags, files.subspan(start, std::min<std::size_t>(BATCH, files.size() - start)));
}

// Two rounds through the ring, each one submission: open every file; then
// read one byte of each that its descriptor's status shows to be a regular
// file of some bytes, linked to the close of its descriptor, and close the
// others.
void ProbeRing::probe_batch(int dirfd, int open_flags, std::span<FileProbe> files) {
  io_uring& ring = ring_->ring;
  Batch& b = *batch_;
  const auto n = static_cast<unsigned>(files.size());
  b.fd.fill(-1);
  b.regular.fill(false);
  b.read.fill(false);

  for (unsigned i = 0; i < n; ++i) {
    io_uring_sqe* sqe = &free_entry(ring);
    io_uring_prep_openat(sqe, dirfd, files[i].name, open_flags, 0);
    io_uring_sqe_set_data64(sqe, i);
  }
  bool ok = complete_all(ring, n, [&](std::uint64_t i, int res) {
    if (res >= 0) b.fd[i] = res;
  });

  // The status by a plain call on each descriptor: io_uring hands every
  // status request to a kernel worker thread, which costs several times
  // the call itself.
  for (unsigned i = 0; i < n && ok; ++i) {
    const struct stat& st = b.status[i];
    b.regular[i] = b.fd[i] >= 0 && ::fstat(b.fd[i], &b.status[i]) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }

  unsigned queued = 0;
  for (unsigned i = 0; i < n && ok; ++i) {
    if (b.fd[i] < 0) continue;
    if (b.regular[i]) {
      io_uring_sqe* read = &free_entry(ring);
      io_uring_prep_read(read, b.fd[i], &b.byte[i], 1, 0);
      io_uring_sqe_set_data64(read, i);
      // A hard link: the close runs even when the read fails or comes up short.
      if (CLOSE_THROUGH_RING) read->flags |= IOSQE_IO_HARDLINK;
      ++queued;
    }
    if (!CLOSE_THROUGH_RING) continue;
    io_uring_sqe* close = &free_entry(ring);
    io_uring_prep_close(close, b.fd[i]);
    io_uring_sqe_set_data64(close, CLOSE_TAG | i);
    ++queued;
  }
  if (ok) {
    ok = complete_all(ring, queued, [&](std::uint64_t data, int res) {
      const std::uint64_t i = data & INDEX_MASK;
      if ((data & CLOSE_TAG) == 0)
        b.read[i] = res == 1;
      else if (res != -ECANCELED)
        b.fd[i] = -1;  // closed, even when it reports an error
    });
  }

  for (unsigned i = 0; i < n; ++i) {
    const bool closed_by_ring = b.fd[i] < 0;
    if (!closed_by_ring) ::close(b.fd[i]);  // the ring failed before closing it, or was not to close it
    if (ok && b.read[i] && (closed_by_ring || !CLOSE_THROUGH_RING)) {
      files[i].readable = true;
      files[i].status = b.status[i];
    }
  }
  if (!ok) usable_ = false;
}
