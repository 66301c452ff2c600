#include "image/image_signature.h"

#include "os/file_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace image {

namespace {

using Bytes = std::span<const unsigned char>;

bool starts_with(Bytes head, std::string_view magic, std::size_t at = 0) {
  if (head.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char m, unsigned char b) { return static_cast<unsigned char>(m) == b; });
}

std::uint32_t little_endian32(Bytes head, std::size_t at) {
  return static_cast<std::uint32_t>(head[at]) | static_cast<std::uint32_t>(head[at + 1]) << 8 |
         static_cast<std::uint32_t>(head[at + 2]) << 16 | static_cast<std::uint32_t>(head[at + 3]) << 24;
}

std::uint32_t big_endian32(Bytes head, std::size_t at) {
  return static_cast<std::uint32_t>(head[at]) << 24 | static_cast<std::uint32_t>(head[at + 1]) << 16 |
         static_cast<std::uint32_t>(head[at + 2]) << 8 | static_cast<std::uint32_t>(head[at + 3]);
}

// "BM" alone starts too many texts; the size of the info header that
// follows the 14-byte file header is 12 in the oldest form and 40 or a
// little more in every later one.
bool is_bmp(Bytes head) {
  if (!starts_with(head, "BM") || head.size() < 18) return false;
  const std::uint32_t info_size = little_endian32(head, 14);
  return info_size == 12 || (info_size >= 40 && info_size <= 1024);
}

// Brands of an ISO media file that promise a still image (HEIF, AVIF).
// Video brands (isom, mp42, ...) are not among them: a movie is no photo.
constexpr std::array<std::string_view, 12> STILL_IMAGE_BRANDS = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                                 "hevm", "hevs", "mif1", "msf1", "avif", "avis"};

bool is_still_image_brand(Bytes head, std::size_t at) {
  return std::any_of(STILL_IMAGE_BRANDS.begin(), STILL_IMAGE_BRANDS.end(),
                     [&](std::string_view brand) { return starts_with(head, brand, at); });
}

// An ISO media file starts with its "ftyp" box: size, "ftyp", the major
// brand, a minor version, then compatible brands to the end of the box.
// Either the major brand or one compatible brand must be a still image's.
bool is_heif(Bytes head) {
  if (!starts_with(head, "ftyp", 4) || head.size() < 12) return false;
  if (is_still_image_brand(head, 8)) return true;
  const std::size_t box_end = std::min<std::size_t>(big_endian32(head, 0), head.size());
  for (std::size_t at = 16; at + 4 <= box_end; at += 4)
    if (is_still_image_brand(head, at)) return true;
  return false;
}

}  // namespace

std::optional<Format> format_from_signature(std::span<const unsigned char> head) {
  if (starts_with(head, "\xFF\xD8\xFF")) return Format::jpeg;
  if (starts_with(head, "\x89PNG\r\n\x1A\n")) return Format::png;
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return Format::gif;
  if (starts_with(head, std::string_view("II*\0", 4)) || starts_with(head, std::string_view("MM\0*", 4)) ||
      starts_with(head, std::string_view("II+\0", 4)) || starts_with(head, std::string_view("MM\0+", 4)))
    return Format::tiff;
  if (starts_with(head, "RIFF") && starts_with(head, "WEBP", 8)) return Format::webp;
  if (is_bmp(head)) return Format::bmp;
  if (is_heif(head)) return Format::heif;
  return std::nullopt;
}

std::optional<Format> format_of_file(const std::filesystem::path& path) {
  const file_io::OpenedFile file = file_io::open_regular(path, file_io::Links::follow);
  if (!file.ok()) return std::nullopt;
  std::array<unsigned char, SIGNATURE_BYTES> head{};
  const long long got = file_io::read_at(file.fd.get(), head.data(), head.size(), 0);
  if (got <= 0) return std::nullopt;
  return format_from_signature(std::span(head.data(), static_cast<std::size_t>(got)));
}

}  // namespace image
