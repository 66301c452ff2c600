// The fixed names of the files and folders this program reads and writes,
// in one place: the scan leaves them out, the mover and the reports name
// them, and the caches and the state store live under them.
#pragma once

#include <array>
#include <string_view>

// In the root.
inline constexpr std::string_view STATE_FILENAME = ".harvel_state.json";
// Present in the root only while the state is saved; left behind when the
// process is killed in the middle of a save.
inline constexpr std::string_view STATE_TEMP_FILENAME = ".harvel_state.json.tmp";
// The answers saved since the state file was last written whole (and, while
// that name is taken, the same name with ".1", ".2" ... after it).
inline constexpr std::string_view STATE_JOURNAL_FILENAME = ".harvel_state.json.journal";
inline constexpr std::string_view HASH_CACHE_FILENAME = ".harvel_hash_cache.json";
// Present in the root only while the cache is rewritten (or after a kill then).
inline constexpr std::string_view HASH_CACHE_TEMP_FILENAME = ".harvel_hash_cache.json.tmp";

// The quarantine folder: the hidden name for new folders, and the older
// name still recognised everywhere (exactly, with case).
inline constexpr std::string_view DUPS_DIRNAME = ".vessik_dups_tbd";
inline constexpr std::string_view LEGACY_DUPS_DIRNAME = "z_Dups_TBD";
inline constexpr std::array<std::string_view, 2> ALL_DUPS_DIRNAMES = {DUPS_DIRNAME, LEGACY_DUPS_DIRNAME};

// Inside the quarantine folder.
inline constexpr std::string_view MOVE_LOG_FILENAME = "move_log.txt";
// Records of copies into the tree in progress, at the top of the quarantine
// folder, begin with this.
inline constexpr std::string_view COPY_RECORD_PREFIX = ".tovrin-copying";
inline constexpr std::string_view UNREADABLE_DIRNAME = "unreadable";
inline constexpr std::string_view ZERO_BYTE_DIRNAME = "zero_byte";

// The user's ignore patterns (home folder) and the default shipped beside
// the program, with the version text.
inline constexpr std::string_view IGNORE_FILENAME = ".mirn_ignore";
inline constexpr std::string_view DEFAULT_IGNORE_FILENAME = "default_mirn_ignore";
inline constexpr std::string_view VERSION_FILENAME = "VERSION";
