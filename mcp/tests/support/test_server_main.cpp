// vantu-mcp with the test pack registered beside the built-in packs.
//
// With VANTU_TEST_HASH_EMBEDDER set to a catalogue model name, that model
// embeds without model files: each word of a text is hashed onto one axis of
// a vector of the model's length, and the sum is scaled to unit length. The
// same text always gives the same vector. Other models load as usual.
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_pack.hpp"
#include "vantu/embed/service.hpp"
#include "vantu/mcp/startup.hpp"

namespace {

class WordHashEmbeddingService final : public vantu::EmbeddingService {
public:
    std::expected<vantu::EmbeddingBatch, vantu::EmbedError> embed(std::span<const std::string> texts,
                                                                  vantu::EmbeddingModel model) override {
        if (auto ok = vantu::check_embed_batch(texts); !ok) return std::unexpected(std::move(ok.error()));
        vantu::EmbeddingBatch out;
        out.reserve(texts.size());
        for (const std::string& text : texts) out.push_back(word_hash_vector(text, vantu::model_dimensions(model)));
        return out;
    }
    std::expected<vantu::EmbeddingBatch, vantu::EmbedError> embed_query(std::span<const std::string> texts,
                                                                        vantu::EmbeddingModel model) override {
        return embed(texts, model);
    }
    std::expected<vantu::EmbeddingBatch, vantu::EmbedError> embed_passage(std::span<const std::string> texts,
                                                                          vantu::EmbeddingModel model) override {
        return embed(texts, model);
    }
    vantu::ModelConfig model_config(vantu::EmbeddingModel model) const override { return {model, std::nullopt}; }
    bool supports_model(vantu::EmbeddingModel) const override { return true; }
    std::string_view name() const override { return "word-hash"; }

private:
    static vantu::EmbeddingVector word_hash_vector(const std::string& text, std::uint32_t dims) {
        vantu::EmbeddingVector v(dims, 0.0f);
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
};

class WordHashProvider final : public vantu::EmbedderProvider {
public:
    explicit WordHashProvider(vantu::EmbeddingModel model) : model_(model) {}
    std::string name() const override { return std::string(vantu::model_name(model_)); }
    std::uint32_t dimensions() const override { return vantu::model_dimensions(model_); }
    std::expected<std::shared_ptr<vantu::EmbeddingService>, vantu::RuntimeError> build() override {
        return std::make_shared<WordHashEmbeddingService>();
    }

private:
    vantu::EmbeddingModel model_;
};

}  // namespace

int main(int argc, char** argv) {
    vantu::mcp::testing::register_test_pack();
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* hashed = std::getenv("VANTU_TEST_HASH_EMBEDDER");
    const auto hashed_model = hashed ? vantu::embedding_model_by_name(hashed) : std::nullopt;
    return vantu::mcp::run_main(
        args, STDIN_FILENO, STDOUT_FILENO,
        [hashed_model](vantu::EmbeddingModel model) -> std::shared_ptr<vantu::EmbedderProvider> {
            if (hashed_model && model == *hashed_model) return std::make_shared<WordHashProvider>(model);
            return vantu::native_embedder_provider(model);
        });
}
