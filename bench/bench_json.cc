// Encoding speed of the JSON writer on a session-list event, the largest record the server sends often.
#include <benchmark/benchmark.h>

#include "base/json.h"

namespace {

void BM_EncodeSessionList(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    emberline::base::JsonWriter w;
    w.BeginArray();
    for (int i = 0; i < 50; ++i) {
      w.BeginObject();
      w.Key("key");
      w.String("claude:2fa0bb8c-7e77-4e7e-baba-587befe6f06e");
      w.Key("title");
      w.String("Refactor the <parser> & its \"tests\"");
      w.Key("contextTokens");
      w.Int(123456 + i);
      w.Key("recache");
      w.Double(1.2345678 * i);
      w.Key("startedAt");
      w.String("2026-12-16T10:00:00.123456789+01:00");
      w.EndObject();
    }
    w.EndArray();
    bytes += w.str().size();
    benchmark::DoNotOptimize(w.Take());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSessionList);

}  // namespace

BENCHMARK_MAIN();
