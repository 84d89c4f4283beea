// Reading an INI file whose one value is n number signs, each written with
// its escaping backslash, beside one whose value is n letters, at two sizes.
// Both grow linearly with n, so their ratio stays the same: the escaped line
// is rebuilt byte by byte, the plain one only searched.
//
// The storage's reads and changes of a small file on a disk (/var/tmp) and in
// memory (/dev/shm), by rename and in place: what the file locks of loads and
// of changes in place cost beside the rest of the work.
#include "ini.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "nivo-datastorage.h"

namespace {

using IniFile = ini::IniFileBase<std::less<std::string>>;

// The text the writer makes of the section s holding k = n copies of c.
const std::string& iniText(char c, std::size_t n) {
  static std::map<std::pair<char, std::size_t>, std::string> texts;
  std::string& text = texts[{c, n}];
  if (!text.empty()) return text;
  IniFile file;
  file["s"]["k"] = std::string(n, c);
  std::ostringstream os;
  file.encode(os);
  text = os.str();
  return text;
}

void decodeValueOf(benchmark::State& state, char c) {
  const std::string& text = iniText(c, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::istringstream is(text);
    IniFile file;
    file.decode(is);
    benchmark::DoNotOptimize(file.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_IniDecodeEscaped(benchmark::State& state) { decodeValueOf(state, '#'); }
BENCHMARK(BM_IniDecodeEscaped)->Arg(200000)->Arg(800000);

void BM_IniDecodePlain(benchmark::State& state) { decodeValueOf(state, 'a'); }
BENCHMARK(BM_IniDecodePlain)->Arg(200000)->Arg(800000);

// A storage over a file of 20 fields (about 300 bytes) in a fresh folder
// under /var/tmp (shm 0) or /dev/shm (shm 1), with a second link to the file
// when linked is 1, which keeps every change in place.
void storageOperation(benchmark::State& state, bool change) {
  bench::TempDir dir(state.range(0) == 0 ? "/var/tmp" : "/dev/shm");
  const std::string file = dir.file("store.ini");
  veltrano::nivo::IniFileDataStorage storage(file);
  for (int i = 0; i < 20; ++i) {
    storage.writeValue("S\\F" + std::to_string(i), "value " + std::to_string(i));
  }
  if (state.range(1) != 0 && ::link(file.c_str(), dir.file("link.ini").c_str()) != 0) {
    state.SkipWithError("cannot link the file");
    return;
  }
  std::string value;
  int n = 0;
  for (auto _ : state) {
    // Values of one length, so that every change writes as many bytes.
    const int result = change ? storage.writeValue("S\\F0", std::to_string(n++ % 10))
                              : storage.readValue("S\\F0", value);
    benchmark::DoNotOptimize(result);
  }
}

void BM_IniStorageWrite(benchmark::State& state) { storageOperation(state, true); }
BENCHMARK(BM_IniStorageWrite)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"shm", "linked"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_IniStorageRead(benchmark::State& state) { storageOperation(state, false); }
BENCHMARK(BM_IniStorageRead)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"shm", "linked"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
