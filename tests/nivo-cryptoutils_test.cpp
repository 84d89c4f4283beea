/*
 * Tests the nivo crypto utilities: CRC-16 against catalogued values and a bitwise reference, hex
 * conversion in both directions against strtol, Base64 against published vectors and odd input,
 * compression with a four-byte length prefix, and MD5 and SHA-1 digests against published suites.
 * The CompressUtils fixture installs a RecordingWritter as the library's log writer in SetUp and
 * detaches it in TearDown; each captured line is parsed so a failure can be checked to emit
 * exactly one warning from the expected function, and a success none. Under AddressSanitizer,
 * allocations of a gigabyte or more are made fatal in this binary.
 */
#include "nivo-cryptoutils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane-log.h"

namespace nivo = veltrano::nivo;

#if defined(__SANITIZE_ADDRESS__)
// Makes any allocation of a gigabyte or more fatal in this binary, so that a
// size taken on trust from compressed data shows up as a failure.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }
#endif

namespace {

using Bytes = std::vector<unsigned char>;

// Copies each char as an unsigned byte, so bytes above 0x7F keep their values.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string hexOf(const Bytes& bytes) {
  return nivo::HexUtils::bytesToHex(bytes.data(), bytes.size());
}

// Text-like bytes that deflate well, but not trivially.
Bytes compressibleBytes(std::size_t n) {
  // A fixed seed gives the same bytes on every run; the words differ in length and recur at
  // random, so deflate finds matches without one long repeated run.
  std::mt19937 rng(7);
  static const char kWords[][8] = {"alpha ", "beta ", "gamma ", "delta\n", "eps, "};
  Bytes out;
  while (out.size() < n) {
    const char* word = kWords[rng() % 5];
    // The inner loop can stop in the middle of a word, so the output holds exactly n bytes.
    for (const char* p = word; *p != '\0' && out.size() < n; ++p) out.push_back(*p);
  }
  return out;
}

Bytes randomBytes(std::size_t n) {
  std::mt19937 rng(11);
  Bytes out(n);
  // Each byte is the low 8 bits of one generator output, from a fixed seed.
  for (unsigned char& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// CrcUtils

namespace {

// CRC-16/X-25 one bit at a time, as an independent reference.
std::uint16_t bitwiseX25(const std::string& data) {
  // Starts from all ones, shifts right once per bit and XORs in the polynomial constant when the
  // bit shifted out was 1.
  unsigned crc = 0xFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  // The complement is cut to 16 bits: for empty data, ~0xFFFF has low half 0x0000, matching the
  // empty-string case.
  return static_cast<std::uint16_t>(~crc);
}

std::uint16_t crcOf(const std::string& data) {
  return nivo::CrcUtils::checksum(data.data(), static_cast<unsigned int>(data.size()));
}

}  // namespace

TEST(CrcUtils, KnownCheckValues) {
  const struct {
    std::string data;
    std::uint16_t crc;
  } cases[] = {
      {"123456789", 0x906E},  // the catalogued check value of CRC-16/X-25
      {"abc", 0x9E25},       {std::string(1, '\0'), 0xF078}, {"\xFF", 0xFF00}, {"", 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hexOf(bytesOf(c.data)));
    EXPECT_EQ(crcOf(c.data), c.crc);
  }
  // A null pointer with length 0 gives the same result as an empty string.
  EXPECT_EQ(nivo::CrcUtils::checksum(nullptr, 0), 0x0000);
}

TEST(CrcUtils, MatchesBitwiseReference) {
  // Every single byte value is checked first, then a long random buffer with and without trailing
  // zero bytes, to show that zeros also change the result.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    EXPECT_EQ(crcOf(one), bitwiseX25(one));
  }
  const Bytes random = randomBytes(4099);
  const std::string data(random.begin(), random.end());
  EXPECT_EQ(crcOf(data), bitwiseX25(data));
  EXPECT_EQ(crcOf(data + std::string(3, '\0')), bitwiseX25(data + std::string(3, '\0')));
}

// ---------------------------------------------------------------------------
// HexUtils

TEST(HexUtils, BytesToHexWritesTwoLowerCaseDigitsPerByte) {
  // Each byte becomes two lower-case digits with a leading zero, so 0x0F gives "0f".
  const unsigned char bytes[] = {0x00, 0x0F, 0xAB};
  EXPECT_EQ(nivo::HexUtils::bytesToHex(bytes, 3), "000fab");
  EXPECT_EQ(nivo::HexUtils::bytesToHex(nullptr, 0), "");
}

TEST(HexUtils, EveryByteValueRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  const std::string hex = hexOf(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  // Encoding all 256 values and decoding the 512 digits must give the same bytes back.
  EXPECT_EQ(nivo::HexUtils::hexToBytes(hex), all);
}

TEST(HexUtils, HexToBytesReadsEachSliceLikeStrtol) {
  // Each two-character slice is read the way strtol reads it in base 16 and then cut to a byte:
  // white space and a sign are accepted, reading stops at the first non-digit, and an odd-length
  // text ends with a one-character slice. Examples: "-f" gives -15, which is 0xF1; "abc" splits
  // into "ab" and "c"; "0xff" splits into "0x", read as 0, and "ff".
  const struct {
    std::string text;
    Bytes bytes;
  } cases[] = {
      {"", {}},
      {"1f", {0x1F}},
      {"1F", {0x1F}},
      {"00", {0x00}},
      {"1g", {0x01}},
      {"g1", {0x00}},
      {"zz", {0x00}},
      {"--", {0x00}},
      {"0x", {0x00}},
      {"0X", {0x00}},
      {" 7", {0x07}},
      {"+f", {0x0F}},
      {"-1", {0xFF}},
      {"-f", {0xF1}},
      {"f", {0x0F}},
      {"abc", {0xAB, 0x0C}},
      {"0xff", {0x00, 0xFF}},
      {"ABCDEF", {0xAB, 0xCD, 0xEF}},
      {"abcdef", {0xAB, 0xCD, 0xEF}},
      {std::string("\0f", 2), {0x00}},
      {"\xA0"
       "1",
       {0x00}},  // no byte from 0x80 up is white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(nivo::HexUtils::hexToBytes(c.text), c.bytes);
  }
}

TEST(HexUtils, HexToBytesAgreesWithStrtolOnEverySlice) {
  // Every pair of byte values as one text, followed by every lone character
  // as the last slice of a text of odd length.
  std::string pairs;
  Bytes expected;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // The terminating NUL keeps strtol inside the slice; when a is 0 the slice reads as empty
      // and gives 0.
      const char slice[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
      pairs.append(slice, 2);
      expected.push_back(static_cast<unsigned char>(std::strtol(slice, nullptr, 16)));
    }
  }
  EXPECT_EQ(nivo::HexUtils::hexToBytes(pairs), expected);

  for (int a = 0; a < 256; ++a) {
    const char slice[2] = {static_cast<char>(a), '\0'};
    // The "00" in front makes the lone character the last slice of a three-character text.
    const Bytes bytes = nivo::HexUtils::hexToBytes("00" + std::string(slice, 1));
    SCOPED_TRACE(a);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(bytes[1], static_cast<unsigned char>(std::strtol(slice, nullptr, 16)));
  }
}

// ---------------------------------------------------------------------------
// Base64

namespace {

// The exact message every rejected Base64 text must carry.
const char kIllegalText[] = "This contains characters not legal in a base64 encoded string.";

}  // namespace

TEST(Base64, Rfc4648Section10Vectors) {
  const struct {
    std::string bytes, text;
  } vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.bytes);
    EXPECT_EQ(nivo::Base64::encode(v.bytes), v.text);
    EXPECT_EQ(nivo::Base64::decode(v.text), v.bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // '+' and '/' are the two symbols past the letters and digits, so bytes FB FF give "+/8=".
  EXPECT_EQ(nivo::Base64::encode(std::string("\xFB\xFF", 2)), "+/8=");
  for (std::size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string text = nivo::Base64::encode(all.substr(0, n));
    // Output always has padding up to a multiple of four: n = 4 gives (4 + 2) / 3 * 4 = 8
    // characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(nivo::Base64::decode(text), all.substr(0, n));
  }
}

TEST(Base64, DecodeSkipsWhiteSpaceAndPadsWhereverTheyStand) {
  const struct {
    std::string text, bytes;
  } cases[] = {
      {"Zm9v\nYmFy\n", "foobar"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {" Z m\t9v\vYm\fFy\r", "foobar"},
      {"QQ", "A"},
      {"QQ==", "A"},
      {"QR==", "A"},  // the leftover bits are dropped, whatever their value
      {"Q", ""},
      {"Q===", ""},
      {"== \n\t=", ""},
      {"Zm=9v", "foo"},
      {"QQ==QQ==", "\x41\x04\x10"},  // the second group continues the bit stream
      {"Zm9vYmFy====Zm9v", "foobarfoo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nivo::Base64::decode(c.text), c.bytes);
  }
}

TEST(Base64, DecodeRejectsCharactersOutsideAlphabet) {
  // Any other byte, including NUL, bytes from 0x80 up, the URL-safe '-' and '_', and the
  // punctuation next to the alphabet's ranges, must throw std::invalid_argument.
  const std::string texts[] = {
      "Zm9v-",    "Zm9v_",    "Zm.9v",        std::string("Zm\0v", 4),
      "Zm9v\x80", "\xFF",     "Zm9v\xC3\xA9", "\xA0Zm9v",
      "\x85",     "Zm9v\x1F", "Zm9v:",        "Zm9v@",
      "Zm9v[",    "Zm9v`",    "Zm9v{",        "Zm9v*",
      "Zm9v,",    "Zm9v.",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(hexOf(bytesOf(text)));
    try {
      nivo::Base64::decode(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), kIllegalText);
    }
  }
}

// ---------------------------------------------------------------------------
// CompressUtils

namespace {

class RecordingWritter : public nivo::ILogWritter {
 public:
  // Keeps every line the library writes, in order, for the fixture to inspect.
  void write(const char* text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// The parts of a log line that tests look at.
struct LogRecord {
  std::string severity, function, message;
};

// Splits "date time SEVER [tid] [function@line] message\n".
LogRecord parseLine(const std::string& line) {
  std::istringstream fields(line);
  std::string date, time, severity;
  fields >> date >> time >> severity;
  // Locates the "] [" between the thread id and the function; if that is missing, the later finds
  // also give npos and the line falls back to "?" fields.
  const std::size_t open = line.find("] [");
  const std::size_t at = line.find('@', open);
  const std::size_t close = line.find("] ", at);
  if (close == std::string::npos || line.back() != '\n') return {"?", "?", line};
  // The message starts after "] " and its length size - close - 3 leaves out the final newline.
  return {severity, line.substr(open + 3, at - open - 3),
          line.substr(close + 2, line.size() - close - 3)};
}

Bytes withPrefix(Bytes compressed, std::uint32_t prefix) {
  // Overwrites the length prefix with prefix, most significant byte first; compressed must hold at
  // least four bytes, and the caller's copy is left unchanged because it is taken by value.
  compressed[0] = static_cast<unsigned char>(prefix >> 24);
  compressed[1] = static_cast<unsigned char>(prefix >> 16);
  compressed[2] = static_cast<unsigned char>(prefix >> 8);
  compressed[3] = static_cast<unsigned char>(prefix);
  return compressed;
}

}  // namespace

class CompressUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    // Verbose severity lets every record through, so expectNoRecord also catches unexpected
    // messages; TearDown detaches writter_ before the fixture that owns it is destroyed.
    nivo::setLogWritter(&writter_);
    nivo::setLogSeverity(plog::verbose);
  }
  void TearDown() override { nivo::setLogWritter(nullptr); }

  static Bytes compress(const Bytes& in, int level = -1) {
    // Level -1 is zlib's default; the length is cast to the int the library takes.
    return nivo::CompressUtils::compress(in.data(), static_cast<int>(in.size()), level);
  }
  static Bytes uncompress(const Bytes& in) {
    return nivo::CompressUtils::uncompress(in.data(), static_cast<int>(in.size()));
  }

  // Checks that exactly one record was emitted, a warning from function, and
  // forgets it.
  void expectOneWarning(const std::string& function, const std::string& message) {
    ASSERT_EQ(writter_.lines.size(), 1u);
    const LogRecord record = parseLine(writter_.lines[0]);
    EXPECT_EQ(record.severity, "WARN");
    EXPECT_EQ(record.function, "veltrano::nivo::CompressUtils::" + function);
    EXPECT_EQ(record.message, message);
    writter_.lines.clear();
  }
  void expectNoRecord() { EXPECT_EQ(writter_.lines, std::vector<std::string>{}); }

  RecordingWritter writter_;
};

TEST_F(CompressUtils, EmptyInputIsFourZeroBytes) {
  // Empty input compresses to a zero length prefix with no stream after it, and those four zero
  // bytes uncompress to nothing, without a warning.
  const Bytes empty(4, 0);
  const std::uint8_t byte = 'x';
  EXPECT_EQ(nivo::CompressUtils::compress(nullptr, 0, -1), empty);
  EXPECT_EQ(nivo::CompressUtils::compress(&byte, 0, 9), empty);
  EXPECT_EQ(uncompress(empty), Bytes{});
  expectNoRecord();
}

TEST_F(CompressUtils, RoundTripsAtEveryLevel) {
  const Bytes inputs[] = {
      {'x'},
      bytesOf("hello, hello, hello"),
      compressibleBytes(300),
      compressibleBytes(100000),
      randomBytes(70000),
      Bytes(65536, 0),
  };
  // Every level from -1 to 9, including random bytes that do not shrink, must give a prefix equal
  // to the input size, most significant byte first, and a lossless round trip.
  for (int level = -1; level <= 9; ++level) {
    for (const Bytes& input : inputs) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(input.size()) +
                   " bytes");
      const Bytes compressed = compress(input, level);
      ASSERT_GT(compressed.size(), 4u);
      const std::uint32_t n = static_cast<std::uint32_t>(input.size());
      EXPECT_EQ(Bytes(compressed.begin(), compressed.begin() + 4),
                (Bytes{static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                       static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}));
      EXPECT_EQ(uncompress(compressed), input);
    }
  }
  expectNoRecord();
}

TEST_F(CompressUtils, PrefixIsTheLengthMostSignificantByteFirst) {
  const Bytes compressed = compress(compressibleBytes(300));
  // 300 bytes is 0x12C, hence "0000012c".
  EXPECT_EQ(hexOf(Bytes(compressed.begin(), compressed.begin() + 4)), "0000012c");
  // The rest is a plain zlib stream: deflate with a 32K window, then Adler-32.
  EXPECT_EQ(compressed[4], 0x78);
}

TEST_F(CompressUtils, LevelsOutOfRangeMeanTheDefault) {
  const Bytes input = compressibleBytes(20000);
  const Bytes byDefault = compress(input, -1);
  // Level 1 gives different bytes, so a match with the default below shows the level was replaced,
  // not ignored throughout.
  EXPECT_NE(compress(input, 1), byDefault);  // the level does reach zlib
  for (int level : {-2, 10, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(compress(input, level), byDefault);
  }
}

TEST_F(CompressUtils, CompressRefusesNullDataAndNegativeLength) {
  // Null data with a positive length warns; the negative lengths below return empty without any
  // record.
  EXPECT_EQ(nivo::CompressUtils::compress(nullptr, 5, -1), Bytes{});
  expectOneWarning("compress", "qCompress: Data is null");

  const std::uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(nivo::CompressUtils::compress(data, -1, -1), Bytes{});
  EXPECT_EQ(nivo::CompressUtils::compress(data, INT_MIN, -1), Bytes{});
  expectNoRecord();
}

TEST_F(CompressUtils, UncompressRefusesNullDataAndShortInput) {
  const std::uint8_t bytes[4] = {0, 0, 0, 1};
  const struct {
    // Null data gives "Data is null" whatever the length; otherwise fewer than four bytes, or four
    // bytes whose prefix is not zero, give "corrupted 1", here a length of 1 with no stream behind
    // it.
    const std::uint8_t* data;
    int length;
    const char* message;
  } cases[] = {
      {nullptr, 0, "qUncompress: Data is null"},
      {nullptr, 4, "qUncompress: Data is null"},
      {nullptr, 100, "qUncompress: Data is null"},
      {nullptr, -1, "qUncompress: Data is null"},
      {bytes, -1, "qUncompress: Input data is corrupted 1"},
      {bytes, INT_MIN, "qUncompress: Input data is corrupted 1"},
      {bytes, 0, "qUncompress: Input data is corrupted 1"},
      {bytes, 3, "qUncompress: Input data is corrupted 1"},  // three zero bytes
      {bytes, 4, "qUncompress: Input data is corrupted 1"},  // not all zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.data == nullptr ? " bytes at null" : " bytes"));
    EXPECT_EQ(nivo::CompressUtils::uncompress(c.data, c.length), Bytes{});
    expectOneWarning("uncompress", c.message);
  }
}

TEST_F(CompressUtils, UncompressRefusesPrefixWithTopBitSet) {
  const Bytes compressed = compress(bytesOf("a valid stream behind an invalid prefix"));
  // A prefix of 0x80000000 or more is refused with "corrupted 2" before the stream is inflated,
  // even though the stream behind it is valid.
  for (std::uint32_t prefix : {0x80000000u, 0x80000027u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(uncompress(withPrefix(compressed, prefix)), Bytes{});
    expectOneWarning("uncompress", "qUncompress: Input data is corrupted 2");
  }
}

TEST_F(CompressUtils, UncompressReportsDamagedStreams) {
  const Bytes input = compressibleBytes(5000);
  const Bytes good = compress(input);
  ASSERT_GT(good.size(), 40u);

  // Damage to the zlib header, the deflate data or the trailing checksum, and every kind of
  // truncation below, all produce the same single Z_DATA_ERROR warning.
  Bytes badHeader = good, badMiddle = good, badChecksum = good;
  badHeader[4] ^= 0x01;
  badMiddle[good.size() / 2] ^= 0x10;
  badChecksum.back() ^= 0x01;
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"damaged header", badHeader},
      {"damaged data", badMiddle},
      {"damaged checksum", badChecksum},
      {"last byte cut", Bytes(good.begin(), good.end() - 1)},
      {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"header only", Bytes(good.begin(), good.begin() + 6)},
      {"no zlib stream", withPrefix(bytesOf("....not a zlib stream at all"), 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uncompress(c.data), Bytes{});
    expectOneWarning("uncompress", "qUncompress: Z_DATA_ERROR: Input data is corrupted");
  }
}

TEST_F(CompressUtils, PrefixIsOnlyASizeHint) {
  // Zeros deflate at close to the format's largest ratio, which tests that
  // the bound on the room never cuts off valid data.
  for (const Bytes& input : {compressibleBytes(1000000), Bytes(1000000, 0)}) {
    const Bytes compressed = compress(input, 9);
    // Prefixes smaller or larger than the true one, 0 included, must still return the whole input.
    for (std::uint32_t prefix : {0u, 1u, 999999u, 1000001u, 2000000u}) {
      SCOPED_TRACE(std::to_string(compressed.size()) + " bytes, prefix " + std::to_string(prefix));
      EXPECT_EQ(uncompress(withPrefix(compressed, prefix)), input);
    }
  }
  expectNoRecord();
}

TEST_F(CompressUtils, HugePrefixOnTinyStreamAllocatesNoMoreThanTheStreamCanHold) {
  // Under AddressSanitizer this binary refuses allocations of 1 GiB and more,
  // so a room taken from the prefix alone would fail here.
  const Bytes input = bytesOf("hello");
  // 0x7FFFFFFF is the largest prefix without the top bit, so it passes the check tested above and
  // reaches the size handling.
  const Bytes hostile = withPrefix(compress(input), 0x7FFFFFFF);
  EXPECT_EQ(uncompress(hostile), input);
  expectNoRecord();
}

TEST_F(CompressUtils, IgnoresBytesAfterTheStream) {
  const Bytes input = compressibleBytes(1000);
  Bytes compressed = compress(input);
  // Bytes after the end of the zlib stream are ignored without a warning.
  compressed.insert(compressed.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
  EXPECT_EQ(uncompress(compressed), input);
  expectNoRecord();
}

// ---------------------------------------------------------------------------
// CryptographicHash
//
// The failure paths (an OpenSSL step returning 0, output left unchanged) have
// no way to be provoked from here: the low-level digest calls do not fail.

TEST(CryptographicHash, Md5MatchesRfc1321TestSuite) {
  const struct {
    std::string message, digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : suite) {
    SCOPED_TRACE(v.message);
    // The output buffer starts empty; MD5 fills it with the 16-byte digest and returns kSuccess.
    nivo::Buffer digest;
    ASSERT_EQ(nivo::CryptographicHash::MD5(bytesOf(v.message), digest),
              nivo::CryptographicHash::kSuccess);
    EXPECT_EQ(hexOf(digest), v.digest);
  }
}

TEST(CryptographicHash, Sha1MatchesFips180Examples) {
  const struct {
    std::string message, digest;
  } examples[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& v : examples) {
    SCOPED_TRACE(v.message.substr(0, 60));
    // The longest example hashes a million bytes; SCOPED_TRACE shows only its first 60 characters.
    nivo::Buffer digest;
    ASSERT_EQ(nivo::CryptographicHash::SHA1(bytesOf(v.message), digest),
              nivo::CryptographicHash::kSuccess);
    EXPECT_EQ(hexOf(digest), v.digest);
  }
}

TEST(CryptographicHash, OutputHoldsExactlyTheDigest) {
  // Whatever the output held before, from 0 to 100 bytes of 0xEE, it ends up holding only the
  // digest; these checks compare the result with 0 directly.
  for (std::size_t before : {0, 1, 16, 20, 100}) {
    SCOPED_TRACE(before);
    nivo::Buffer sha1(before, 0xEE), md5(before, 0xEE);
    ASSERT_EQ(nivo::CryptographicHash::SHA1(bytesOf("abc"), sha1), 0);
    ASSERT_EQ(nivo::CryptographicHash::MD5(bytesOf("abc"), md5), 0);
    EXPECT_EQ(hexOf(sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hexOf(md5), "900150983cd24fb0d6963f7d28e17f72");
  }
}

TEST(CryptographicHash, InputAndOutputMayBeTheSameBuffer) {
  nivo::Buffer buffer = bytesOf("abc");
  // The input is read in full before the digest overwrites the same buffer.
  ASSERT_EQ(nivo::CryptographicHash::SHA1(buffer, buffer), 0);
  EXPECT_EQ(hexOf(buffer), "a9993e364706816aba3e25717850c26c9cd0d89d");

  buffer = bytesOf("message digest");
  ASSERT_EQ(nivo::CryptographicHash::MD5(buffer, buffer), 0);
  EXPECT_EQ(hexOf(buffer), "f96b697d7cb7938d525a2f31aaf161d0");
}
