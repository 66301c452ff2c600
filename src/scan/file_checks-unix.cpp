#include "scan/file_checks.h"

#include "os/os_error.h"
#include "os/posix_stat.h"
#include "scan/resource_retry.h"
#include "scan/scanner_walk.h"
#include "scan/walk_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace scan_walk {

namespace {

bool is_system_object(const struct stat& st) {
  return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

enum class FirstByte {
  readable,
  refused,      // by the file itself: permission, its data unreadable, a link to nowhere
  not_regular,  // no longer a regular file (swapped for a pipe or a device meanwhile)
  held_elsewhere,
};

// A non-blocking open or read of a file under another program's lease
// fails with EAGAIN until that program lets go: a refusal of this one
// file, not the system running short.
bool is_lease_refusal(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Resource shortage that persists, once the retries are spent, ends the scan.
void throw_if_short_of_resources(int err, const std::string& shown) {
  if (is_resource_error(err) && !is_lease_refusal(err)) throw os_error(err, shown);
}

// Non-blocking: a file swapped for a pipe since its status was read
// must not hang the scan.
constexpr int READ_PROBE_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens a file the listing calls regular and takes its status from the
// open file. No descriptor, and the status left unknown, when it cannot
// be opened: the usual status call and first-byte read then give their
// verdict as for any other file.
UniqueFd open_listed_file(int dirfd, ListedEntry& file, const std::string& shown) {
  UniqueFd fd;
  const int err = retrying_resource_errors([&] {
    fd.reset(::openat(dirfd, file.name.c_str(), READ_PROBE_FLAGS));
    return fd.ok() ? 0 : errno;
  });
  throw_if_short_of_resources(err, shown);
  file.held_elsewhere = is_lease_refusal(err);
  if (!fd.ok() || ::fstat(fd.get(), &file.status) != 0) return UniqueFd();
  file.status_known = true;
  file.status_errno = 0;
  return fd;
}

int read_one_byte(int fd) {
  char byte;
  ssize_t n;
  do n = ::read(fd, &byte, 1);
  while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

FirstByte verdict_of(int err, FirstByte when_read) {
  if (err == 0) return when_read;
  return is_lease_refusal(err) ? FirstByte::held_elsewhere : FirstByte::refused;
}

// The first-byte verdict on a file already open, `st` its status.
FirstByte first_byte_of_open(int fd, const struct stat& st, const std::string& shown) {
  if (!S_ISREG(st.st_mode)) return FirstByte::not_regular;
  const int err = retrying_resource_errors([&] { return read_one_byte(fd); });
  throw_if_short_of_resources(err, shown);
  return verdict_of(err, FirstByte::readable);
}

// Reads one byte. A failure for lack of resources is no verdict on the
// file: it is tried again, and when it persists the scan ends with it
// (OsError) before the file could be taken for unreadable.
FirstByte read_first_byte(int dirfd, const std::string& name, const std::string& shown) {
  FirstByte verdict = FirstByte::readable;
  const int err = retrying_resource_errors([&] {
    UniqueFd fd(::openat(dirfd, name.c_str(), READ_PROBE_FLAGS));
    if (!fd.ok()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) {
      verdict = FirstByte::not_regular;
      return 0;
    }
    return read_one_byte(fd.get());
  });
  throw_if_short_of_resources(err, shown);
  return verdict_of(err, verdict);
}

}  // namespace

FileChecks::FileChecks(const WalkRules& rules, std::string root_prefix, std::shared_ptr<const RecordOrigin> origin)
    : rules_(rules), root_prefix_(std::move(root_prefix)), origin_(std::move(origin)) {}

void FileChecks::check(const CheckedFolder& folder, std::span<ListedEntry> files, std::span<FileCheck> checks,
                       std::unique_ptr<ProbeRing>& ring) const {
  if (ring) {
    check_batched(folder, files, checks, *ring);
    if (!ring->usable()) ring.reset();  // the next jobs one call at a time
    return;
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!rules_.leaves_out_file(folder.rel, files[i].name)) checks[i] = check_file(folder, files[i]);
}

// What the probes do not find plainly readable is checked again one call
// at a time, which makes every verdict.
void FileChecks::check_batched(const CheckedFolder& folder, std::span<ListedEntry> files, std::span<FileCheck> checks,
                               ProbeRing& ring) const {
  std::vector<bool> kept(files.size());
  std::vector<FileProbe> probes;
  std::vector<ListedEntry*> probed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ListedEntry& file = files[i];
    kept[i] = !rules_.leaves_out_file(folder.rel, file.name);
    if (!kept[i] || file.status_known || file.type != DT_REG) continue;
    probes.push_back(FileProbe{.name = file.name.c_str()});
    probed.push_back(&file);
  }
  if (!probes.empty() && !out_of_resources_) {
    ring.probe(folder.fd.get(), READ_PROBE_FLAGS, probes);
    batched_file_checks().files_probed += static_cast<long>(probes.size());
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (!probes[i].readable) continue;
    ListedEntry& file = *probed[i];
    file.status = probes[i].status;
    file.status_known = true;
    file.status_errno = 0;
    file.first_byte_read = true;
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (kept[i]) checks[i] = check_file(folder, files[i]);
}

FileCheck FileChecks::check_file(const CheckedFolder& folder, ListedEntry& file) const noexcept {
  FileCheck check;
  // Once the system has run short for good, the scan ends at that file;
  // checking the others would only wait out more retries.
  if (out_of_resources_) return check;
  try {
    std::string rel = join_rel(folder.rel, file.name);
    std::string abs = root_prefix_ + rel;

    // A file the listing calls regular is opened first and its status
    // taken from the open file: one call less than status, open, status.
    // (It may have been swapped for something else since the listing, as
    // it may between a status call and the open; its status then tells.)
    UniqueFd opened;
    if (!file.status_known && file.type == DT_REG) opened = open_listed_file(folder.fd.get(), file, abs);
    if (file.held_elsewhere) {
      check.kind = FileCheck::Kind::held_elsewhere;
      check.rel = std::move(rel);
      return check;
    }
    if (!file.status_known || is_resource_error(file.status_errno)) {
      file.status_errno = retrying_resource_errors(
          [&] { return ::fstatat(folder.fd.get(), file.name.c_str(), &file.status, 0) == 0 ? 0 : errno; });
    }
    if (is_resource_error(file.status_errno)) throw os_error(file.status_errno, abs);
    FirstByte first_byte = FirstByte::readable;
    if (file.status_errno != 0) {
      check.kind = FileCheck::Kind::unreadable;
    } else if (is_system_object(file.status)) {
      // A link to one too (~/.bash_history -> /dev/null): it reports no
      // bytes, but moving it would only make its program write again.
      check.kind = FileCheck::Kind::system_object;
    } else if (file.status.st_size == 0) {
      check.kind = FileCheck::Kind::zero_byte;
    } else if (!file.first_byte_read &&
               (first_byte = opened.ok() ? first_byte_of_open(opened.get(), file.status, abs)
                                         : read_first_byte(folder.fd.get(), file.name, abs)) != FirstByte::readable) {
      check.kind = first_byte == FirstByte::refused          ? FileCheck::Kind::unreadable
                   : first_byte == FirstByte::held_elsewhere ? FileCheck::Kind::held_elsewhere
                                                             : FileCheck::Kind::system_object;
    } else {
      const double mtime = mtime_seconds(file.status);
      check.kind = FileCheck::Kind::record;
      check.record.emplace(origin_, std::move(rel), file.status.st_size, mtime);
      check.record->scanned =
          ScanIdentity{static_cast<std::uint64_t>(file.status.st_dev), static_cast<std::uint64_t>(file.status.st_ino)};
      check.record->change = change_of(file.status);
      return check;
    }
    check.rel = std::move(rel);
    check.abs = std::move(abs);
  } catch (const OsError& e) {
    if (is_resource_error(e.code())) out_of_resources_ = true;
    check.failure = std::current_exception();
  } catch (...) {
    check.failure = std::current_exception();
  }
  return check;
}

}  // namespace scan_walk
