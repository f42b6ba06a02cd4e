// Shared set-up of the benchmarks that run a whole runtime on a database file:
// a fresh folder under the temporary folder, the settings every such benchmark
// opens with (namespace "local", the main backend, the allow-all gate), and the
// runtime opened on them, and the verb registry over its packs. A failure to
// open stops the benchmark.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "vantu/gate/gate.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"

namespace bench_support {

// A new, empty folder named `prefix` plus a random number.
inline std::filesystem::path fresh_bench_dir(std::string_view prefix) {
    auto dir = std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline vantu::RuntimeConfig bench_runtime_config(const std::filesystem::path& db) {
    vantu::RuntimeConfig config;
    config.default_namespace = "local";
    config.backend = "main";
    config.gate = std::make_shared<vantu::AllowAllGate>();
    config.db_path = db;
    return config;
}

inline vantu::Runtime open_bench_runtime(const vantu::RuntimeConfig& config) {
    auto rt = vantu::bootstrap_store(config);
    if (!rt) std::abort();
    return std::move(*rt);
}

// The verb registry over `packs` (created over `rt`), set up as the server
// sets it up: the packs' edge rules given to the runtime, their schema applied.
inline vantu::VerbRegistry open_bench_registry(vantu::Runtime& rt, vantu::PackList packs) {
    vantu::DispatchSettings settings = vantu::default_dispatch_settings();
    settings.packs = std::move(packs);
    auto registry = vantu::VerbRegistry::build(std::move(settings));
    if (!registry) std::abort();
    rt.set_edge_rules(registry->collect_edge_rules());
    registry->apply_schema_plans(*rt.storage().pool);
    return std::move(*registry);
}

}  // namespace bench_support
