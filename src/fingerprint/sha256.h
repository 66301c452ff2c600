// SHA-256 through the system's own implementation: OpenSSL on Unix-like
// systems (sha256-unix.cpp), the CNG primitives on Windows (sha256-win32.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sha256 {

inline constexpr std::size_t DIGEST_BYTES = 32;
using Digest = std::array<unsigned char, DIGEST_BYTES>;

// 64 lower-case hex digits of the contents of the file at `path`, opened
// without ever blocking (a pipe put where a file was must not hang a
// worker) and read CHUNK_SIZE bytes at a time. Throws OsError: EISDIR for
// a folder, EINVAL for anything else that is not a regular file.
std::string file_digest(const std::filesystem::path& path);

// The digest of bytes in memory; no value when the algorithm is unavailable.
std::optional<Digest> digest_of(std::string_view bytes);

// Lower-case hex digits of `length` bytes.
std::string hex_text(const unsigned char* bytes, std::size_t length);

// The bytes that `hex` spells when it is exactly 64 lower-case hex digits
// (what hex_text makes of a digest); false, `out` unspecified, otherwise.
bool digest_from_hex(std::string_view hex, Digest& out);

}  // namespace sha256
