// Any bytes, twice over:
//  - as hexadecimal text: hexToBytes gives (n + 1) / 2 bytes, each the low 8
//    bits of what strtol reads in base 16 from its slice of two characters
//    (the last slice of an odd-length text is one character);
//  - as bytes: bytesToHex writes two lower-case digits per byte, as printf's
//    "%02x" does, and hexToBytes reads them (and their upper-case form) back.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nivo-cryptoutils.h"

namespace {

using veltrano::nivo::HexUtils;

[[noreturn]] void reject(const char* why, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", why, detail.c_str());
  std::abort();
}

void checkHexToBytes(const std::string& text) {
  const std::vector<unsigned char> bytes = HexUtils::hexToBytes(text);
  if (bytes.size() != (text.size() + 1) / 2) reject("wrong number of bytes", text);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The slice as a C string: an embedded NUL ends it, as it ends strtol's reading.
    const std::string slice = text.substr(2 * i, 2);
    const long value = std::strtol(slice.c_str(), nullptr, 16);
    if (bytes[i] != static_cast<unsigned char>(value)) reject("slice read unlike strtol", slice);
  }
}

void checkBytesToHex(const std::vector<unsigned char>& bytes) {
  const std::string hex = HexUtils::bytesToHex(bytes.data(), bytes.size());
  std::string expected;
  for (const unsigned char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    expected += digits;
  }
  if (hex != expected) reject("bytesToHex differs from printf", hex);
  if (HexUtils::hexToBytes(hex) != bytes) reject("lower-case text reads back different", hex);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (HexUtils::hexToBytes(upper) != bytes) reject("upper-case text reads back different", upper);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkHexToBytes(std::string(reinterpret_cast<const char*>(data), size));
  checkBytesToHex(std::vector<unsigned char>(data, data + size));
  return 0;
}
