/*
 * Keeps one constant table of embedding models and answers each query about a model from it. The
 * accessors go through a single lookup that uses the enumerator's value as the row index, so
 * enumerator order and row order must agree. Text becomes a model in two ways: a tolerant parser
 * that normalises what the user typed before comparing, and an exact lookup for stored keys. The
 * tables are constants and nothing here changes shared state, so calls may come in any order.
 */
#include "vantu/models/embedding_model.hpp"

#include <array>
#include <string>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace vantu {
namespace {

// Shared by both Qwen3 rows, so an edit changes the query text of both. The line break and the
// trailing space are part of the prefix.
constexpr std::string_view kQwenQueryPrefix =
    "Instruct: Given a web search query, retrieve relevant passages that answer the query\nQuery: ";

// Names and aliases must be stored in lower case, with "-" and without "baai/", because from_str
// compares them with a key already brought to that form; an alias written otherwise could not
// match.
struct ModelInfo {
    std::string_view name;
    std::string_view debug_name;
    std::uint32_t dimensions;
    ModelFamily family;
    Pooling pooling;
    std::string_view key_version;
    std::string_view model_id;
    std::string_view query_prefix;            // empty: none
    std::string_view passage_prefix;          // empty: none
    std::array<std::string_view, 4> aliases;  // beyond the canonical name; empty slots unused
};

// Rows stand in enumerator order because info() indexes by value. A missing row would still
// compile and leave a blank entry at the end, so a new model needs its enumerator, the count, a
// row here and an entry in kAll.
constexpr std::array<ModelInfo, kEmbeddingModelCount> kModels{{
    {"bge-small-en-v1.5",
     "BgeSmallEnV15",
     384,
     ModelFamily::Bert,
     Pooling::Cls,
     "v1.5",
     "BAAI/bge-small-en-v1.5",
     "",
     "",
     {"bge-small-en", "bge-small", "small", ""}},
    {"bge-base-en-v1.5",
     "BgeBaseEnV15",
     768,
     ModelFamily::Bert,
     Pooling::Cls,
     "v1.5",
     "BAAI/bge-base-en-v1.5",
     "",
     "",
     {"bge-base-en", "bge-base", "base", ""}},
    {"bge-large-en-v1.5",
     "BgeLargeEnV15",
     1024,
     ModelFamily::Bert,
     Pooling::Cls,
     "v1.5",
     "BAAI/bge-large-en-v1.5",
     "",
     "",
     {"bge-large-en", "bge-large", "large", ""}},
    {"multilingual-e5-small",
     "MultilingualE5Small",
     384,
     ModelFamily::Bert,
     Pooling::Mean,
     "v1.5",
     "intfloat/multilingual-e5-small",
     "query: ",
     "passage: ",
     {"intfloat/multilingual-e5-small", "e5-small", "", ""}},
    {"multilingual-e5-base",
     "MultilingualE5Base",
     768,
     ModelFamily::Bert,
     Pooling::Mean,
     "v1.5",
     "intfloat/multilingual-e5-base",
     "query: ",
     "passage: ",
     {"intfloat/multilingual-e5-base", "e5-base", "", ""}},
    {"qwen3-embedding-0.6b",
     "Qwen3Embedding0_6B",
     1024,
     ModelFamily::Qwen3,
     Pooling::LastToken,
     "v3",
     "Qwen/Qwen3-Embedding-0.6B",
     kQwenQueryPrefix,
     "",
     {"qwen/qwen3-embedding-0.6b", "qwen3-embedding", "qwen3", ""}},
    {"qwen3-embedding-4b",
     "Qwen3Embedding4B",
     2560,
     ModelFamily::Qwen3,
     Pooling::LastToken,
     "v3",
     "Qwen/Qwen3-Embedding-4B",
     kQwenQueryPrefix,
     "",
     {"qwen/qwen3-embedding-4b", "qwen3-4b", "", ""}},
    {"all-minilm-l6-v2",
     "AllMiniLmL6V2",
     384,
     ModelFamily::Bert,
     Pooling::Mean,
     "v2",
     "sentence-transformers/all-MiniLM-L6-v2",
     "",
     "",
     {"sentence-transformers/all-minilm-l6-v2", "all-minilm", "minilm", ""}},
    {"paraphrase-multilingual-minilm-l12-v2",
     "ParaphraseMultilingualMiniLmL12V2",
     384,
     ModelFamily::Bert,
     Pooling::Mean,
     "v2",
     "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",
     "",
     "",
     {"sentence-transformers/paraphrase-multilingual-minilm-l12-v2", "paraphrase-multilingual", "multilingual-minilm",
      ""}},
    {"text-embedding-3-small",
     "TextEmbedding3Small",
     1536,
     ModelFamily::None,
     Pooling::None,
     "v3",
     "text-embedding-3-small",
     "",
     "",
     {"openai-small", "openai", "", ""}},
}};

// EmbeddingModel has no default constructor, so fewer entries than kEmbeddingModelCount do not
// compile.
constexpr std::array<EmbeddingModel, kEmbeddingModelCount> kAll{
    EmbeddingModel::BgeSmallEnV15,
    EmbeddingModel::BgeBaseEnV15,
    EmbeddingModel::BgeLargeEnV15,
    EmbeddingModel::MultilingualE5Small,
    EmbeddingModel::MultilingualE5Base,
    EmbeddingModel::Qwen3Embedding0_6B,
    EmbeddingModel::Qwen3Embedding4B,
    EmbeddingModel::AllMiniLmL6V2,
    EmbeddingModel::ParaphraseMultilingualMiniLmL12V2,
    EmbeddingModel::TextEmbedding3Small,
};

// The index is not checked; it relies on the model holding a declared enumerator, 0 to 9.
const ModelInfo& info(EmbeddingModel model) noexcept { return kModels[model.value()]; }

// Turns the table's empty-means-none convention into an absent value: the E5 rows yield "query: ",
// the BGE rows yield nothing.
std::optional<std::string_view> optional_text(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    return text;
}

// Full Unicode lower-casing, then trimming of White_Space characters at both ends.
std::string lower_and_trim(std::string_view input) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())));
    // The root locale keeps the result independent of the process's locale; under Turkish rules
    // "I" would become a dotless i and "MINILM" would not match.
    text.toLower(icu::Locale::getRoot());
    std::int32_t begin = 0;
    std::int32_t end = text.length();
    while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
    // `end` is exclusive, so the last character is found by stepping back one whole code point.
    // Stopping at `begin` makes all-blank input come out empty.
    while (end > begin) {
        std::int32_t prev = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(prev))) break;
        end = prev;
    }
    std::string out;
    text.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

// `from` must not be empty, since an empty one matches at every position and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
        text.replace(pos, from.size(), to);
        // Continues after the inserted text, so a replacement is not scanned again.
        pos += to.size();
    }
}

}  // namespace

// Example: " BAAI/BGE_Small " is lowered and trimmed to "baai/bge_small", then becomes
// "baai/bge-small" and "bge-small", an alias of BgeSmallEnV15.
std::expected<EmbeddingModel, std::string> EmbeddingModel::from_str(std::string_view name) {
    std::string key = lower_and_trim(name);
    replace_all(key, "_", "-");
    // Works only after lower-casing, as the pattern is lower case. It also lets full BGE model ids
    // match without aliases of their own.
    replace_all(key, "baai/", "");
    for (EmbeddingModel model : kAll) {
        const ModelInfo& m = info(model);
        if (key == m.name) return model;
        // Unused slots must be skipped: blank input gives an empty key, which would otherwise
        // equal the first model's empty slot.
        for (std::string_view alias : m.aliases)
            if (!alias.empty() && key == alias) return model;
    }
    return std::unexpected("unknown embedding model: '" + std::string(name) +
                           "'. Valid: bge-small-en-v1.5, bge-base-en-v1.5, bge-large-en-v1.5, multilingual-e5-small, "
                           "multilingual-e5-base, text-embedding-3-small");
}

std::span<const EmbeddingModel> all_embedding_models() noexcept { return kAll; }

// The views returned by these accessors point at string literals, so they stay valid for the whole
// run.
std::string_view model_name(EmbeddingModel model) noexcept { return info(model).name; }
std::string_view model_debug_name(EmbeddingModel model) noexcept { return info(model).debug_name; }
std::uint32_t model_dimensions(EmbeddingModel model) noexcept { return info(model).dimensions; }
ModelFamily model_family(EmbeddingModel model) noexcept { return info(model).family; }
Pooling model_pooling(EmbeddingModel model) noexcept { return info(model).pooling; }
std::string_view key_version(EmbeddingModel model) noexcept { return info(model).key_version; }
std::string_view model_id(EmbeddingModel model) noexcept { return info(model).model_id; }

std::optional<std::string_view> query_prefix(EmbeddingModel model) noexcept {
    return optional_text(info(model).query_prefix);
}
std::optional<std::string_view> passage_prefix(EmbeddingModel model) noexcept {
    return optional_text(info(model).passage_prefix);
}

// Compares the text as given with canonical names only: "bge-small" finds nothing here although
// from_str accepts it.
std::optional<EmbeddingModel> embedding_model_by_name(std::string_view name) noexcept {
    for (EmbeddingModel model : kAll)
        if (info(model).name == name) return model;
    return std::nullopt;
}

std::uint32_t effective_dimensions(const ModelConfig& config) noexcept {
    // A requested dimension is returned unchecked: 256 on a model with 1024 gives 256.
    return config.output_dim.value_or(model_dimensions(config.model));
}

}  // namespace vantu
