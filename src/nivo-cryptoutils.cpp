#include "nivo-cryptoutils.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

// OpenSSL 3 deprecates the low-level SHA1_* and MD5_* calls used below; they
// remain the simplest one-shot interface, so the warning is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "corvane-log.h"
#include "nivo-stringutils.h"

namespace veltrano {
namespace nivo {

std::vector<std::string> StringUtils::split(const std::string& text, const std::string& delimiter) {
  if (delimiter.empty()) return {text};
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t p = text.find(delimiter); p != std::string::npos;
       p = text.find(delimiter, start)) {
    fields.emplace_back(text, start, p - start);
    start = p + delimiter.size();
  }
  fields.emplace_back(text, start);
  return fields;
}

namespace {

// Entry i is the register after the 4-bit value i has gone through four
// reflected steps of the polynomial 0x8408, which works out to i * 0x1081.
constexpr std::uint16_t crc_tbl[16] = {
    0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285, 0x6306, 0x7387,
    0x8408, 0x9489, 0xA50A, 0xB58B, 0xC60C, 0xD68D, 0xE70E, 0xF78F,
};

constexpr char b64_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What each byte means to the decoder: its index in b64_table, or one of
// these two marks. It covers every byte, and marks white space and '=' too,
// so one lookup per character sorts it and the common case takes one branch.
constexpr std::uint8_t kSkipped = 64;  // white space and '='
constexpr std::uint8_t kNotInAlphabet = 65;

constexpr std::array<std::uint8_t, 256> makeReverseTable() {
  std::array<std::uint8_t, 256> table{};
  for (std::uint8_t& entry : table) entry = kNotInAlphabet;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(b64_table[i])] = i;
  for (const char skipped : {' ', '\t', '\n', '\v', '\f', '\r', '='}) {
    table[static_cast<unsigned char>(skipped)] = kSkipped;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> reverse_table = makeReverseTable();

// White space of the POSIX locale, which the process never leaves.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What strtol(slice, nullptr, 16) gives for a slice of one or two characters,
// reduced to 8 bits. A 0x prefix would leave no room for digits in two
// characters, so reading its 0 as a digit and stopping at the x gives the same
// value; an embedded NUL ends the reading as it ends strtol's string.
unsigned char hexSliceToByte(const char* slice, std::size_t length) {
  std::size_t k = 0;
  while (k < length && isSpace(static_cast<unsigned char>(slice[k]))) ++k;
  bool negative = false;
  if (k < length && (slice[k] == '+' || slice[k] == '-')) negative = slice[k++] == '-';
  unsigned value = 0;
  for (int digit; k < length && (digit = hexDigitValue(static_cast<unsigned char>(slice[k]))) >= 0;
       ++k) {
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<unsigned char>(negative ? 0u - value : value);
}

constexpr int kPrefixSize = 4;

static_assert(sizeof(uLongf) >= sizeof(std::uint64_t),
              "buffer sizes are computed in zlib's uLong and must not wrap");

// n + n/100 + 13 outgrows an int from 2,126,221,421 bytes on, hence uLong.
uLongf compressRoom(int length) {
  const uLongf n = static_cast<uLongf>(length);
  return n + n / 100 + 13;
}

// Deflate spends at least one bit per literal byte and at least two bits per
// match of at most 258 bytes, so a zlib stream of k bytes never inflates to
// more than 1032 * k bytes. No prefix may make an attempt larger than that.
constexpr uLongf kMaxInflateRatio = 1032;

void writePrefix(unsigned char* out, std::uint32_t length) {
  out[0] = static_cast<unsigned char>(length >> 24);
  out[1] = static_cast<unsigned char>(length >> 16);
  out[2] = static_cast<unsigned char>(length >> 8);
  out[3] = static_cast<unsigned char>(length);
}

std::uint32_t readPrefix(const std::uint8_t* in) {
  return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
         std::uint32_t{in[3]};
}

}  // namespace

std::uint16_t CrcUtils::checksum(const char* data, unsigned int length) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned int i = 0; i < length; ++i) {
    unsigned c = static_cast<unsigned char>(data[i]);
    crc = static_cast<std::uint16_t>(crc_tbl[(crc ^ c) & 0x0F] ^ (crc >> 4));
    c >>= 4;
    crc = static_cast<std::uint16_t>(crc_tbl[(crc ^ c) & 0x0F] ^ (crc >> 4));
  }
  return static_cast<std::uint16_t>(~crc);
}

std::string HexUtils::bytesToHex(const unsigned char* data, unsigned long length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[data[i] >> 4];
    hex[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return hex;
}

std::vector<unsigned char> HexUtils::hexToBytes(const std::string& hex) {
  std::vector<unsigned char> bytes((hex.size() + 1) / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t pos = 2 * i;
    bytes[i] = hexSliceToByte(hex.data() + pos, std::min<std::size_t>(2, hex.size() - pos));
  }
  return bytes;
}

std::string Base64::encode(const std::string& bytes) {
  const std::size_t n = bytes.size();
  if (n > (SIZE_MAX >> 2) * 3) throw std::length_error("Converting too large a string to base64.");

  std::string retval((n + 2) / 3 * 4, '=');
  char* out = retval.data();
  std::uint32_t accumulator = 0;
  int bits_collected = 0;
  for (unsigned char b : bytes) {
    accumulator = (accumulator << 8) | b;
    bits_collected += 8;
    while (bits_collected >= 6) {
      bits_collected -= 6;
      *out++ = b64_table[(accumulator >> bits_collected) & 0x3F];
    }
  }
  if (bits_collected > 0) {
    accumulator <<= 6 - bits_collected;
    *out = b64_table[accumulator & 0x3F];
  }
  return retval;  // the characters not written keep their '=' padding
}

std::string Base64::decode(const std::string& text) {
  // Each data character carries 6 bits, so the result is at most 3/4 of the
  // text's length; it is cut to what was decoded at the end.
  std::string result(text.size() / 4 * 3 + text.size() % 4 * 3 / 4, '\0');
  char* const begin = result.data();
  char* out = begin;  // a local pointer: stores through it cannot move the string
  std::uint32_t accumulator = 0;
  int bits_collected = 0;
  for (const unsigned char c : text) {
    const std::uint8_t value = reverse_table[c];
    if (value >= kSkipped) {
      if (value == kSkipped) continue;
      throw std::invalid_argument("This contains characters not legal in a base64 encoded string.");
    }
    accumulator = (accumulator << 6) | value;
    bits_collected += 6;
    if (bits_collected >= 8) {
      bits_collected -= 8;
      *out++ = static_cast<char>((accumulator >> bits_collected) & 0xFF);
    }
  }
  result.resize(static_cast<std::size_t>(out - begin));
  return result;
}

std::vector<unsigned char> CompressUtils::compress(const std::uint8_t* data, int length,
                                                   int level) {
  if (length == 0) return std::vector<unsigned char>(kPrefixSize, 0);
  if (data == nullptr) {
    NIVO_LOG(plog::warning) << "qCompress: Data is null";
    return {};
  }
  if (length < 0) return {};
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) level = Z_DEFAULT_COMPRESSION;

  for (uLongf room = compressRoom(length);; room *= 2) {
    std::vector<unsigned char> out(kPrefixSize + room);
    uLongf written = room;
    const int rc =
        ::compress2(out.data() + kPrefixSize, &written, data, static_cast<uLong>(length), level);
    if (rc == Z_OK) {
      out.resize(kPrefixSize + written);
      out.shrink_to_fit();  // the room was sized for the input, not the output
      writePrefix(out.data(), static_cast<std::uint32_t>(length));
      return out;
    }
    if (rc == Z_MEM_ERROR) {
      NIVO_LOG(plog::warning) << "qCompress: Z_MEM_ERROR: Not enough memory";
      return {};
    }
    if (rc != Z_BUF_ERROR) return {};
  }
}

std::vector<unsigned char> CompressUtils::uncompress(const std::uint8_t* data, int length) {
  if (data == nullptr) {
    NIVO_LOG(plog::warning) << "qUncompress: Data is null";
    return {};
  }
  if (length <= kPrefixSize) {
    const bool emptyInput = length == kPrefixSize && readPrefix(data) == 0;
    if (!emptyInput) {
      NIVO_LOG(plog::warning) << "qUncompress: Input data is corrupted 1";
    }
    return {};
  }
  const std::uint32_t prefix = readPrefix(data);
  if (prefix >= 0x80000000u) {
    NIVO_LOG(plog::warning) << "qUncompress: Input data is corrupted 2";
    return {};
  }

  const uLong streamLength = static_cast<uLong>(length - kPrefixSize);
  const uLongf maxRoom = streamLength * kMaxInflateRatio;
  uLongf room = std::min<uLongf>(std::max<uLongf>(prefix, 1), maxRoom);
  for (;;) {
    std::vector<unsigned char> out(room);
    uLongf produced = room;
    int rc = ::uncompress(out.data(), &produced, data + kPrefixSize, streamLength);
    // A valid stream fits in maxRoom; one that still wants more is cut short.
    if (rc == Z_BUF_ERROR && room == maxRoom) rc = Z_DATA_ERROR;
    switch (rc) {
      case Z_OK:
        out.resize(produced);
        out.shrink_to_fit();  // only a prefix larger than the data leaves room over
        return out;
      case Z_BUF_ERROR:
        room = std::min(room * 2, maxRoom);
        break;
      case Z_DATA_ERROR:
        NIVO_LOG(plog::warning) << "qUncompress: Z_DATA_ERROR: Input data is corrupted";
        return {};
      case Z_MEM_ERROR:
        NIVO_LOG(plog::warning) << "qUncompress: Z_MEM_ERROR: Not enough memory";
        return {};
      default:
        return {};
    }
  }
}

int CryptographicHash::SHA1(const Buffer& input, Buffer& output) {
  SHA_CTX context;
  if (SHA1_Init(&context) == 0) {
    NIVO_LOG(plog::error) << "sha1 init error";
    return kFailure;
  }
  if (!input.empty() && SHA1_Update(&context, input.data(), input.size()) == 0) {
    NIVO_LOG(plog::error) << "sha1 update error";
    return kFailure;
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  if (SHA1_Final(digest, &context) == 0) {
    NIVO_LOG(plog::error) << "sha1 final error";
    return kFailure;
  }
  output.assign(digest, digest + SHA_DIGEST_LENGTH);
  return kSuccess;
}

int CryptographicHash::MD5(const Buffer& input, Buffer& output) {
  MD5_CTX context;
  if (MD5_Init(&context) == 0) {
    NIVO_LOG(plog::error) << "md5 init error";
    return kFailure;
  }
  if (!input.empty() && MD5_Update(&context, input.data(), input.size()) == 0) {
    NIVO_LOG(plog::error) << "md5 update error";
    return kFailure;
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  if (MD5_Final(digest, &context) == 0) {
    NIVO_LOG(plog::error) << "md5 final error";
    return kFailure;
  }
  output.assign(digest, digest + MD5_DIGEST_LENGTH);
  return kSuccess;
}

}  // namespace nivo
}  // namespace veltrano
