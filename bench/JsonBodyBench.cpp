// The costliest request body to parse: a list of empty objects, two bytes of text each and a
// hundred-odd bytes in memory. Its time per parse and the memory its parsed form holds, for
// the largest body the routes take and for a mebibyte.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>

#include <cstddef>
#include <string>

#include "api/JsonAnswer.h"

namespace {

std::string smallObjects(std::size_t bytes) {
    std::string body = "[";
    while (body.size() + 4 <= bytes)
        body += body.size() == 1 ? "{}" : ",{}";
    body.append(bytes - 1 - body.size(), ' ');
    return body + "]";
}

void BM_ParseSmallObjects(benchmark::State& state) {
    httplib::Request request;
    request.body = smallObjects(static_cast<std::size_t>(state.range(0)));
    double heldBytes = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        nlohmann::json parsed = vt::parseBody(request);
        heldBytes = double(mallinfo2().uordblks - before);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["held MB"] = heldBytes / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseSmallObjects)
    ->ArgName("bytes")
    ->Arg(64 * 1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
