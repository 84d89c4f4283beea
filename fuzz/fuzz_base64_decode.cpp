// Any bytes, twice over:
//  - as Base64 text: decode refuses it with std::invalid_argument exactly when
//    it holds a character that is neither in the alphabet, nor white space,
//    nor '='; otherwise it gives the bytes of the data characters' bits,
//    which encode writes as canonical text that decodes back to them;
//  - as bytes: encode writes what OpenSSL's EVP_EncodeBlock writes, and
//    decode restores the bytes.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "nivo-cryptoutils.h"

namespace {

using veltrano::nivo::Base64;

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kSkipped = std::string(" \t\n\v\f\r=");

[[noreturn]] void reject(const char* why, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", why, detail.c_str());
  std::abort();
}

// The reference decoding, one bit at a time; false when a character is
// refused.
bool referenceDecode(const std::string& text, std::string& bytes) {
  std::string bits;
  for (const char c : text) {
    if (kSkipped.find(c) != std::string::npos) continue;
    const std::size_t value = kAlphabet.find(c);
    if (c == '\0' || value == std::string::npos) return false;
    for (int bit = 5; bit >= 0; --bit) bits += (value >> bit & 1) ? '1' : '0';
  }
  bytes.clear();
  for (std::size_t at = 0; at + 8 <= bits.size(); at += 8) {
    bytes += static_cast<char>(std::stoi(bits.substr(at, 8), nullptr, 2));
  }
  return true;
}

std::string opensslEncode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// encode agrees with OpenSSL, and decode gives the bytes back.
void checkEncode(const std::string& bytes) {
  const std::string text = Base64::encode(bytes);
  if (text != opensslEncode(bytes)) reject("encode differs from OpenSSL", text);
  if (Base64::decode(text) != bytes) reject("encoded bytes decode differently", text);
}

void checkDecode(const std::string& text) {
  std::string expected;
  const bool legal = referenceDecode(text, expected);
  std::string bytes;
  try {
    bytes = Base64::decode(text);
  } catch (const std::invalid_argument& e) {
    if (legal) reject("legal text refused", text);
    if (std::string(e.what()) != "This contains characters not legal in a base64 encoded string.") {
      reject("wrong refusal text", e.what());
    }
    return;
  }
  if (!legal) reject("illegal text accepted", text);
  if (bytes != expected) reject("decoded bytes differ from the reference", text);
  checkEncode(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkDecode(input);
  checkEncode(input);
  return 0;
}
