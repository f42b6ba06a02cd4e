/*
 * Pins the exact JSON that scores, fusion strategies and embeddings are written as, how a query
 * splits into words, which rerankers take part, and how a stored index snapshot is read back.
 * Output is compared as dumped text, so number formatting and key order are under test;
 * nlohmann::json sorts object keys, which is why the expected objects are alphabetical. The
 * snapshot tests start from one valid document, extend or break it, and match either the parsed
 * struct or the error message.
 */
#include "vantu/pack_memory/recall_output.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantu::memory {
namespace {

using nlohmann::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Calls next_word_token until it yields nothing, with pos carrying the place between calls. The
// result holds views, not copies, so the text behind the query must outlive it.
std::vector<std::string_view> words(std::string_view query) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (auto word = next_word_token(query, pos)) out.push_back(*word);
    return out;
}

TEST(RecallOutput, ScoreBreakdownJson) {
    // JSON has no form for NaN or infinity, so both must come out as null, while the very large
    // but finite 1e300 stays a number.
    const ScoreBreakdown b{kNaN, 1.0, 0.5, 0.1, {0.25, std::numeric_limits<double>::infinity(), 1e300}};
    EXPECT_EQ(serialize_score_breakdown(b).dump(),
              R"({"relevance":null,"relevance_contribution":0.25,"salience_contribution":null,"salience_decayed":0.5,)"
              R"("salience_raw":1.0,"temporal":0.1,"temporal_contribution":1e+300})");
}

TEST(RecallOutput, FusionStrategyJson) {
    using S = FusionStrategy;
    struct Case {
        S strategy;
        const char* json;
    };
    // Strategies without settings are written as a bare string, those with settings as an object
    // with one key. A NaN weight turns into null in place, so the later positions do not shift.
    const Case cases[] = {
        {S::rrf(60), R"({"rrf":{"k":60}})"},
        {S{S::Weighted{{0.7, 0.3, 1.0, kNaN}}}, R"({"weighted":{"weights":[0.7,0.3,1.0,null]}})"},
        {S{S::Union{}}, R"("union")"},
        {S{S::VectorOnly{}}, R"("vector_only")"},
        {S{S::KeywordOnly{}}, R"("keyword_only")"},
        {S{S::Custom{"mine", nullptr}}, R"({"custom":{"name":"mine","params":null}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_fusion_strategy(c.strategy).dump(), c.json);
    // A capitalised name read from a configuration is written back in lower case.
    auto read = deserialize_fusion_strategy(json::parse(R"({"Rrf": {"k": 5}})"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(serialize_fusion_strategy(*read).dump(), R"({"rrf":{"k":5}})");
}

TEST(RecallOutput, EmbeddingJson) {
    const float v[] = {0.1F, 1.0F, -2.5F, std::numeric_limits<float>::quiet_NaN()};
    // Floats are widened to double before printing: 0.1F is not exactly 0.1, and the wider type
    // shows it as 0.10000000149011612.
    EXPECT_EQ(embedding_to_json(v).dump(), "[0.10000000149011612,1.0,-2.5,null]");
    EXPECT_EQ(embedding_to_json({}).dump(), "[]");
}

TEST(RecallOutput, QueryWords) {
    struct Case {
        std::string_view query;
        std::vector<std::string_view> words;
    };
    // Splitting is on whitespace, including U+00A0 and U+3000. A piece with no letter is dropped,
    // so "2024" and "3-4" vanish, but a kept piece retains its digits and punctuation, as in
    // "(x)".
    const Case cases[] = {
        {"  the   2024 ,,  东京 ", {"the", "东京"}},
        {"12 ,. 3-4", {}},
        {"", {}},
        {" \t\n ", {}},
        {"alpha\u00a0beta\u3000gamma", {"alpha", "beta", "gamma"}},
        {"R2-D2 (x)", {"R2-D2", "(x)"}},
        {"Grüße ひらがな カタカナ 한국", {"Grüße", "ひらがな", "カタカナ", "한국"}},
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.query), c.words) << c.query;
}

TEST(RecallOutput, ActiveRerankers) {
    RecallConfig config;
    // Only weights above zero survive. NaN goes too, since every ordered comparison with it is
    // false.
    config.reranker_weights = {{"a", 0.5}, {"b", 0.0}, {"c", -1.0}, {"d", kNaN}, {"e", 2.0}};
    const auto active = select_active_rerankers(config);
    ASSERT_EQ(active.size(), 2U);
    EXPECT_EQ(active[0], (std::pair<std::string_view, double>{"a", 0.5}));
    EXPECT_EQ(active[1], (std::pair<std::string_view, double>{"e", 2.0}));
    EXPECT_TRUE(select_active_rerankers(RecallConfig{}).empty());
}

json snapshot_object() {
    return json::parse(R"({
        "format": "vantu-vamana-index", "version": 1, "namespace": "local", "model": "m",
        "fingerprint": {"vector_count": 2, "dimensions": 2},
        "index": {"num_vectors": 2, "dimensions": 2, "max_degree": 4, "search_list_size": 8, "alpha": 1,
                  "medoid": 0, "adjacency": [[1], [0]], "vectors": [0.1, 1, -0.5, 2]},
        "external_ids": ["a", "b"]
    })");
}

TEST(RecallOutput, SnapshotReadsObjectAndArrayForms) {
    VamanaSnapshot expected;
    expected.namespace_ = "local";
    expected.model = "m";
    expected.fingerprint = {2, 2};
    // Filled by position, in the same order as the array form below. The vectors lie in one flat
    // list: 2 vectors of 2 dimensions give 4 floats.
    expected.index = {2, 2, 4, 8, 1.0, 0, {{1}, {0}}, {0.1F, 1.0F, -0.5F, 2.0F}};
    expected.external_ids = {"a", "b"};

    json object = snapshot_object();
    object["extra"] = {1, 2};
    object["index"]["unknown"] = "x";
    auto read = read_memory_ann_snapshot(object.dump());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, expected);

    const std::string array = R"(["vantu-vamana-index", 1, "local", "m", [2, 2],
        [2, 2, 4, 8, 1.0, 0, [[1], [0]], [0.1, 1, -0.5, 2]], ["a", "b"]]  )";
    read = read_memory_ann_snapshot(array);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, expected);
}

TEST(RecallOutput, SnapshotFailures) {
    // ASSERT_FALSE returns from the lambda only, so one failing case does not stop those after it.
    auto fails_with = [](const json& document, const std::string& message) {
        auto read = read_memory_ann_snapshot(document.dump());
        ASSERT_FALSE(read.has_value()) << document.dump();
        EXPECT_EQ(read.error(), message) << document.dump();
    };
    json j = snapshot_object();
    // With two fields gone, the error names `model`, which comes before `external_ids` in field
    // order, whatever the order of erasing.
    j.erase("external_ids");
    j.erase("model");
    fails_with(j, "missing field `model`");
    j = snapshot_object();
    j["version"] = 1.0;
    fails_with(j, "invalid type: floating point `1.0`, expected u32");
    j = snapshot_object();
    j["index"]["medoid"] = -1;
    fails_with(j, "invalid value: integer `-1`, expected u32");
    j = snapshot_object();
    j["index"]["adjacency"] = json::parse("[[1], [4294967296]]");
    fails_with(j, "invalid value: integer `4294967296`, expected u32");
    j = snapshot_object();
    j["index"]["vectors"] = json::parse(R"([0.5, "1"])");
    fails_with(j, "invalid type: string \"1\", expected f32");
    j = snapshot_object();
    // Too few elements and too many give different messages, and only the first names the struct.
    j["fingerprint"] = json::array({100});
    fails_with(j, "invalid length 1, expected struct CorpusFingerprint with 2 elements");
    j = snapshot_object();
    j["fingerprint"] = json::array({100, 384, 1});
    fails_with(j, "invalid length 3, expected fewer elements in array");
    j = snapshot_object();
    j["namespace"] = 5;
    fails_with(j, "invalid type: integer `5`, expected a string");
    fails_with(json("text"), "invalid type: string \"text\", expected struct VamanaSnapshot");

    EXPECT_FALSE(read_memory_ann_snapshot(snapshot_object().dump() + " x").has_value());
    // Takes raw text because a json object cannot hold the same key twice, so duplicates have to
    // be spliced into the dumped string.
    auto text_fails_with = [](std::string text, const std::string& message) {
        auto read = read_memory_ann_snapshot(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error(), message) << text;
    };
    const std::string doc = snapshot_object().dump();
    // substr(1) drops the opening brace, which the prefix supplies again; the document's own
    // `model` then becomes the second one.
    text_fails_with(R"({"model": "a", )" + doc.substr(1), "duplicate field `model`");
    std::string nested = doc;
    nested.replace(nested.find(R"("alpha")"), 0, R"("medoid": 3, )");
    text_fails_with(nested, "duplicate field `medoid`");
    // Members that are not fields may repeat, and so may fields of other objects.
    EXPECT_TRUE(read_memory_ann_snapshot(R"({"x": 1, "x": {"model": 1, "model": 2}, )" + doc.substr(1)).has_value());
}

}  // namespace
}  // namespace vantu::memory
