/*
 * Tests the recall verbs through the dispatcher, comparing whole replies and exact error texts.
 * Most tests run without an embedding model, so the text search alone supplies candidates and
 * ranking is predictable. They cover input checks first, then limits, the content budget, the
 * duplicate penalty and the suppression of superseded notes, and finally the verbs that expose
 * single stages. A second fixture adds two hash-embedded models for vector scores, breakdowns and
 * profiling. Some tests set process-wide environment variables, so the order of setting, calling
 * and resetting matters.
 */
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../runtime/tests/hash_embedder.hpp"
#include "memory_fixture.hpp"
#include "vantu/pack_memory/recall.hpp"
#include "vantu/pack_memory/recall_profile.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/types/log.hpp"

namespace vantu::memory {
namespace {

using nlohmann::json;

// Recall over notes without any embedding model: the text side alone.
class RecallVerb : public MemoryDispatchTest {
public:
    std::expected<json, RuntimeError> recall(json params) { return call("memory.recall", std::move(params)); }
    // A call that wrongly succeeds returns its reply as text, so the comparison fails with
    // something readable instead of reading an error that is not there.
    std::string recall_error(json params) {
        auto r = recall(std::move(params));
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }
    std::string id_of(const json& remembered) { return remembered["note_id"].get<std::string>(); }
    // Keeps the order of the reply, which the ranking tests rely on. It expects the array form,
    // not the object returned when a breakdown is requested.
    std::vector<std::string> ids(const json& reply) {
        std::vector<std::string> out;
        for (const auto& r : reply) out.push_back(r["note_id"].get<std::string>());
        return out;
    }
};

TEST_F(RecallVerb, QueryChecksAndScoreFloors) {
    EXPECT_EQ(recall_error({{"query", "   "}}), "invalid input: query must not be empty");
    // The message quotes the query without its outer spaces, so trimming comes before this check.
    EXPECT_EQ(recall_error({{"query", " aaaa "}}),
              "invalid input: query \"aaaa\" does not contain enough meaningful content (must have at least 2 "
              "alphabetic or CJK characters and not consist of repeated characters)");
    EXPECT_EQ(recall_error({{"query", "tea"}, {"memory_type", "Episodic"}}),
              "invalid input: unknown memory_type \"Episodic\"; valid: episodic | semantic");
    EXPECT_EQ(recall_error({{"query", "tea"}, {"fusion_strategy", "RRF"}})
                  .rfind("invalid input: invalid fusion_strategy \"RRF\"", 0),
              0U);
    const std::string range = " out of range: must be 0.0\u20131.0 (fraction) or 0\u2013100 (percent)";
    // Both parameter names share one range check, and the message says min_score even when the
    // value came in as score_floor.
    EXPECT_EQ(recall_error({{"query", "tea"}, {"score_floor", 100.5}}), "invalid input: min_score 100.5" + range);
    EXPECT_EQ(recall_error({{"query", "tea"}, {"min_score", 150}}), "invalid input: min_score 150" + range);
    // score_floor wins over min_score.
    EXPECT_TRUE(recall({{"query", "tea"}, {"min_score", 150}, {"score_floor", 0.2}}));
    EXPECT_EQ(recall_error({{"query", "tea"}, {"config", {{"candidate_limit", 0}}}}),
              "invalid input: candidate_limit must be positive when provided");
    ::setenv("VANTU_RECALL_FTS_TERM_K", "0", 1);
    // The variable affects the whole process. This check is an EXPECT, so a mismatch does not end
    // the test before the variable is removed again.
    EXPECT_EQ(recall_error({{"query", "tea"}}),
              "invalid input: fts_gather env parse error: invalid input: VANTU_RECALL_FTS_TERM_K must be 1..10, got 0");
    ::unsetenv("VANTU_RECALL_FTS_TERM_K");
    EXPECT_EQ(recall({{"query", "nothing stored"}})->dump(), "[]");
}

// The first query is 262144 characters of one letter and would also fail the meaningful-content
// check, so the length message proves which check runs first. The second has 4 + 4093 = 4097
// characters, one over the limit. Both are plain ASCII, so byte size and character count agree.
TEST_F(RecallVerb, LongQueriesGetShortRefusals) {
    // Refused by length before any other check or search; the text stays short.
    for (const std::string& query : {std::string(256 * 1024, 'a'), "tea " + std::string(4093, 'b')})
        for (const char* verb : {"memory.recall", "memory.recall_candidates", "memory.recall_fuse"})
            EXPECT_EQ(call(verb, {{"query", query}}).error().to_string(),
                      fmt::format("invalid input: query is {} characters long; the maximum is 4096", query.size()))
                << verb;
    // A query at the limit that is not meaningful is quoted by its first 100 characters.
    EXPECT_EQ(recall_error({{"query", std::string(4096, 'a')}}),
              "invalid input: query \"" + std::string(100, 'a') +
                  "\"\u2026 (4096 characters) does not contain enough meaningful content (must have at least 2 "
                  "alphabetic or CJK characters and not consist of repeated characters)");
}

TEST_F(RecallVerb, ReplyKeysLimitsAndContent) {
    // 254 characters, long enough to be cut at 200 when full content is turned off.
    const std::string long_text = "tea " + std::string(250, 'x');
    const json stored = remember({{"content", long_text}, {"memory_type", "semantic"}, {"salience", 0.9}});
    for (int i = 0; i < 12; ++i) remember({{"content", fmt::format("tea number {}", i)}});

    auto reply = recall({{"query", "tea"}, {"full_content", false}, {"limit", 500}});
    ASSERT_TRUE(reply) << reply.error().to_string();
    // One long note and twelve short ones: a limit of 500 is accepted and simply returns what
    // exists.
    ASSERT_EQ(reply->size(), 13U);
    const json* hit = nullptr;
    for (const auto& r : *reply)
        if (r["note_id"] == stored["note_id"]) hit = &r;
    ASSERT_NE(hit, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : hit->items()) keys.push_back(k);
    // The JSON object iterates its keys in sorted order, so the expected list is alphabetical, and
    // a key added to the reply has to be placed accordingly.
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "created_at", "decay_factor", "memory_type", "note_id",
                                              "rank_score", "raw_score", "salience", "score"}));
    // Without a vector side there is no raw similarity; the field stays in the reply as null, and
    // score falls back to the rank score.
    EXPECT_TRUE((*hit)["raw_score"].is_null());
    EXPECT_EQ((*hit)["score"], (*hit)["rank_score"]);
    EXPECT_EQ((*hit)["memory_type"], "semantic");
    EXPECT_EQ((*hit)["content"], long_text.substr(0, 200) + "\u2026");

    EXPECT_EQ(recall({{"query", "tea"}})->size(), 10U);
    // The two limits treat zero differently: limit 0 is raised to one result, while top_k 0 means
    // none. When both are given, top_k decides.
    EXPECT_EQ(recall({{"query", "tea"}, {"limit", 0}})->size(), 1U);
    EXPECT_EQ(recall({{"query", "tea"}, {"top_k", 0}, {"limit", 5}})->dump(), "[]");
    EXPECT_EQ(recall({{"query", "tea"}, {"top_k", 3}, {"limit", 5}})->size(), 3U);
    // Same query twice: byte-identical replies.
    EXPECT_EQ(recall({{"query", "tea"}})->dump(), recall({{"query", "tea"}})->dump());
    // Filters by memory type and salience.
    EXPECT_EQ(ids(*recall({{"query", "tea"}, {"memory_type", "semantic"}})), std::vector<std::string>{id_of(stored)});
    EXPECT_EQ(ids(*recall({{"query", "tea"}, {"min_salience", 0.8}})), std::vector<std::string>{id_of(stored)});
}

TEST_F(RecallVerb, ByteBudgetAndTies) {
    // With the seven-byte word in front the contents are 10007, 9007 and 5007 bytes. The first and
    // third together need 15014, the first and second 19014, so the test holds while the default
    // budget lies between those sums.
    const json a = remember({{"content", "budget " + std::string(10000, 'a')}, {"salience", 1.0}});
    remember({{"content", "budget " + std::string(9000, 'b')}, {"salience", 0.8}});
    const json c = remember({{"content", "budget " + std::string(5000, 'c')}, {"salience", 0.6}});
    // Ranked by salience alone: a, b, c; b does not fit after a, c does.
    const json by_salience = {{"reranker_weights", {{"salience", 1.0}}}};
    auto reply = recall({{"query", "budget"}, {"config", by_salience}});
    ASSERT_TRUE(reply) << reply.error().to_string();
    // A note that does not fit is skipped and the walk goes on, so the smaller third note still
    // gets in. Stopping at the first misfit would return one id.
    EXPECT_EQ(ids(*reply), (std::vector<std::string>{id_of(a), id_of(c)}));

    // A single content over the call's budget gives nothing.
    const json small_budget = {{"scoring", {{"default_token_budget", 1000}}}};
    // Even the shortest content, 5007 bytes, is too large for this setting. The reply is empty;
    // contents are not cut to make them fit.
    EXPECT_EQ(recall({{"query", "budget"}, {"config", small_budget}})->dump(), "[]");

    // Equal rank scores order by ascending note id.
    std::vector<std::string> same;
    for (int i = 0; i < 4; ++i) same.push_back(id_of(remember({{"content", "twin"}})));
    std::sort(same.begin(), same.end());
    // The four contents are identical, so the duplicate penalty would lower some of them and break
    // the tie. Setting it to 0 leaves the ids as the sole criterion.
    json config = {{"scoring", {{"mmr_penalty", 0}}}};
    EXPECT_EQ(ids(*recall({{"query", "twin"}, {"config", config}})), same);
}

TEST_F(RecallVerb, DuplicatePrefixPenalty) {
    // The two notes agree in their first 104 characters and differ after that, so a comparison of
    // whole contents would miss the pair.
    const std::string prefix(100, 'p');
    const json first = remember({{"content", "dup " + prefix + " one"}, {"salience", 0.5}});
    const json second = remember({{"content", "dup " + prefix + " two"}, {"salience", 0.6}});
    json no_penalty = {{"scoring", {{"mmr_penalty", 0}}}};
    // The run without a penalty supplies the reference scores; the second run uses the default
    // setting and is compared with it note by note.
    auto plain = recall({{"query", "dup"}, {"config", no_penalty}});
    auto reply = recall({{"query", "dup"}});
    ASSERT_TRUE(reply && plain);
    ASSERT_EQ(reply->size(), 2U);
    std::map<std::string, double> before;
    for (const auto& r : *plain) before[r["note_id"].get<std::string>()] = r["rank_score"].get<double>();
    // The later of the two in fused order loses 0.1 of its rank score; the other keeps its own.
    int lowered = 0;
    int same = 0;
    // Counts instead of naming the lowered note, since which of the two is later in fused order is
    // not fixed here. A score below 0.1 stops at 0 rather than going negative.
    for (const auto& r : *reply) {
        const double was = before.at(r["note_id"].get<std::string>());
        const double now = r["rank_score"].get<double>();
        if (std::abs(now - was) < 1e-6) ++same;
        if (std::abs(now - std::max(0.0, was - 0.1)) < 1e-6) ++lowered;
    }
    EXPECT_EQ(same, 1);
    EXPECT_EQ(lowered, 1);
    EXPECT_NE(first["note_id"], second["note_id"]);
}

TEST_F(RecallVerb, SupersededNotesAreSuppressed) {
    const json old1 = remember({{"content", "plan alpha"}});
    const json old2 = remember({{"content", "plan beta"}});
    const json kept = remember({{"content", "plan gamma"}});
    // The limit of 50 is far above the number of notes, so a missing id means suppression and not
    // truncation.
    auto stored_ids = [&] { return ids(*recall({{"query", "plan"}, {"limit", 50}})); };
    // Writes the property straight into the stored row. An ASSERT inside the lambda leaves just
    // the lambda, so after a failed update the test still runs on to its later checks.
    auto set_property = [&](const json& note, const std::string& value) {
        ASSERT_TRUE(sql()->execute(
            SqlStatement{"UPDATE notes SET properties = json_set(properties, '$.supersedes', ?2) WHERE id = ?1",
                         {SqlValue::text(id_of(note)), SqlValue::text(value)},
                         std::nullopt}));
    };
    auto contains = [](const std::vector<std::string>& list, const json& note) {
        return std::find(list.begin(), list.end(), note["note_id"].get<std::string>()) != list.end();
    };
    // By property: a full id, and an upper-case prefix of another hit's id.
    set_property(kept, id_of(old1));
    // Six characters of an id are enough to name a note, and upper case checks that the comparison
    // ignores case. The prefix is resolved among the hits, which is why these notes share the word
    // "plan".
    std::string upper = id_of(old2).substr(0, 6);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const json newer = remember({{"content", "plan delta"}});
    set_property(newer, upper);
    auto now = stored_ids();
    EXPECT_FALSE(contains(now, old1));
    EXPECT_FALSE(contains(now, old2));
    EXPECT_TRUE(contains(now, kept));
    // Suppression off keeps them.
    auto off = ids(*recall({{"query", "plan"}, {"config", {{"scoring", {{"enable_supersedes_suppression", false}}}}}}));
    // The same stored data is read again with the switch off, so suppression acts on the reply and
    // does not remove notes.
    EXPECT_TRUE(contains(off, old1));

    // By edge: three edges into one hit and one edge into another remove both.
    const json e1 = remember({{"content", "edge target one"}});
    const json e2 = remember({{"content", "edge target two"}});
    auto graph = rt_->graph_store("local");
    ASSERT_TRUE(graph);
    // Edges point from the newer note to the one it replaces, so the target is the one that
    // disappears.
    auto edge = [&](const json& from, const json& to) {
        GraphEdge g;
        g.id = new_uuid_v4();
        g.namespace_ = "local";
        g.source_id = *parse_uuid(id_of(from));
        g.target_id = *parse_uuid(id_of(to));
        g.relation = EdgeRelation::Supersedes;
        g.weight = 1.0;
        ASSERT_TRUE((*graph)->upsert_edge(g));
    };
    edge(kept, e1);
    edge(newer, e1);
    edge(old1, e1);
    edge(kept, e2);
    // The notes the edges start from contain neither query word. An edge must therefore suppress
    // its target even when the replacing note is not a hit itself, and repeated edges into one
    // target do no harm.
    auto edges = ids(*recall({{"query", "edge target"}, {"limit", 50}}));
    EXPECT_FALSE(contains(edges, e1));
    EXPECT_FALSE(contains(edges, e2));
}

TEST_F(RecallVerb, SubVerbsReplyShapes) {
    const json n = remember({{"content", "orchid garden"}, {"tags", {"plants"}}});
    auto candidates = call("memory.recall_candidates", {{"query", "orchid"}});
    ASSERT_TRUE(candidates) << candidates.error().to_string();
    // The default when the request names no candidate limit. Further down an explicit null
    // together with a limit of 3 gives 60, so null does not simply mean this default.
    EXPECT_EQ((*candidates)["candidate_limit"], 150);
    EXPECT_EQ((*candidates)["namespace"], "local");
    ASSERT_EQ((*candidates)["text_candidates"].size(), 1U);
    EXPECT_EQ((*candidates)["text_candidates"][0]["note_id"], n["note_id"]);
    EXPECT_EQ((*candidates)["text_candidates"][0]["rank"], 1);
    EXPECT_TRUE((*candidates)["vector_candidates"].empty());
    // The per-model key is left out entirely without models, while the merged vector list is
    // present and empty.
    EXPECT_FALSE(candidates->contains("vector_candidates_per_model"));
    auto limited = call("memory.recall_candidates",
                        {{"query", "orchid"}, {"config", {{"candidate_limit", nullptr}}}, {"limit", 3}});
    EXPECT_EQ((*limited)["candidate_limit"], 60);

    auto fused = call("memory.recall_fuse", {{"query", "orchid"}, {"tags", {"plants"}}});
    ASSERT_TRUE(fused) << fused.error().to_string();
    EXPECT_EQ((*fused)["strategy"], json({{"weighted", {{"weights", {0.7, 0.3}}}}}));
    ASSERT_EQ((*fused)["fused_candidates"].size(), 1U);
    EXPECT_EQ((*fused)["fused_candidates"][0]["source"], "text");
    EXPECT_TRUE((*fused)["fused_candidates"][0].contains("snippet"));
    EXPECT_EQ(
        (*call("memory.recall_fuse", {{"query", "orchid"}, {"memory_type", "semantic"}}))["fused_candidates"].size(),
        0U);
    // The misspelt type is refused by the fuse verb, which filters by it, but the candidates verb
    // ignores the field and succeeds.
    EXPECT_FALSE(call("memory.recall_fuse", {{"query", "orchid"}, {"memory_type", "Episodic"}}));
    EXPECT_TRUE(call("memory.recall_candidates", {{"query", "orchid"}, {"memory_type", "Episodic"}}));

    json rerank_args = json::object();
    // The second candidate is a bare string, not an object. It must not fail the call and comes
    // back with a null note id.
    rerank_args["candidates"] = json::array({json{{"note_id", "x"}, {"fused_score", 0.4}}, "bare"});
    rerank_args["config"]["reranker_weights"] = json{{"relevance", 1.0}, {"text_match", 0.0}, {"other", 2.0}};
    auto rerank = call("memory.recall_rerank", rerank_args);
    ASSERT_TRUE(rerank) << rerank.error().to_string();
    // Names with a non-zero weight are listed in sorted order: text_match has weight 0 and drops
    // out, while the unknown name stays.
    EXPECT_EQ((*rerank)["active_rerankers"], json({"other", "relevance"}));
    // The unknown name has no score, so its weight of 2 is left out of the divisor: 0.4 / 1 = 0.4,
    // where counting it would give 0.4 / 3 = 0.133.
    EXPECT_EQ((*rerank)["reranked"][0],
              json({{"note_id", "x"}, {"rerank_score", 0.4}, {"rerank_scores", {{"relevance", 0.4}}}}));
    EXPECT_TRUE((*rerank)["reranked"][1]["note_id"].is_null());
    auto plain = call("memory.recall_rerank", {{"candidates", {{{"note_id", 1}}}}});
    // The numeric note id is handed back unchanged, and with no scores to combine the result is 0.
    EXPECT_EQ((*plain)["reranked"][0],
              json({{"note_id", 1}, {"rerank_score", 0.0}, {"rerank_scores", json::object()}}));

    auto score = call("memory.recall_score", {{"rrf", 1}, {"salience", 0.5}, {"decay_factor", 0.01}, {"age_days", 0}});
    ASSERT_TRUE(score) << score.error().to_string();
    // Worked out as 0.7 * 1 + 0.2 * 0.5^1.5 + 0.1 * 1, about 0.871, the same figure the scoring
    // function gives when called directly.
    EXPECT_NEAR((*score)["total"].get<double>(), 0.871, 0.001);
    EXPECT_EQ((*score)["breakdown"].size(), 7U);
    EXPECT_EQ(call("memory.recall_score", json::array({1, 0.5, 0.01, 0})).error().to_string(),
              "invalid input: invalid length 4, expected struct ScoreParams with 5 elements");
    // Positional arguments must fill each of the five places; an optional last value is passed as
    // null, not left off.
    EXPECT_TRUE(call("memory.recall_score", json::array({1, 0.5, 0.01, 0, nullptr})));
    EXPECT_EQ(call("memory.recall_score", {{"rrf", "0.5"}, {"salience", 0.5}, {"decay_factor", 0.01}, {"age_days", 0}})
                  .error()
                  .to_string(),
              "invalid input: invalid type: string \"0.5\", expected f64");

    // The unknown key is ignored, and having no model is not an error: the reply holds nulls and
    // an empty engine list.
    auto embed = call("memory.recall_embed", {{"query", "x"}, {"extra", 1}});
    ASSERT_TRUE(embed);
    EXPECT_EQ(*embed, json({{"embedding", nullptr}, {"engines", json::array()}, {"model", nullptr}}));
    EXPECT_EQ(call("memory.recall_embed", json::object()).error().to_string(), "invalid input: missing field `query`");
}

// With the hash embedder: vector side, breakdowns over two models.
class RecallVerbWithModels : public RecallVerb {
public:
    // Runs the base setup first, then opens a runtime with two models. Each provider is created
    // without a shared table, and the hash embedder keeps scores repeatable.
    void SetUp() override {
        RecallVerb::SetUp();
        RuntimeConfig cfg = config("models.db");
        cfg.embedding_model = EmbeddingModel::BgeSmallEnV15;
        cfg.additional_embedding_models = {EmbeddingModel::MultilingualE5Small};
        open_runtime(cfg, [](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
            return std::make_shared<testing::HashEmbedderProvider>(m);
        });
        real_loads_ = true;
    }
};

TEST_F(RecallVerbWithModels, VectorScoresBreakdownsAndEmbed) {
    const json n = remember({{"content", "copper kettle on the stove"}});
    remember({{"content", "silver spoon"}});
    pack_->wait_for_background_work();
    auto reply = recall({{"query", "copper kettle on the stove"}});
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_GE(reply->size(), 1U);
    EXPECT_EQ((*reply)[0]["note_id"], n["note_id"]);
    // The query equals the stored text, so both hash to the same vector and the similarity is 1.
    // With a vector hit, score carries this raw value instead of the rank score.
    EXPECT_NEAR((*reply)[0]["raw_score"].get<double>(), 1.0, 1e-6);
    EXPECT_EQ((*reply)[0]["score"], (*reply)[0]["raw_score"]);
    // A model alias searches the index of the catalogue model it names.
    auto by_alias = recall({{"query", "copper kettle on the stove"}, {"embedding_model", "bge-small"}});
    ASSERT_TRUE(by_alias) << by_alias.error().to_string();
    ASSERT_GE(by_alias->size(), 1U);
    EXPECT_EQ((*by_alias)[0]["note_id"], n["note_id"]);
    EXPECT_NEAR((*by_alias)[0]["raw_score"].get<double>(), 1.0, 1e-6);

    auto detailed = recall({{"query", "copper kettle"}, {"include_breakdown", true}});
    ASSERT_TRUE(detailed) << detailed.error().to_string();
    // Asking for a breakdown changes the reply from an array to an object with candidates and
    // results, so callers must know which form they requested.
    ASSERT_TRUE(detailed->is_object());
    EXPECT_EQ((*detailed)["candidates"]["vector_candidates_per_model"].size(), 2U);
    EXPECT_EQ((*detailed)["results"][0]["breakdown"].size(), 7U);

    auto embed = call("memory.recall_embed", {{"query", "copper"}, {"include_embeddings", true}});
    ASSERT_TRUE(embed);
    EXPECT_EQ((*embed)["dimensions"], 384);
    EXPECT_EQ((*embed)["embedding"].size(), 384U);
    EXPECT_EQ((*embed)["engines"].size(), 2U);

    auto both = call("memory.recall_candidates", {{"query", "copper"}});
    EXPECT_TRUE(both->contains("vector_candidates_per_model"));
}

TEST_F(RecallVerbWithModels, ProfileLinesInOrder) {
    ::setenv("VANTU_RECALL_PROFILE", "", 1);
    // The profile switch is settled once per process. If an earlier test has already read it as
    // off, setting the variable now has no effect, and the test is skipped instead of failing.
    if (!recall_profile_enabled()) GTEST_SKIP() << "switch already settled off in this process";
    remember({{"content", "lantern light"}});
    pack_->wait_for_background_work();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(recall({{"query", "lantern"}}));
    // Without the flush, lines still waiting in the queue would be missing from the captured text.
    flush_log();  // profile lines reach standard error through the log queue
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> labels;
    std::size_t pos = 0;
    while ((pos = err.find("\"s\":\"", pos)) != std::string::npos) {
        // The search key is five characters long, so this moves to the first character of the
        // label, which then runs up to the next quote.
        pos += 5;
        labels.push_back(err.substr(pos, err.find('"', pos) - pos));
    }
    EXPECT_EQ(labels.front(), "setup");
    EXPECT_EQ(labels.back(), "total");
    const std::vector<std::string> handler = {"setup", "candidates", "hydration", "fusion", "scoring",
                                              "mmr",   "supersedes", "serialize", "total"};
    // The handler's own stages must appear once each and in this order. The gathering stages are
    // filtered out here and checked below for presence alone, so their position is left open.
    std::vector<std::string> own;
    for (const auto& l : labels)
        if (std::find(handler.begin(), handler.end(), l) != handler.end()) own.push_back(l);
    EXPECT_EQ(own, handler);
    for (const char* stage : {"fts", "embed", "ann"})
        EXPECT_NE(std::find(labels.begin(), labels.end(), stage), labels.end()) << stage << "\n" << err;
}

}  // namespace
}  // namespace vantu::memory
