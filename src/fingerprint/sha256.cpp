#include "fingerprint/sha256.h"

#include <array>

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
// Each byte's value as a hex digit (lower case only), or -1.
constexpr std::array<signed char, 256> HEX_VALUES = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  return values;
}();

int hex_value(char c) { return HEX_VALUES[static_cast<unsigned char>(c)]; }
}  // namespace

bool digest_from_hex(std::string_view hex, Digest& out) {
  if (hex.size() != 2 * DIGEST_BYTES) return false;
  // Every digit is looked at before the verdict: no branch per byte.
  int bad = 0;
  for (std::size_t i = 0; i < DIGEST_BYTES; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    bad |= hi | lo;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return bad >= 0;
}

}  // namespace sha256
