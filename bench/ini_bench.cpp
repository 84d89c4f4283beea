// Reading an INI file whose one value is n number signs, each written with
// its escaping backslash, beside one whose value is n letters, at two sizes.
// Both grow linearly with n, so their ratio stays the same: the escaped line
// is rebuilt byte by byte, the plain one only searched.
#include "ini.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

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

}  // namespace
