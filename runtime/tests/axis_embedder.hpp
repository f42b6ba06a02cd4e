// A deterministic embedding service for tests: a text embeds as the unit
// vector along the axis of its first byte.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fake_service_base.hpp"
#include "vantu/runtime/embedder_registry.hpp"

namespace vantu::testing {

inline constexpr EmbeddingModel kAxisModel = EmbeddingModel::BgeSmallEnV15;

// A unit vector along one axis of the model's dimension.
inline std::vector<float> axis(std::size_t i) {
    std::vector<float> v(model_dimensions(kAxisModel), 0.0f);
    v[i % v.size()] = 1.0f;
    return v;
}

// Embeds a text as the axis of its first byte.
class AxisService final : public FakeServiceBase {
public:
    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel) override {
        EmbeddingBatch out;
        for (const auto& t : texts) out.push_back(axis(t.empty() ? 0 : static_cast<unsigned char>(t[0])));
        return out;
    }
    std::string_view name() const override { return "axis"; }
};

class AxisProvider final : public EmbedderProvider {
public:
    std::string name() const override { return std::string(model_name(kAxisModel)); }
    std::uint32_t dimensions() const override { return model_dimensions(kAxisModel); }
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() override {
        return std::make_shared<AxisService>();
    }
};

}  // namespace vantu::testing
