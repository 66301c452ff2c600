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

}  // namespace sha256
