// Base64 text of bytes, through the system's own implementation: OpenSSL
// on Unix-like systems (base64-unix.cpp), CryptoAPI on Windows
// (base64-win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string base64(const std::uint8_t* data, std::size_t size);
