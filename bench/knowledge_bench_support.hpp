// Shared set-up of the knowledge benchmarks: a database file in a new
// temporary folder, a runtime on it and a verb registry with the kg and
// knowledge packs. The folder goes with the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "runtime_bench_support.hpp"

namespace knowledge_bench {

struct KnowledgeBenchDb {
    // `folder` names the temporary folder; `model`, when given, is the primary
    // embedding model, built by `providers`.
    KnowledgeBenchDb(std::string_view folder, std::string default_namespace,
                     std::optional<vantu::EmbeddingModel> model = std::nullopt,
                     const vantu::EmbedderProviderFactory& providers = vantu::native_embedder_provider) {
        dir = bench_support::fresh_bench_dir(std::string(folder) + "-");
        vantu::RuntimeConfig config = bench_support::bench_runtime_config(dir / "bench.db");
        config.default_namespace = std::move(default_namespace);
        config.embedding_model = model;
        auto rt = vantu::bootstrap_store(config, providers);
        if (!rt) std::abort();
        runtime.emplace(std::move(*rt));
        fresh_registry();
    }
    KnowledgeBenchDb(const KnowledgeBenchDb&) = delete;
    KnowledgeBenchDb& operator=(const KnowledgeBenchDb&) = delete;
    ~KnowledgeBenchDb() {
        registry.reset();
        runtime.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // New packs over the same runtime: nothing of the old ones' state kept.
    void fresh_registry() {
        registry.reset();
        vantu::PackList packs;
        packs.push_back(vantu::kg::kg_pack_factory().create(runtime->clone()));
        packs.push_back(vantu::knowledge::knowledge_pack_factory().create(runtime->clone()));
        registry.emplace(bench_support::open_bench_registry(*runtime, std::move(packs)));
    }

    // One verb in the namespace `ns`; the process stops on a failure.
    nlohmann::json call(std::string_view verb, nlohmann::json params, const std::string& ns) {
        params["namespace"] = ns;
        auto r = registry->dispatch(verb, std::move(params));
        if (!r) {
            fmt::print(stderr, "{}: {}\n", verb, r.error().to_string());
            std::abort();
        }
        return *r;
    }

    std::filesystem::path dir;
    std::optional<vantu::Runtime> runtime;
    std::optional<vantu::VerbRegistry> registry;
};

}  // namespace knowledge_bench
