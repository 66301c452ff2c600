// Sizes as people type them on the command line: "100K", "1.5MiB", "2GB".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace byte_size {

struct Parsed {
  std::optional<std::int64_t> bytes;  // no value when the text is refused
  std::string error;                  // why, when it is
};

// A decimal number, optionally with a unit: K, M, G, T (also written KiB,
// MiB, ...) count in powers of 1024, KB, MB, GB, TB in powers of 1000, B
// is bytes; letter case does not count. A fraction needs a unit and is
// rounded up to the next whole byte ("smaller than 1.5K" and "smaller
// than 1536" mean the same). Negative sizes, blanks, other bases and
// values beyond 2^63 - 1 bytes are refused.
Parsed parse(std::string_view text);

}  // namespace byte_size
