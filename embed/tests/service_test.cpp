/*
 * Checks the single-text call that CannedService inherits from EmbeddingService. That call goes
 * through embed, which records its texts and returns a fixed batch, so both the request and the
 * choice of vector can be observed.
 */
#include <gtest/gtest.h>

#include "vantu/embed/service.hpp"

namespace vantu {
namespace {

// Answers each batch with the prepared vectors, whatever the texts.
class CannedService final : public EmbeddingService {
public:
    explicit CannedService(EmbeddingBatch batch) : batch_(std::move(batch)) {}

    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel) override {
        // Copied, since the span is only borrowed for the call.
        seen.assign(texts.begin(), texts.end());
        return batch_;
    }
    std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string>, EmbeddingModel) override {
        return batch_;
    }
    std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string>, EmbeddingModel) override {
        return batch_;
    }
    ModelConfig model_config(EmbeddingModel model) const override { return {model, std::nullopt}; }
    bool supports_model(EmbeddingModel) const override { return true; }
    std::string_view name() const override { return "canned"; }

    std::vector<std::string> seen;

private:
    EmbeddingBatch batch_;
};

TEST(EmbeddingService, EmbedOneAsksForOneTextAndTakesTheLastVector) {
    // Two vectors answer one text, so first and last can be told apart: the result must be 2.0.
    CannedService two({{1.0f}, {2.0f}});
    auto v = two.embed_one("text", EmbeddingModel::BgeSmallEnV15);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, EmbeddingVector{2.0f});
    EXPECT_EQ(two.seen, std::vector<std::string>{"text"});

    // An empty batch has no last vector and must come back as an Internal error.
    CannedService none({});
    auto empty = none.embed_one("text", EmbeddingModel::BgeSmallEnV15);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().is<EmbedError::Internal>());
    EXPECT_EQ(empty.error().to_string(), "internal error: no embedding generated");
}

}  // namespace
}  // namespace vantu
