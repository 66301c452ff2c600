// The review memory: dismissed and deferred group keys, per root.
//
// One file, .harvel_state.json in the root, holds a record per root under
// the root's absolute path with links resolved (raw bytes, see text.h):
//   {"/photos": {"schema_version": 1, "not_a_dup": [...], "deferred": [...]}}
// written with json_io::dump_indented. The whole document is kept in order
// and written back whole: other roots' records, members this program does
// not know and other schema versions come back unchanged.
//
// Reading never fails, never waits and never writes:
//  - a missing, unreadable or non-regular file (a folder, a pipe, a link:
//    the name is not followed), one larger than MAX_STATE_FILE_BYTES,
//    invalid UTF-8, invalid JSON or a top level that is not an object: an
//    empty document, which the first successful save writes over the file;
//  - this root's record missing, or not an object: a fresh record (schema
//    version, two empty arrays), at the end or in the old record's place;
//  - "not_a_dup" or "deferred" missing or not an array: an empty array,
//    added at the end of the record or put in the old value's place;
//  - list elements that are not text: kept in place, never equal to a key,
//    and counted like any other element of "deferred".
//
// Saving happens in the root folder opened when the store was made, so a
// root swapped for a link meanwhile gets nothing written through it.
//
// A whole save (`save`) writes a fresh .harvel_state.json.tmp, flushes it
// to disk, renames it over the state file and flushes the folder
// (file_io::replace_file), so that even a power loss leaves the complete
// old or the complete new document, and a link at either name is replaced,
// never written through. The journals it makes stale (state_journal.h) are
// then removed. On any OsError the temporary file is removed, the error is
// handed back for the caller to report (a failed save never ends the run),
// and the document in memory stays as it is (the next save writes every
// change again).
//
// Saving an answer (`save_answer`) appends the changes made since the last
// save to this run's journal and flushes just that (or, while more answers
// wait to be read, leaves the flush to the next one), so its cost does not
// grow with the document. The run's first answer is a whole save that
// starts the journal; so is an answer once the journal has outgrown the
// state file (the bytes written stay linear), and one whose append fails.
// `load` applies a journal that continues the state file as it is now, so
// a run that ended without its last whole save loses no saved answer; the
// next whole save writes them into the state file.
//
// Used by the main thread only.
#pragma once

#include "os/os_error.h"
#include "os/unique_fd.h"
#include "review/state_journal.h"
#include "util/json_io.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DupGroup;

inline constexpr int SCHEMA_VERSION = 1;
// A state file beyond this is not read (it is treated as unreadable).
inline constexpr std::uint64_t MAX_STATE_FILE_BYTES = std::uint64_t{64} << 20;

class HarvelState {
 public:
  static HarvelState load(const std::filesystem::path& root);
  // Adds no record by itself; `load` and `root_data` do.
  HarvelState(std::filesystem::path root, json_io::Json data);

  // No value when the state file now holds the document.
  std::optional<OsError> save();
  // No value when the changes since the last save are saved: in the
  // journal, or in the state file. With Flush::later (the next answer is
  // already waiting to be read) a journal's records stay in the file
  // without a flush of their own, and the next Flush::now, whole save, or
  // append a tenth of a second after the first of them puts them on disk
  // with its own: answers read from a script cost one flush per wait for
  // input or per tenth of a second, not one each; a killed process loses
  // none of them.
  std::optional<OsError> save_answer(file_io::Flush flush = file_io::Flush::now);
  // This root's record, made sound (an object holding both arrays) first.
  json_io::Json& root_data();
  bool is_not_a_dup(std::string_view key) const;
  bool is_deferred(std::string_view key) const;
  void mark_not_a_dup(std::string_view key);
  void mark_deferred(std::string_view key);
  void remove(std::string_view key);
  // Without the dismissed groups; the deferred ones first, each part in the
  // given order.
  std::vector<DupGroup> filter_groups(const std::vector<DupGroup>& groups) const;

  std::filesystem::path root;
  std::filesystem::path state_path;

 private:
  static std::string resolved_root_key(const std::filesystem::path& root);
  // The document and, when the file could be read, what a journal that
  // continues it names (without the root's key).
  struct Read {
    json_io::Json document;
    std::optional<state_journal::Base> base;
  };
  static Read read_document(const std::filesystem::path& path);
  static json_io::Json fresh_record();
  void recover(std::optional<state_journal::Base> base);
  void change(state_journal::Op op, std::string_view key);
  void apply(const state_journal::Change& change);
  std::filesystem::path journal_path() const;
  void start_journal();
  void drop_journals();
  std::filesystem::path temp_path() const;
  json_io::Json& list_named(std::string_view name);
  bool list_contains(std::string_view list, std::string_view key) const;

  std::string root_key_;
  json_io::Json data_;
  UniqueFd root_dir_;  // the root as it was when the store was made

  std::vector<state_journal::Change> pending_;  // made since the last save
  std::optional<state_journal::Base> written_;  // the state file this run last wrote
  std::uint64_t written_size_ = 0;
  std::optional<state_journal::Writer> journal_;
  bool journal_failed_ = false;          // an append failed: no more appends to it
  bool stale_journals_removed_ = false;  // by this run's first whole save
};
