// The data utilities on 4 KiB and 1 MiB, each beside what it is measured
// against in the same run: a plain nibble-table CRC loop, table-driven hex
// loops, OpenSSL's Base64 blocks and digests, and zlib called directly.
#include "nivo-cryptoutils.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using veltrano::nivo::Base64;
using veltrano::nivo::Buffer;
using veltrano::nivo::CompressUtils;
using veltrano::nivo::CrcUtils;
using veltrano::nivo::CryptographicHash;
using veltrano::nivo::HexUtils;

// Skewed bytes from a 16-letter alphabet (about 3 bits of entropy each), so
// that compression has real work to do. The same bytes on every call.
const std::string& sample(size_t size) {
  // The cache holds one string per size. std::map never moves its elements, so a reference
  // returned earlier stays valid when later calls add other sizes.
  static std::map<size_t, std::string> samples;
  std::string& s = samples[size];
  // A new map entry is empty, so this test fails for any nonzero size and the string is filled
  // below. A size seen before returns the cached bytes at once.
  if (s.size() == size) return s;
  // The sixteen letters are indexed by the low four bits of the state, and the terminating null is
  // never reached. Letters that repeat get the skew: 'e' fills four of the sixteen slots, so it
  // comes up about a quarter of the time.
  static const char kLetters[] = "eeeetttaaoinshrd";
  // The seed is fixed, so every size gets the same bytes on every call and in every run.
  uint32_t state = 2463534242u;
  s.resize(size);
  for (char& c : s) {
    // These are the three shift-and-xor steps of xorshift32. A nonzero state never becomes zero,
    // so the sequence never sticks.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = kLetters[state & 15];
  }
  return s;
}

// The library calls and OpenSSL take unsigned bytes, while the sample is a std::string of char.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Each benchmark is registered twice, with 4096 and 1048576 as state.range(0), the input size.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(4 << 10)->Arg(1 << 20); }

// Throughput is iterations times the unencoded size. For example, 1000 passes over 4 KiB report
// 4,096,000 bytes. Decode benchmarks pass the raw size too, not their longer text, so encode and
// decode rates compare directly.
void countBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// CRC-16/X-25, half a byte at a time.
uint16_t nibbleCrc(const char* data, unsigned int length) {
  // The table is indexed by the low four bits of the running CRC xored with one input nibble.
  static constexpr uint16_t kTable[16] = {0x0000, 0x1081, 0x2102, 0x3183, 0x4204, 0x5285,
                                          0x6306, 0x7387, 0x8408, 0x9489, 0xA50A, 0xB58B,
                                          0xC60C, 0xD68D, 0xE70E, 0xF78F};
  // The CRC starts with all bits set and is inverted on return.
  uint16_t crc = 0xFFFF;
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned int c = static_cast<unsigned char>(data[i]);
    // The low nibble of each byte goes first, then the high nibble, each shifting the CRC right by
    // four.
    crc = kTable[(crc ^ c) & 0x0F] ^ (crc >> 4);
    crc = kTable[(crc ^ (c >> 4)) & 0x0F] ^ (crc >> 4);
  }
  return static_cast<uint16_t>(~crc);
}

void BM_CrcNivo(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  // Nothing compares this result with nibbleCrc. Only speed is measured here.
  for (auto _ : state) benchmark::DoNotOptimize(CrcUtils::checksum(in.data(), in.size()));
  countBytes(state);
}
BENCHMARK(BM_CrcNivo)->Apply(sizes);

void BM_CrcNibbleLoop(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nibbleCrc(in.data(), in.size()));
  countBytes(state);
}
BENCHMARK(BM_CrcNibbleLoop)->Apply(sizes);

void BM_HexEncodeNivo(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(HexUtils::bytesToHex(bytes(in), in.size()));
  countBytes(state);
}
BENCHMARK(BM_HexEncodeNivo)->Apply(sizes);

void BM_HexEncodeTable(benchmark::State& state) {
  static const char kDigits[] = "0123456789abcdef";
  const std::string& in = sample(state.range(0));
  for (auto _ : state) {
    // A fresh output string on each pass means this loop pays for an allocation, as the library
    // call does when it returns its string.
    std::string out(in.size() * 2, '\0');
    for (size_t i = 0; i < in.size(); ++i) {
      // The high nibble comes first. For example, byte 0x4A becomes "4a".
      out[2 * i] = kDigits[bytes(in)[i] >> 4];
      out[2 * i + 1] = kDigits[bytes(in)[i] & 15];
    }
    benchmark::DoNotOptimize(out);
  }
  countBytes(state);
}
BENCHMARK(BM_HexEncodeTable)->Apply(sizes);

void BM_HexDecodeNivo(benchmark::State& state) {
  // The text is built once, outside the timed loop, so only decoding is measured. It is twice
  // state.range(0) in length.
  const std::string text = HexUtils::bytesToHex(bytes(sample(state.range(0))), state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(HexUtils::hexToBytes(text));
  countBytes(state);
}
BENCHMARK(BM_HexDecodeNivo)->Apply(sizes);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A non-hex character counts as 0. The input here always comes from bytesToHex, so that case
  // does not arise.
  return 0;
}

void BM_HexDecodeTable(benchmark::State& state) {
  const std::string text = HexUtils::bytesToHex(bytes(sample(state.range(0))), state.range(0));
  for (auto _ : state) {
    std::vector<unsigned char> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<unsigned char>(hexValue(text[2 * i]) << 4 | hexValue(text[2 * i + 1]));
    benchmark::DoNotOptimize(out);
  }
  countBytes(state);
}
BENCHMARK(BM_HexDecodeTable)->Apply(sizes);

void BM_Base64EncodeNivo(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Base64::encode(in));
  countBytes(state);
}
BENCHMARK(BM_Base64EncodeNivo)->Apply(sizes);

void BM_Base64EncodeOpenssl(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  for (auto _ : state) {
    // The buffer holds four characters per three bytes, rounded up, plus one for the null that
    // EVP_EncodeBlock writes. For example, 4096 bytes need 1366 groups, which is 5464 characters
    // plus 1.
    std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(in),
                                  static_cast<int>(in.size()));
    // The count returned leaves out the null, so the resize drops it.
    out.resize(n);
    benchmark::DoNotOptimize(out);
  }
  countBytes(state);
}
BENCHMARK(BM_Base64EncodeOpenssl)->Apply(sizes);

void BM_Base64DecodeNivo(benchmark::State& state) {
  // Both decoders read the same text made by the library's encoder.
  const std::string text = Base64::encode(sample(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Base64::decode(text));
  countBytes(state);
}
BENCHMARK(BM_Base64DecodeNivo)->Apply(sizes);

void BM_Base64DecodeOpenssl(benchmark::State& state) {
  const std::string text = Base64::encode(sample(state.range(0)));
  for (auto _ : state) {
    // The buffer holds three bytes per four characters. For example, 5464 characters give 4098
    // bytes.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                                  static_cast<int>(text.size()));
    out.resize(n);
    benchmark::DoNotOptimize(out);
  }
  countBytes(state);
}
BENCHMARK(BM_Base64DecodeOpenssl)->Apply(sizes);

void BM_CompressNivo(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        CompressUtils::compress(bytes(in), static_cast<int>(in.size()), Z_DEFAULT_COMPRESSION));
  countBytes(state);
}
BENCHMARK(BM_CompressNivo)->Apply(sizes);

void BM_CompressZlib(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  for (auto _ : state) {
    // compressBound is zlib's worst-case size, so compress2 always has room. length goes in as the
    // capacity and comes back as the compressed size.
    std::vector<unsigned char> out(compressBound(in.size()));
    uLongf length = out.size();
    compress2(out.data(), &length, bytes(in), in.size(), Z_DEFAULT_COMPRESSION);
    out.resize(length);
    benchmark::DoNotOptimize(out);
  }
  countBytes(state);
}
BENCHMARK(BM_CompressZlib)->Apply(sizes);

void BM_UncompressNivo(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  // The input is compressed once, before the loop, so only decompression is timed.
  const std::vector<unsigned char> packed =
      CompressUtils::compress(bytes(in), static_cast<int>(in.size()), Z_DEFAULT_COMPRESSION);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        CompressUtils::uncompress(packed.data(), static_cast<int>(packed.size())));
  countBytes(state);
}
BENCHMARK(BM_UncompressNivo)->Apply(sizes);

void BM_UncompressZlib(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  std::vector<unsigned char> packed(compressBound(in.size()));
  uLongf packedLength = packed.size();
  compress2(packed.data(), &packedLength, bytes(in), in.size(), Z_DEFAULT_COMPRESSION);
  for (auto _ : state) {
    // zlib's uncompress needs the output room up front, which is sized here to the known original
    // length. The library call gets only the packed bytes.
    std::vector<unsigned char> out(in.size());
    uLongf length = out.size();
    uncompress(out.data(), &length, packed.data(), packedLength);
    benchmark::DoNotOptimize(out);
  }
  countBytes(state);
}
BENCHMARK(BM_UncompressZlib)->Apply(sizes);

void BM_Sha1Nivo(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  // The copy into a Buffer is made once, outside the timed loop.
  const Buffer input(in.begin(), in.end());
  Buffer digest;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CryptographicHash::SHA1(input, digest));
    // The digest buffer is reused on every pass. Passing its data keeps the writes into it from
    // being dropped.
    benchmark::DoNotOptimize(digest.data());
  }
  countBytes(state);
}
BENCHMARK(BM_Sha1Nivo)->Apply(sizes);

void BM_Md5Nivo(benchmark::State& state) {
  const std::string& in = sample(state.range(0));
  const Buffer input(in.begin(), in.end());
  Buffer digest;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CryptographicHash::MD5(input, digest));
    benchmark::DoNotOptimize(digest.data());
  }
  countBytes(state);
}
BENCHMARK(BM_Md5Nivo)->Apply(sizes);

// OpenSSL's one-shot digest with the algorithm fetched once, outside the loop.
void digestOpenssl(benchmark::State& state, const char* algorithm) {
  const std::string& in = sample(state.range(0));
  // A null library context means OpenSSL's default one. The fetched object is freed after the loop
  // with EVP_MD_free.
  EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    // Because length is an output, it is set by each call.
    benchmark::DoNotOptimize(EVP_Digest(in.data(), in.size(), digest, &length, md, nullptr));
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(md);
  countBytes(state);
}

// The name is an OpenSSL algorithm name, passed to EVP_MD_fetch.
void BM_Sha1Openssl(benchmark::State& state) { digestOpenssl(state, "SHA1"); }
BENCHMARK(BM_Sha1Openssl)->Apply(sizes);

void BM_Md5Openssl(benchmark::State& state) { digestOpenssl(state, "MD5"); }
BENCHMARK(BM_Md5Openssl)->Apply(sizes);

}  // namespace
