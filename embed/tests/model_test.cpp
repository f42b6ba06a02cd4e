/*
 * Pins the embedding model catalogue and the functions that read it: names, ids, dimensions,
 * families, pooling and prefixes. It then checks how free-form names are parsed, which output
 * dimensions are accepted and how prefixes are applied to a batch. Most tests walk a table and
 * name the current row in a trace. The exact strings matter, since error texts are compared word
 * for word.
 */
#include "vantu/embed/model.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vantu {
namespace {

// Starts with the quote that closes the echoed input. It names six of the ten models in the
// catalogue table, so a model missing from this list can still be parsed.
constexpr std::string_view kValidList =
    "'. Valid: bge-small-en-v1.5, bge-base-en-v1.5, bge-large-en-v1.5, multilingual-e5-small, "
    "multilingual-e5-base, text-embedding-3-small";

TEST(EmbeddingModel, CatalogueOrderAndAttributes) {
    struct Row {
        std::string_view name;
        std::uint32_t dims;
        std::string_view version;
        std::string_view id;
    };
    const Row rows[] = {
        {"bge-small-en-v1.5", 384, "v1.5", "BAAI/bge-small-en-v1.5"},
        {"bge-base-en-v1.5", 768, "v1.5", "BAAI/bge-base-en-v1.5"},
        {"bge-large-en-v1.5", 1024, "v1.5", "BAAI/bge-large-en-v1.5"},
        {"multilingual-e5-small", 384, "v1.5", "intfloat/multilingual-e5-small"},
        {"multilingual-e5-base", 768, "v1.5", "intfloat/multilingual-e5-base"},
        {"qwen3-embedding-0.6b", 1024, "v3", "Qwen/Qwen3-Embedding-0.6B"},
        {"qwen3-embedding-4b", 2560, "v3", "Qwen/Qwen3-Embedding-4B"},
        {"all-minilm-l6-v2", 384, "v2", "sentence-transformers/all-MiniLM-L6-v2"},
        {"paraphrase-multilingual-minilm-l12-v2", 384, "v2",
         "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2"},
        {"text-embedding-3-small", 1536, "v3", "text-embedding-3-small"},
    };
    auto all = all_embedding_models();
    // Must stop the test on a mismatch, because the loop runs to all.size() and indexes rows with
    // the same i.
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EmbeddingModel m = all[i];
        // The enum value equals the position in the catalogue, so a new model has to take the same
        // place in both.
        EXPECT_EQ(static_cast<std::size_t>(m.value()), i);
        EXPECT_EQ(model_name(m), rows[i].name);
        EXPECT_EQ(to_string(m), rows[i].name);
        EXPECT_EQ(model_dimensions(m), rows[i].dims);
        EXPECT_EQ(key_version(m), rows[i].version);
        EXPECT_EQ(model_id(m), rows[i].id);
        // Canonical names and model ids read back to the same model.
        EXPECT_EQ(EmbeddingModel::from_str(rows[i].name), m);
        EXPECT_EQ(EmbeddingModel::from_str(rows[i].id), m);
        EXPECT_EQ(embedding_model_by_name(rows[i].name), m);
    }
    EXPECT_EQ(model_debug_name(EmbeddingModel::BgeSmallEnV15), "BgeSmallEnV15");
    EXPECT_EQ(model_debug_name(EmbeddingModel::TextEmbedding3Small), "TextEmbedding3Small");
    // Unlike from_str, this lookup takes neither aliases nor another letter case.
    EXPECT_EQ(embedding_model_by_name("bge-small"), std::nullopt);
    EXPECT_EQ(embedding_model_by_name("BGE-SMALL-EN-V1.5"), std::nullopt);
}

TEST(EmbeddingModel, FamilyPoolingAndPrefixes) {
    EXPECT_EQ(model_family(EmbeddingModel::BgeBaseEnV15), ModelFamily::Bert);
    EXPECT_EQ(model_pooling(EmbeddingModel::BgeBaseEnV15), Pooling::Cls);
    EXPECT_EQ(model_pooling(EmbeddingModel::AllMiniLmL6V2), Pooling::Mean);
    EXPECT_EQ(model_family(EmbeddingModel::Qwen3Embedding4B), ModelFamily::Qwen3);
    EXPECT_EQ(model_pooling(EmbeddingModel::Qwen3Embedding4B), Pooling::LastToken);
    EXPECT_EQ(model_family(EmbeddingModel::TextEmbedding3Small), ModelFamily::None);

    EXPECT_EQ(query_prefix(EmbeddingModel::MultilingualE5Base), "query: ");
    EXPECT_EQ(passage_prefix(EmbeddingModel::MultilingualE5Small), "passage: ");
    auto qwen = query_prefix(EmbeddingModel::Qwen3Embedding0_6B);
    // Ends the test when there is no prefix, since the next lines dereference it.
    ASSERT_TRUE(qwen);
    // The full length and the ending together pin the prefix without repeating it here; its line
    // break is part of the text.
    EXPECT_EQ(qwen->size(), 92u);
    EXPECT_TRUE(qwen->ends_with("the query\nQuery: "));
    // Qwen3 marks only the query side, whereas the E5 models have a prefix for each side.
    EXPECT_EQ(passage_prefix(EmbeddingModel::Qwen3Embedding0_6B), std::nullopt);
    EXPECT_EQ(query_prefix(EmbeddingModel::BgeSmallEnV15), std::nullopt);
    EXPECT_EQ(passage_prefix(EmbeddingModel::AllMiniLmL6V2), std::nullopt);
}

// The table covers short aliases, mixed case, underscores in place of hyphens and surrounding
// white space, including the non-breaking and ideographic spaces. "bge-baai/small" shows that the
// "baai/" part is tolerated even in the middle of a name.
TEST(EmbeddingModel, FromStrAcceptsAliasesAndNormalises) {
    struct Case {
        std::string input;
        EmbeddingModel expected;
    };
    const Case cases[] = {
        {"bge-small-en", EmbeddingModel::BgeSmallEnV15},
        {"bge-small", EmbeddingModel::BgeSmallEnV15},
        {"small", EmbeddingModel::BgeSmallEnV15},
        {"  BAAI/BGE_SMALL_EN_V1.5\t", EmbeddingModel::BgeSmallEnV15},
        {"bge-baai/small", EmbeddingModel::BgeSmallEnV15},
        {"\u00a0bge-small\u3000", EmbeddingModel::BgeSmallEnV15},
        {"bge-base", EmbeddingModel::BgeBaseEnV15},
        {"base", EmbeddingModel::BgeBaseEnV15},
        {"bge-large-en", EmbeddingModel::BgeLargeEnV15},
        {"Large", EmbeddingModel::BgeLargeEnV15},
        {"e5-small", EmbeddingModel::MultilingualE5Small},
        {"e5_base", EmbeddingModel::MultilingualE5Base},
        {"Qwen/Qwen3-Embedding-0.6B", EmbeddingModel::Qwen3Embedding0_6B},
        {"qwen3-embedding", EmbeddingModel::Qwen3Embedding0_6B},
        {"QWEN3", EmbeddingModel::Qwen3Embedding0_6B},
        {"qwen3-4b", EmbeddingModel::Qwen3Embedding4B},
        {"all-minilm", EmbeddingModel::AllMiniLmL6V2},
        {"MiniLM", EmbeddingModel::AllMiniLmL6V2},
        {"paraphrase-multilingual", EmbeddingModel::ParaphraseMultilingualMiniLmL12V2},
        {"multilingual_minilm", EmbeddingModel::ParaphraseMultilingualMiniLmL12V2},
        {"text_embedding_3_small", EmbeddingModel::TextEmbedding3Small},
        {"openai-small", EmbeddingModel::TextEmbedding3Small},
        {"OpenAI", EmbeddingModel::TextEmbedding3Small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = EmbeddingModel::from_str(c.input);
        // The streamed error is evaluated only when the assertion fails, which is needed because
        // error() must not be called on a result that holds a value.
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST(EmbeddingModel, FromStrRejectsWithExactText) {
    // Near misses must fail rather than fall back to a guess: "e5" and "bge" name no size, and
    // "bge-small-en-v1.6" differs from a real name only in its last digit.
    for (std::string input : {"", "e5", "bge", "paraphrase", "multilingual", " nope ", "bge-small-en-v1.6"}) {
        SCOPED_TRACE(input);
        auto got = EmbeddingModel::from_str(input);
        ASSERT_FALSE(got.has_value());
        // The input is echoed untouched, so " nope " keeps its spaces inside the quotes even
        // though parsing ignores them elsewhere.
        EXPECT_EQ(got.error(), "unknown embedding model: '" + input + std::string(kValidList));
    }
}

// The accepted range includes both ends: for the 0.6b model 32 and 1024 pass while 31 and 1025
// fail. A model outside the Qwen3 family is refused as soon as a dimension is set, even its native
// one, such as 384 for bge-small-en-v1.5.
TEST(EmbeddingModel, CheckOutputDimension) {
    using M = EmbeddingModel;
    struct Case {
        ModelConfig config;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{M::Qwen3Embedding0_6B, std::nullopt}, ""},
        {{M::BgeSmallEnV15, std::nullopt}, ""},
        {{M::TextEmbedding3Small, std::nullopt}, ""},
        {{M::Qwen3Embedding0_6B, 32}, ""},
        {{M::Qwen3Embedding0_6B, 1024}, ""},
        {{M::Qwen3Embedding4B, 2560}, ""},
        {{M::Qwen3Embedding0_6B, 31}, "invalid input: embedding output dimension 31 is below minimum 32"},
        {{M::Qwen3Embedding0_6B, 1025},
         "invalid input: embedding output dimension 1025 exceeds native dimension 1024 for qwen3-embedding-0.6b"},
        {{M::Qwen3Embedding4B, 2561},
         "invalid input: embedding output dimension 2561 exceeds native dimension 2560 for qwen3-embedding-4b"},
        {{M::BgeSmallEnV15, 384},
         "invalid input: bge-small-en-v1.5 does not support configurable embedding dimensions"},
        // The family check comes before the range checks.
        {{M::AllMiniLmL6V2, 1}, "invalid input: all-minilm-l6-v2 does not support configurable embedding dimensions"},
    };
    for (const Case& c : cases) {
        // An unset dimension shows as 0 in the trace.
        SCOPED_TRACE(std::string(model_name(c.config.model)) + " " + std::to_string(c.config.output_dim.value_or(0)));
        auto got = check_output_dimension(c.config);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value());
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_TRUE(got.error().is<EmbedError::InvalidInput>());
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
    // Without a setting the native size applies; otherwise the configured one does.
    EXPECT_EQ(effective_dimensions({M::Qwen3Embedding4B, std::nullopt}), 2560u);
    EXPECT_EQ(effective_dimensions({M::Qwen3Embedding4B, 256}), 256u);
}

TEST(EmbeddingModel, ApplyTextPrefix) {
    // An empty batch stays empty even when there is a prefix to add.
    EXPECT_TRUE(apply_text_prefix({}, "query: ").empty());
    const std::vector<std::string> texts{"alpha", ""};
    // An empty text still receives the prefix, so the batch keeps its length and order.
    EXPECT_EQ(apply_text_prefix(texts, query_prefix(EmbeddingModel::MultilingualE5Base)),
              (std::vector<std::string>{"query: alpha", "query: "}));
    // Qwen3 has no passage prefix, so the texts come back unchanged.
    EXPECT_EQ(apply_text_prefix(texts, passage_prefix(EmbeddingModel::Qwen3Embedding4B)), texts);
}

}  // namespace
}  // namespace vantu
