/*
 * Converts between raw bytes and lowercase hexadecimal text, two digits per byte with the high
 * half first.
 */
#include "sha256.h"

namespace sha256 {

std::string hex_text(const unsigned char* bytes, std::size_t length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(2 * length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = DIGITS[bytes[i] & 0xF];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

// Uppercase digits are refused, as is any length but two digits per byte. After false, out may
// hold the bytes decoded before the bad digit.
bool digest_from_hex(std::string_view hex, Digest& out) {
  if (hex.size() != 2 * DIGEST_BYTES) return false;
  for (std::size_t i = 0; i < DIGEST_BYTES; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace sha256
