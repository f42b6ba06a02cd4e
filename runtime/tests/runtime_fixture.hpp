#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../../db/tests/test_support.hpp"  // TempDir
#include "fake_service_base.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::testing {

// Deterministic vectors: {text length, first byte, model number}.
class FakeEmbeddingService final : public FakeServiceBase {
public:
    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel model) override {
        calls.fetch_add(1);
        EmbeddingBatch out;
        for (const std::string& text : texts) {
            if (text == "fail") return std::unexpected(EmbedError(EmbedError::InferenceFailed{"refused"}));
            out.push_back(vector_of(text, model));
        }
        return out;
    }
    std::string_view name() const override { return "fake"; }

    static EmbeddingVector vector_of(const std::string& text, EmbeddingModel model) {
        return {static_cast<float>(text.size()), text.empty() ? 0.0f : static_cast<float>(text[0]),
                static_cast<float>(static_cast<int>(model.value()))};
    }

    std::atomic<int> calls{0};
};

// Builds a fake service; the first `failures` builds fail. `delay` keeps a
// build busy so that concurrent callers overlap with it.
class FakeProvider final : public EmbedderProvider {
public:
    explicit FakeProvider(EmbeddingModel model, int failures = 0) : model_(model), failures_(failures) {}

    std::string name() const override { return std::string(model_name(model_)); }
    std::uint32_t dimensions() const override { return model_dimensions(model_); }
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() override {
        const int n = builds.fetch_add(1);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (n < failures_) return std::unexpected(RuntimeError::internal("weights missing"));
        return std::make_shared<FakeEmbeddingService>();
    }

    std::atomic<int> builds{0};
    std::chrono::milliseconds delay{0};

private:
    EmbeddingModel model_;
    int failures_;
};

// A configuration with no database path, no models and the default gate.
inline RuntimeConfig bare_config() {
    RuntimeConfig config;
    config.default_namespace = "local";
    config.backend = "main";
    config.gate = std::make_shared<AllowAllGate>();
    return config;
}

}  // namespace vantu::testing
