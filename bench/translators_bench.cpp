// Throughput of each translator on barcode-reader traffic: frames of STX,
// symbology identifier, 40 digits and ETX, fed in 64-byte packages as the
// HID reader delivers them.
#include <benchmark/benchmark.h>

#include <string>

#include "dispatcher/translators/translator.h"

namespace {

std::string reader_traffic(size_t size) {
  std::string s;
  for (int n = 0; s.size() < size; ++n) {
    s += "\x02]E0";
    for (int i = 0; i < 40; ++i) s.push_back(static_cast<char>('0' + (n + i) % 10));
    s += "\x03";
  }
  s.resize(size);
  return s;
}

template <class T>
void BM_Translate(benchmark::State& state) {
  const std::string input = reader_traffic(1 << 20);
  constexpr size_t kPackage = 64;
  T t;
  std::string out;
  out.reserve(input.size() * 2);
  for (auto _ : state) {
    out.clear();
    for (size_t pos = 0; pos < input.size(); pos += kPackage) {
      t.translate(std::string_view(input).substr(pos, kPackage), out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

BENCHMARK_TEMPLATE(BM_Translate, NoneTranslator);
BENCHMARK_TEMPLATE(BM_Translate, SitaCkiTranslator);
BENCHMARK_TEMPLATE(BM_Translate, ArincCkiTranslator);

}  // namespace

BENCHMARK_MAIN();
