/*
 * Encodes bytes through CryptoAPI in two calls, one for the length and one for the text; a failure
 * of either gives an empty string.
 */
#include "util/base64.h"

#include <windows.h>

#include <wincrypt.h>

std::string base64(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, nullptr, &length)) return {};
  // This length still counts the closing zero.
  std::string out(length, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, out.data(), &length)) return {};
  out.resize(length);  // without the closing zero
  return out;
}
