// The checks of the files a folder listing found: which the scan passes
// over, which are problem files, which become records. Made on the walk's
// thread or on a helper, a job of one folder's files at a time.
#pragma once

#include "os/unique_fd.h"
#include "scan/probe_ring.h"
#include "scan/scanner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scan_walk {

class WalkRules;

// One entry of a folder listing. The status is known already for entries
// whose kind the listing could not tell (links, unknown kinds).
struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // as the listing gave it
  bool is_link = false;
  bool status_known = false;
  int status_errno = 0;
  struct stat status {};
  bool first_byte_read = false;  // by a batched probe, which also gave the status
  bool held_elsewhere = false;   // opening it was refused for another program's lease
};

// A listed folder as the checks of its files see it: a descriptor of its
// own, open until its last job is done, whatever the walk closes meanwhile.
struct CheckedFolder {
  std::string rel;
  UniqueFd fd;
};

// What the checks found about one listed file.
struct FileCheck {
  // `system_object`: a device, socket or pipe; never the user's file to move.
  // `held_elsewhere`: another program's lease refuses us the file.
  enum class Kind { left_out, unreadable, zero_byte, system_object, held_elsewhere, record } kind = Kind::left_out;
  std::string rel, abs;
  std::optional<FileInfo> record;
  std::exception_ptr failure;  // raised again when the file is settled
};

// Why a file held under another program's lease is passed over.
inline constexpr std::string_view HELD_ELSEWHERE =
    "another program holds it (a lease, as file servers take); it stays where it is";

class FileChecks {
 public:
  // Paths shown in messages start with `root_prefix` (the root's path
  // text ending in '/'); records share `origin`.
  FileChecks(const WalkRules& rules, std::string root_prefix, std::shared_ptr<const RecordOrigin> origin);

  // Checks `files` of `folder`, one verdict each into `checks`: those the
  // listing calls regular first opened, their status taken and their first
  // byte read a batch at a time through `ring` (the calling thread's),
  // which is dropped once it fails; one call at a time without a ring.
  // What goes wrong with one file is kept in its check.
  void check(const CheckedFolder& folder, std::span<ListedEntry> files, std::span<FileCheck> checks,
             std::unique_ptr<ProbeRing>& ring) const;

  // The system ran short for good while a file was checked: the scan ends
  // at that file, and the checks after it give no verdict.
  bool out_of_resources() const { return out_of_resources_; }

 private:
  void check_batched(const CheckedFolder& folder, std::span<ListedEntry> files, std::span<FileCheck> checks,
                     ProbeRing& ring) const;
  FileCheck check_file(const CheckedFolder& folder, ListedEntry& file) const noexcept;

  const WalkRules& rules_;
  std::string root_prefix_;
  std::shared_ptr<const RecordOrigin> origin_;
  mutable std::atomic<bool> out_of_resources_{false};
};

}  // namespace scan_walk
