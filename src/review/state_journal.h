// The answers of a review since the state file was last written whole,
// appended one record per answer to a journal beside it, so that saving an
// answer costs one short append and one flush whatever the state's size.
//
// A journal is a file of ours made with its first line whole
// (file_io::create_file_in), at .harvel_state.json.journal or, while
// that name is taken, at the first free of ".1", ".2" ... after it. Each
// line is a record:
//   {16 hex digits} {JSON text}\n
// the digits being the first eight bytes of the SHA-256 of the JSON text.
// The first record names the state file it continues (the root's key in
// it, the file's identity, size and digest):
//   {"journal": "review answers", "version": 1, "root": "/photos",
//    "state": {"device": 2049, "file": 1234, "size": 512, "sha256": "..."}}
// and every later one is an answer: ["not_a_dup", key], ["deferred", key]
// or ["remove", key].
//
// Reading takes the whole records from the start up to the first one that
// is cut short or damaged (a run killed in the middle of an append), and
// none of a journal whose first record is not exactly the state file as it
// is now: a state file written whole since (by this program, whose whole
// saves make a new file, or by another) makes the journal's answers stale,
// and they are never applied to it.
#pragma once

#include "os/file_io.h"
#include "os/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace state_journal {

enum class Op { not_a_dup, deferred, remove };
struct Change {
  Op op;
  std::string key;
  bool operator==(const Change&) const = default;
};

// The state file a journal continues.
struct Base {
  std::string root_key;  // the record the answers change
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::string sha256;  // of the file's bytes
  bool operator==(const Base&) const = default;
};
// The base of a state file with this identity and these bytes; no value
// when no digest can be had.
std::optional<Base> base_of(std::string root_key, const file_io::OpenStatus& file, std::string_view bytes);

std::string header_line(const Base& base);
std::string change_line(const Change& change);

// What a journal's text holds: its base and the whole, sound answers
// after it, in order. No base when the first record is not sound.
struct Contents {
  std::optional<Base> base;
  std::vector<Change> changes;
};
Contents parse(std::string_view text);

// A journal found beside the state file, when one continues `state`.
struct Found {
  std::string name;  // in the root
  file_io::OpenStatus status;
  std::vector<Change> changes;
};
// Looks at the journal names in order up to the first that is free.
// Reading only.
std::optional<Found> find(int root_dir, const std::filesystem::path& journal_path, const Base& state);

// Removes the journals beside the state file that continue another state
// file than `current` (every one, without it): once the state file was
// written whole, what they hold is stale, and a run killed between that
// save and the removal of its journal leaves one behind. Files at those
// names that are not journals, and links, stay.
void remove_stale(int root_dir, const std::filesystem::path& journal_path, const std::optional<Base>& current);

// A journal this run made, open for appending.
class Writer {
 public:
  // Makes a journal continuing `base`. Throws OsError.
  static Writer create(int root_dir, const std::filesystem::path& journal_path, const Base& base);
  // Appends the records of `changes`, and with Flush::now puts them and
  // every record appended before on disk; with Flush::later they are in the
  // file (a killed process loses none) and reach the disk with the next
  // flush (at the latest, the first append MAX_FLUSH_DELAY after them). A
  // failed append is cut back to the last whole record. Throws OsError.
  void append(const std::vector<Change>& changes, file_io::Flush flush = file_io::Flush::now);
  std::uint64_t size() const { return size_; }
  // Closes and removes the journal, when it is still the file made.
  void remove(int root_dir);

 private:
  Writer() = default;
  UniqueFd fd_;
  std::string name_;
  file_io::OpenStatus status_{};
  std::filesystem::path shown_;
  std::uint64_t size_ = 0;
  bool unflushed_ = false;  // records appended since the last flush
  std::chrono::steady_clock::time_point unflushed_since_{};
};

// How long answers may stay in a journal without being on disk.
inline constexpr std::chrono::milliseconds MAX_FLUSH_DELAY{100};

}  // namespace state_journal
