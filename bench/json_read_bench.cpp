// Cost of the bounded JSON reader against the JSON library's own parse of the
// same text: a small protocol message, a large one carrying a long request
// text, a structured array of 100000 entries, and the same array refused for
// its size (which the library can only do after building it).

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "vantu/types/json_read.hpp"

namespace {

using nlohmann::json;

std::string entries(std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += R"({"tool":"create","args":{"kind":"concept","name":"n)" + std::to_string(i) + R"(","tags":[1,2]}})";
    }
    return s + "]";
}

std::string message(std::size_t ops_bytes) {
    return json{{"jsonrpc", "2.0"},
                {"id", 7},
                {"method", "tools/call"},
                {"params", {{"name", "request"}, {"arguments", {{"ops", std::string(ops_bytes, 'x')}}}}}}
        .dump();
}

const std::string& input(std::int64_t which) {
    static const std::string texts[] = {message(100), message(6 << 20), entries(100'000)};
    return texts[which];
}

void BM_BoundedRead(benchmark::State& state) {
    const auto& text = input(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(vantu::read_json(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BoundedRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_LibraryParse(benchmark::State& state) {
    const auto& text = input(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LibraryParse)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A batch over its limit: refused with its true count, nothing built.
void BM_BoundedRefusal(benchmark::State& state) {
    const auto& text = input(2);
    for (auto _ : state) benchmark::DoNotOptimize(vantu::read_json(text, {.max_elements = 100}));
}
BENCHMARK(BM_BoundedRefusal)->Unit(benchmark::kMillisecond);

// The same refusal when the size is checked on the built value.
void BM_LibraryRefusal(benchmark::State& state) {
    const auto& text = input(2);
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(text).size() > 100);
}
BENCHMARK(BM_LibraryRefusal)->Unit(benchmark::kMillisecond);

}  // namespace
