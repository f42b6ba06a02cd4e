// A deterministic embedding service for tests and benchmarks that needs no
// model files. Each word of a text (a run of ASCII letters and digits or
// bytes above 0x7f, compared without ASCII case) is hashed onto one axis of a
// vector of the model's length with a sign from the hash, and the sum is
// scaled to unit length; a text without words embeds as the first axis.
// Texts entered in the table embed as their table vector instead (scaled to
// unit length), so a test can place a query exactly where it wants.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vantu/embed/service.hpp"
#include "vantu/runtime/embedder_registry.hpp"

namespace vantu::testing {

using HashEmbedderTable = std::map<std::string, std::vector<float>, std::less<>>;

// The unit-length word-hash vector of `text` with `dims` components.
inline EmbeddingVector word_hash_vector(std::string_view text, std::uint32_t dims) {
    EmbeddingVector v(dims, 0.0f);
    std::uint64_t h = 14695981039346656037ull;
    bool in_word = false;
    auto close_word = [&] {
        if (in_word) v[h % dims] += (h >> 63) ? -1.0f : 1.0f;
        h = 14695981039346656037ull;
        in_word = false;
    };
    for (unsigned char c : text) {
        if (std::isalnum(c) || c >= 0x80) {
            h = (h ^ static_cast<std::uint64_t>(std::tolower(c))) * 1099511628211ull;
            in_word = true;
        } else {
            close_word();
        }
    }
    close_word();
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    if (norm == 0) {
        v[0] = 1.0f;
        return v;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

class HashEmbeddingService final : public EmbeddingService {
public:
    explicit HashEmbeddingService(std::shared_ptr<const HashEmbedderTable> table = nullptr)
        : table_(std::move(table)) {}

    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel model) override {
        if (auto ok = check_embed_batch(texts); !ok) return std::unexpected(std::move(ok.error()));
        EmbeddingBatch out;
        out.reserve(texts.size());
        for (const std::string& text : texts) out.push_back(vector_of(text, model_dimensions(model)));
        return out;
    }
    std::expected<EmbeddingBatch, EmbedError> embed_query(std::span<const std::string> texts,
                                                          EmbeddingModel model) override {
        return embed(texts, model);
    }
    std::expected<EmbeddingBatch, EmbedError> embed_passage(std::span<const std::string> texts,
                                                            EmbeddingModel model) override {
        return embed(texts, model);
    }
    ModelConfig model_config(EmbeddingModel model) const override { return {model, std::nullopt}; }
    bool supports_model(EmbeddingModel) const override { return true; }
    std::string_view name() const override { return "word-hash"; }

private:
    EmbeddingVector vector_of(const std::string& text, std::uint32_t dims) const {
        if (table_) {
            if (auto it = table_->find(text); it != table_->end()) {
                EmbeddingVector v = it->second;
                v.resize(dims, 0.0f);
                double norm = 0;
                for (float x : v) norm += double(x) * x;
                if (norm > 0)
                    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
                return v;
            }
        }
        return word_hash_vector(text, dims);
    }

    std::shared_ptr<const HashEmbedderTable> table_;
};

// Registers `model` with the hash service (and the table, when given).
class HashEmbedderProvider final : public EmbedderProvider {
public:
    explicit HashEmbedderProvider(EmbeddingModel model, std::shared_ptr<const HashEmbedderTable> table = nullptr)
        : model_(model), table_(std::move(table)) {}
    std::string name() const override { return std::string(model_name(model_)); }
    std::uint32_t dimensions() const override { return model_dimensions(model_); }
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() override {
        return std::make_shared<HashEmbeddingService>(table_);
    }

private:
    EmbeddingModel model_;
    std::shared_ptr<const HashEmbedderTable> table_;
};

}  // namespace vantu::testing
