// Content fingerprints (SHA-256, perceptual image hash) and file-name
// normalization.
#pragma once

#include "fingerprint/visual_print.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t CHUNK_SIZE = 65536;

// Lower-case suffixes, with their dot, of files treated as images.
inline constexpr std::array<std::string_view, 10> IMAGE_EXTENSIONS = {".bmp", ".gif",  ".jpg",  ".jpeg", ".png",
                                                                      ".tif", ".tiff", ".webp", ".heic", ".heif"};

// True when the name's suffix, lower-cased, is an image suffix.
bool has_image_suffix(std::string_view name);

// Whether perceptual hashing can be used in this run: an image decoder is
// installed. Settled once, thread-safely, on first use, without starting
// the image library (that waits for the first file whose first bytes are
// an image's). Always false in a build without images.
bool phash_available();

// Frees the image library's per-thread state. Every thread that called
// compute_phash calls this before it ends.
void release_thread_image_state();

// 64 lower-case hex digits of the file's contents, read CHUNK_SIZE bytes
// at a time. Throws OsError when the file cannot be opened or read (a
// missing file, a folder, a read error).
std::string compute_sha256(const std::filesystem::path& path);

// False when the file certainly gets no perceptual hash: images are
// unavailable, its suffix is not an image suffix, or its first bytes are
// no image's (it is then read for at most 64 bytes). Cheap: it never
// starts the image library. Never throws.
bool may_be_image(const std::filesystem::path& path);

// What reading a picture for its look gave: the value, or no value and
// whether that is because the picture declares more than a decoder may
// spend on one (image/decode_bounds.h).
template <class T>
struct ImageOutcome {
  std::optional<T> value;
  bool over_bound = false;

  // A plain result (no value: a plain failure).
  ImageOutcome(std::optional<T> v = std::nullopt) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  static ImageOutcome refused_over_bound() {
    ImageOutcome r;
    r.over_bound = true;
    return r;
  }
};
using PhashResult = ImageOutcome<std::string>;
using VisualResult = ImageOutcome<phash::VisualPrint>;

// 16 lower-case hex digits, or no value: when images are unavailable, the
// suffix is not an image suffix (the file is then not opened), the picture
// is over the decoding bounds, or the file cannot be decoded for any
// reason. Never prints, never throws.
PhashResult phash_of(const std::filesystem::path& path);
std::optional<std::string> compute_phash(const std::filesystem::path& path);

// The perceptual hash of the image with the second visual tier's
// fingerprints (see visual_print.h); no value where compute_phash has none.
VisualResult visual_print_of(const std::filesystem::path& path);
std::optional<phash::VisualPrint> compute_visual_print(const std::filesystem::path& path);

// The value of a perceptual-hash text; throws std::invalid_argument unless
// it is 16 hex digits.
std::uint64_t parse_phash(std::string_view hex);

// Differing bits of two perceptual hashes (0 to 64). The texts must be 16
// hex digits each; anything else throws std::invalid_argument.
int phash_distance(std::uint64_t a, std::uint64_t b);
int phash_distance(std::string_view a, std::string_view b);

// The stem lower-cased and trimmed, with copy markers ("copy", "(2)",
// "_backup", "_old", "_v3", "_final") removed from its end one at a time
// while that leaves something. Safe to call from any thread.
std::string normalize_name(std::string_view stem);

// Whether normalize_name takes a copy marker off `stem`: "scan (2)" has
// one, "scan" and "Copy" (nothing would be left) have none.
bool has_copy_marker(std::string_view stem);
