// Data utilities: a 16-bit checksum, hexadecimal and Base64 text, zlib
// compression behind a length prefix, and MD5/SHA-1 digests. Every function is
// static and reentrant; the classes are never instantiated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrano {
namespace nivo {

// A run of bytes: the input and output of the digests.
using Buffer = std::vector<unsigned char>;

class CrcUtils {
 public:
  CrcUtils() = delete;

  // CRC-16/X-25 of length bytes (reflected polynomial 0x1021, initial value
  // 0xFFFF, final XOR 0xFFFF): "123456789" gives 0x906E, no bytes give 0.
  // data may be null only when length is 0. Throws nothing.
  static std::uint16_t checksum(const char* data, unsigned int length);
};

class HexUtils {
 public:
  HexUtils() = delete;

  // Two lower-case hexadecimal digits per byte, without separators ({0x0F,
  // 0xAB} gives "0fab"). data may be null only when length is 0.
  static std::string bytesToHex(const unsigned char* data, unsigned long length);

  // Reads the text two characters at a time (the last slice of an odd-length
  // text is one character) and turns each slice into one byte as strtol(slice,
  // nullptr, 16) would, keeping the low 8 bits: leading white space is skipped,
  // a '+' or '-' sign is taken ("-1" gives 0xFF), reading stops at the first
  // character that is no hexadecimal digit ("1g" gives 0x01), and a slice
  // without digits gives 0. Never rejects anything: the result always has
  // (hex.size() + 1) / 2 bytes.
  static std::vector<unsigned char> hexToBytes(const std::string& hex);
};

// The standard Base64 alphabet of RFC 4648 ("A-Z", "a-z", "0-9", '+', '/')
// with '=' as the pad character and no line breaks.
class Base64 {
 public:
  Base64() = delete;

  // Encodes any bytes; the result's length is a multiple of 4.
  // Throws std::length_error ("Converting too large a string to base64.") when
  // the encoded length would not fit in a std::size_t.
  static std::string encode(const std::string& bytes);

  // Decodes the text leniently: white space (blank, \t, \n, \v, \f, \r) and
  // '=' are skipped wherever they stand, so padding is optional and a text
  // may continue after a '='; the bits left over at the end (fewer than 8)
  // are dropped.
  // Throws std::invalid_argument ("This contains characters not legal in a
  // base64 encoded string.") for any other character outside the alphabet,
  // the URL-safe '-' and '_', NUL and every byte from 0x80 up included.
  static std::string decode(const std::string& text);
};

// Compressed data is the input's length as 4 bytes, most significant first,
// followed by the zlib stream (RFC 1950) of the input. Empty input is the four
// zero bytes alone.
//
// Failures give an empty result and, but for a negative length passed to
// compress, a warning log record naming the cause. An output buffer that
// cannot be allocated throws std::bad_alloc.
class CompressUtils {
 public:
  CompressUtils() = delete;

  // Compresses length bytes at zlib's level (-1 default, 0 none, 1 fastest to
  // 9 smallest; any other value counts as -1). length 0 gives 00 00 00 00,
  // even with a null data. Fails (empty result) for a null data with a
  // nonzero length, a negative length, and when zlib runs out of memory.
  static std::vector<unsigned char> compress(const std::uint8_t* data, int length, int level);

  // Restores the bytes of compressed data of length bytes. The prefix is only
  // a size hint: the result is whatever the stream inflates to, and bytes
  // behind the stream's end are ignored. No buffer is ever made larger than
  // the stream could inflate to (1032 bytes per stream byte), whatever the
  // prefix claims. Gives an empty result for the four zero bytes (the empty
  // input) and on failure: null data, 4 bytes or fewer, a prefix of
  // 0x80000000 or more, a damaged, cut-short or foreign stream, and zlib
  // running out of memory.
  static std::vector<unsigned char> uncompress(const std::uint8_t* data, int length);
};

// Digests through OpenSSL libcrypto, delivered as raw bytes. input and output
// may be the same buffer: the input is digested before the output is written.
class CryptographicHash {
 public:
  CryptographicHash() = delete;

  static constexpr int kSuccess = 0;
  static constexpr int kFailure = 4;

  // SHA-1 (FIPS 180-4): on success, output holds exactly the 20 digest bytes
  // and the result is kSuccess. On failure of a digest step the result is
  // kFailure, an error log record names the step and output is unchanged.
  static int SHA1(const Buffer& input, Buffer& output);

  // MD5 (RFC 1321): as SHA1, with a 16-byte digest.
  static int MD5(const Buffer& input, Buffer& output);
};

}  // namespace nivo
}  // namespace veltrano
