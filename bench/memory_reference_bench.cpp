// 100 entities in one call, vantu-mcp against the reference memory server
// (npm @modelcontextprotocol/server-memory), both driven over stdio by the
// official MCP TypeScript client in one run (memory_reference_bench.cjs).
// Counters: "vantu_ms" and "reference_ms" (medians of the rounds) and "ratio"
// (vantu / reference; below 1 is faster). Needs scripts/install-deps.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#ifndef VANTU_MCP_BIN
#define VANTU_MCP_BIN "vantu-mcp"
#endif
#ifndef VANTU_DEPS
#define VANTU_DEPS ".deps"
#endif

namespace {

void BM_HundredEntitiesAgainstReference(benchmark::State& state) {
    const std::string deps = VANTU_DEPS;
    const std::string command = fmt::format(
        "NODE_PATH='{0}/mcp-client/node_modules' node '{1}/memory_reference_bench.cjs' '{2}' "
        "'{0}/memory-server-ref/node_modules/@modelcontextprotocol/server-memory/dist/index.js' {3}",
        deps, VANTU_SOURCE_ROOT "/bench", VANTU_MCP_BIN, state.range(0));
    for (auto _ : state) {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot start node");
            return;
        }
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
        if (pclose(pipe) != 0) {
            state.SkipWithError("the reference run failed (scripts/install-deps installs it)");
            return;
        }
        const auto line = nlohmann::json::parse(output.substr(output.rfind('{')));
        state.counters["vantu_ms"] = line["vantu_ms"].get<double>();
        state.counters["reference_ms"] = line["reference_ms"].get<double>();
        state.counters["ratio"] = line["ratio"].get<double>();
    }
}

BENCHMARK(BM_HundredEntitiesAgainstReference)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
