// Shared set-up of the benchmarks that run a whole runtime on a database file:
// a fresh folder under the temporary folder, the settings every such benchmark
// opens with (namespace "local", the main backend, the allow-all gate), and the
// runtime opened on them. A failure to open stops the benchmark.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "vantu/gate/gate.hpp"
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

}  // namespace bench_support
