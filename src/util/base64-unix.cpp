/*
 * Encodes bytes with OpenSSL.
 */
#include "util/base64.h"

#include <openssl/evp.h>

std::string base64(const std::uint8_t* data, std::size_t size) {
  // One byte beyond the text, for the terminating zero EVP_EncodeBlock writes.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
