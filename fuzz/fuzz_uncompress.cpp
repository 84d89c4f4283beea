// Any bytes, twice over:
//  - as compressed data: uncompress gives what zlib's streaming inflate makes
//    of the stream behind the 4-byte prefix when that stream ends properly,
//    and an empty result when it does not, when the data is 4 bytes or fewer,
//    or when the prefix is 0x80000000 or more;
//  - as raw data (the bytes after the first, at most kMaxRaw of them; the
//    first picks a level from -2 to 10): compress writes the length, most
//    significant byte first, and then exactly compress2's stream at that
//    level (-1 for a level out of range), and uncompress restores the data.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nivo-cryptoutils.h"

namespace {

using veltrano::nivo::CompressUtils;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t kMaxRaw = 4096;

[[noreturn]] void reject(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

// The whole output of a zlib stream, or nothing when it does not end
// properly (damaged, cut short, or asking for a dictionary).
Bytes referenceInflate(const std::uint8_t* stream, std::size_t length) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) reject("inflateInit failed");
  z.next_in = const_cast<Bytef*>(stream);
  z.avail_in = static_cast<uInt>(length);
  Bytes out;
  unsigned char chunk[16384];
  int rc;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : Bytes();
}

void checkUncompress(const std::uint8_t* data, std::size_t size) {
  const Bytes restored = CompressUtils::uncompress(data, static_cast<int>(size));
  Bytes expected;
  if (size > 4 && data[0] < 0x80) expected = referenceInflate(data + 4, size - 4);
  if (restored != expected) reject("uncompress differs from zlib's inflate");
}

void checkRoundTrip(const std::uint8_t* raw, std::size_t size, int level) {
  const Bytes packed = CompressUtils::compress(raw, static_cast<int>(size), level);
  if (packed.size() < 4) reject("compressed form shorter than its prefix");
  const Bytes prefix = {static_cast<unsigned char>(size >> 24),
                        static_cast<unsigned char>(size >> 16),
                        static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  if (!std::equal(prefix.begin(), prefix.end(), packed.begin())) reject("wrong length prefix");

  if (size == 0) {
    if (packed.size() != 4) reject("empty input compressed to more than its prefix");
  } else {
    Bytes stream(compressBound(size));
    uLongf written = stream.size();
    const int zlibLevel = level < -1 || level > 9 ? Z_DEFAULT_COMPRESSION : level;
    if (compress2(stream.data(), &written, raw, size, zlibLevel) != Z_OK)
      reject("compress2 failed");
    stream.resize(written);
    if (!std::equal(packed.begin() + 4, packed.end(), stream.begin(), stream.end())) {
      reject("compressed stream differs from compress2's");
    }
  }
  const Bytes restored = CompressUtils::uncompress(packed.data(), static_cast<int>(packed.size()));
  if (!std::equal(restored.begin(), restored.end(), raw, raw + size)) {
    reject("uncompress(compress(x)) differs from x");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkUncompress(data, size);
  if (size > 0) checkRoundTrip(data + 1, std::min(size - 1, kMaxRaw), data[0] % 13 - 2);
  return 0;
}
