// refusals, the stored note with its text row, vector and link, and the
// invalidation of the namespace's ANN indexes and snapshots.
#include "vantu/db/retrieval_snapshots.hpp"
#include <gtest/gtest.h>

#include "memory_fixture.hpp"
#include "vantu/db/retrieval_snapshots.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/types/log.hpp"

namespace vantu::memory {
namespace {

using nlohmann::json;

class Remember : public MemoryDispatchTest {
public:
    std::optional<Note> stored(const json& result, const std::string& ns = "local") {
        auto note = (*rt_->note_store(ns))->get_note(*parse_uuid(result["note_id"].get<std::string>()));
        EXPECT_TRUE(note && *note);
        return note ? *note : std::nullopt;
    }
    std::int64_t memories() { return count("SELECT count(*) FROM notes WHERE kind = 'memory'"); }
};

TEST_F(Remember, ContentAloneTakesTheDefaults) {
    const json r = remember({{"content", "  met Ada at the lab  "}});
    EXPECT_EQ(r["kind"], "memory");
    EXPECT_EQ(r["salience"], 0.5);
    EXPECT_EQ(r["decay_factor"], 0.01);
    EXPECT_EQ(r["memory_type"], "episodic");
    EXPECT_TRUE(r["created_at"].get<std::string>().ends_with("Z"));
    EXPECT_FALSE(r.contains("edge_id"));
    EXPECT_EQ(r.size(), 6u);

    auto note = stored(r);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->kind, "memory");
    EXPECT_EQ(note->content, "  met Ada at the lab  ");
    EXPECT_EQ(note->salience, 0.5);
    EXPECT_EQ(note->decay_factor, 0.01);
    EXPECT_EQ(note->properties, (json{{"memory_type", "episodic"}}));
    auto fts = (*rt_->note_text_store("local"))->fts_get("local", note->id);
    ASSERT_TRUE(fts);
    EXPECT_TRUE(fts->has_value());
}

TEST_F(Remember, AcceptedForms) {
    // Aliases, bounds, tags and the positional form.
    auto a = stored(remember(
        {{"content", "x"}, {"decay", 0.2}, {"salience", 0}, {"memory_type", "semantic"}, {"tags", {"a", "b"}}}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->decay_factor, 0.2);
    EXPECT_EQ(a->salience, 0.0);
    EXPECT_EQ(a->properties, (json{{"memory_type", "semantic"}, {"tags", {"a", "b"}}}));

    auto b = stored(remember({{"content", "x"}, {"decay_factor", 0}, {"salience", 1}, {"tags", json::array()}}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->decay_factor, 0.0);
    EXPECT_EQ(b->salience, 1.0);
    EXPECT_EQ(b->properties, (json{{"memory_type", "episodic"}}));

    const json r = remember(json::array({"y", "semantic", 0.75, 1000, nullptr, {"t"}, nullptr}));
    EXPECT_EQ(r["salience"], 0.75);
    EXPECT_EQ(r["decay_factor"], 1000.0);
    EXPECT_EQ(r["memory_type"], "semantic");
}

TEST_F(Remember, RefusalsWriteNothing) {
    const std::string keys =
        "expected one of `content`, `memory_type`, `salience`, `decay`, `decay_factor`, `source`, `source_id`, "
        "`tags`, `embedding_model`";
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"content", " \t "}}, "invalid input: content must not be empty"},
        {{{"content", "x"}, {"memory_type", "Episodic"}},
         "invalid input: unknown memory_type Episodic; valid: episodic | semantic"},
        {{{"content", "x"}, {"salience", 2}}, "invalid input: salience must be in [0, 1], got 2"},
        {{{"content", "x"}, {"salience", 1.0000001}}, "invalid input: salience must be in [0, 1], got 1.0000001"},
        {{{"content", "x"}, {"salience", -0.1}}, "invalid input: salience must be in [0, 1], got -0.1"},
        {{{"content", "x"}, {"decay_factor", -0.01}},
         "invalid input: decay_factor must be a finite number >= 0, got -0.01"},
        {{{"content", "x"}, {"salince", 0.5}}, "invalid input: unknown field `salince`, " + keys},
        {{{"salience", 0.5}}, "invalid input: missing field `content`"},
        {{{"content", "x"}, {"salience", "0.5"}}, "invalid input: invalid type: string \"0.5\", expected f64"},
        {{{"content", "x"}, {"decay", 0.1}, {"decay_factor", 0.2}}, "invalid input: duplicate field `decay_factor`"},
        {{{"content", "x"}, {"source", "abcdef12"}, {"source_id", "abcdef12"}},
         "invalid input: duplicate field `source_id`"},
        {{{"content", nullptr}}, "invalid input: invalid type: null, expected a string"},
        {json::array({"x", nullptr, nullptr, nullptr, nullptr, nullptr}),
         "invalid input: invalid length 6, expected struct RememberParams with 7 elements"},
        {json(5), "invalid input: invalid type: integer `5`, expected struct RememberParams"},
        {{{"content", "x"}, {"source_id", "abcdef1"}},
         "invalid input: source_id abcdef1 is not a valid UUID or 8-char short ID"},
        {{{"content", "x"}, {"source_id", "abcdefgh"}},
         "invalid input: source_id abcdefgh is not a valid UUID or 8-char short ID"},
        {{{"content", "x"}, {"source_id", "abcdef123456"}},
         "invalid input: source_id abcdef123456: no record matches this prefix"},
        {{{"content", "x"}, {"embedding_model", "bge-small-en-v1.5"}}, "unknown embedding model: bge-small-en-v1.5"},
    };
    for (const auto& [params, want] : cases) EXPECT_EQ(fail(params), want) << params.dump();
    EXPECT_EQ(memories(), 0);
}

TEST_F(Remember, ContentOverTheRecallBudgetIsRefused) {
    // Recall returns at most 16000 bytes of content (4000 tokens of 4
    // characters): a longer memory could never be recalled.
    const std::string big = "zyzzogeton " + std::string(100 * 1024, 'w');
    EXPECT_EQ(fail({{"content", big}}),
              "invalid input: content is 102411 bytes long; the maximum is 16000 bytes, the most content one recall "
              "returns (default_token_budget \u00d7 chars_per_token of the recall configuration)");
    EXPECT_EQ(memories(), 0);
    // One at the budget is stored and recalled by a word found only in it.
    const std::string fits = "quixotic " + std::string(16000 - 9, 'w');
    const json r = remember({{"content", fits}});
    auto recalled = call("memory.recall", {{"query", "quixotic"}, {"score_floor", 0}});
    ASSERT_TRUE(recalled) << recalled.error().to_string();
    ASSERT_EQ(recalled->size(), 1u);
    EXPECT_EQ((*recalled)[0]["note_id"], r["note_id"]);
    EXPECT_EQ((*recalled)[0]["content"], fits);
}

TEST_F(Remember, ErrorsQuoteAShortPrefixOfLongInput) {
    const std::string type(5000, 't');
    EXPECT_EQ(fail({{"content", "x"}, {"memory_type", type}}),
              "invalid input: unknown memory_type " + std::string(100, 't') +
                  "\u2026 (5000 characters); valid: episodic | semantic");
    EXPECT_EQ(memories(), 0);
}

TEST_F(Remember, SourceByShortIdLinksTheMemory) {
    const Uuid ada = entity("abcd1234-0000-4000-8000-000000000001", "Ada", 1);
    for (const std::string source : {"abcd1234", "ABCD1234"}) {
        const json r = remember({{"content", "x"}, {"source", source}});
        ASSERT_TRUE(r.contains("edge_id")) << source;
        auto edge = (*rt_->graph_store("local"))->get_edge(*parse_uuid(r["edge_id"].get<std::string>()));
        ASSERT_TRUE(edge && *edge);
        EXPECT_EQ((*edge)->source_id, *parse_uuid(r["note_id"].get<std::string>()));
        EXPECT_EQ((*edge)->target_id, ada);
        EXPECT_EQ((*edge)->relation, EdgeRelation::Annotates);
        EXPECT_EQ((*edge)->weight, 1.0);
    }
    // A full UUID is taken as it is.
    EXPECT_TRUE(remember({{"content", "x"}, {"source_id", format_uuid(ada)}}).contains("edge_id"));
}

TEST_F(Remember, SourceRefusals) {
    entity("feed0001-0000-4000-8000-000000000001", "shared", 1);
    note("feed0001-0000-4000-8000-000000000002");
    EXPECT_EQ(fail({{"content", "x"}, {"source_id", "feed0001"}}),
              "ambiguous prefix feed0001: matches feed0001, feed0001");
    // A deleted note is no match.
    const Uuid gone = note("dead0001-0000-4000-8000-000000000001");
    ASSERT_TRUE((*rt_->note_store("local"))->delete_note(gone, DeleteMode::Soft));
    EXPECT_EQ(fail({{"content", "x"}, {"source_id", "dead0001"}}),
              "invalid input: source_id dead0001: no record matches this prefix");
    // A record of another namespace behaves as a missing one.
    const Uuid other = entity("0ddba110-0000-4000-8000-000000000001", "elsewhere", 1, "other");
    EXPECT_EQ(fail({{"content", "x"}, {"source_id", format_uuid(other)}}),
              "not found: create_note annotates target " + format_uuid(other) + " not found in namespace");
    EXPECT_EQ(fail({{"content", "x"}, {"source_id", "0ddba110"}}),
              "invalid input: source_id 0ddba110: no record matches this prefix");
    EXPECT_EQ(memories(), 0);
}

TEST_F(Remember, FreshDatabaseInvalidatesQuietlyAndAMissingTableIsLogged) {
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    // The pack's schema made the snapshot table: no index was ever built, and
    // nothing is logged.
    auto r = call("memory.remember", {{"content", "x"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(lines.empty()) << lines.front();
    // Without the table the invalidation fails, is logged, and the call succeeds.
    ASSERT_TRUE(sql()->execute_script("DROP TABLE retrieval_snapshots"));
    r = call("memory.remember", {{"content", "x"}});
    set_log_sink({});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN vantu_pack_memory::ann: failed to invalidate memory Vamana snapshots"),
              std::string::npos)
        << lines[0];
}

// With a deterministic embedding model registered.
class RememberWithModel : public Remember {
public:
    void SetUp() override {
        Remember::SetUp();
        open_with_axis_model();
        ASSERT_TRUE(ensure_retrieval_snapshots_schema(*sql()));
    }
    const std::string model = std::string(model_name(testing::kAxisModel));
};

TEST_F(RememberWithModel, StoresTheVectorAndStartsOneLoadPerModel) {
    const json r = remember({{"content", "pear"}});
    pack_->wait_for_background_work();
    const std::string table = "vec_" + vector_table_key(model);
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE subject_id = ?1 AND field = 'note.content'",
                    {SqlValue::text(r["note_id"].get<std::string>())}),
              1);
    EXPECT_EQ(loads(), (std::vector<std::string>{"local/" + model}));
    EXPECT_FALSE(pack_->ann()->is_warming(ann_key("local", model)));

    // A failing load is logged and still clears its mark.
    fail_loads_ = true;
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    remember({{"content", "plum"}, {"embedding_model", model}});
    pack_->wait_for_background_work();
    set_log_sink({});
    EXPECT_EQ(loads().size(), 2u);
    EXPECT_FALSE(pack_->ann()->is_warming(ann_key("local", model)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("memory ANN background build failed"), std::string::npos) << lines[0];
}

TEST_F(RememberWithModel, DropsOnlyTheNamespacesIndexesAndSnapshots) {
    for (const char* ns : {"my_ns", "myxns"}) {
        ASSERT_TRUE(put_retrieval_snapshot(*sql(), ann_snapshot_key(kMemoryAnn, ns, model), "memory_vamana",
                                           SqlBlob{'{', '}'}, 0, "test"));
        for (const std::string& m : {model, std::string("other-model")}) {
            const AnnKey key = ann_key(ns, m);
            ASSERT_TRUE(pack_->ann()->install_if_current(key, nullptr, pack_->ann()->generation(key)));
        }
    }
    remember({{"content", "x"}}, "my_ns");
    pack_->wait_for_background_work();

    EXPECT_EQ(count("SELECT count(*) FROM retrieval_snapshots WHERE namespace LIKE 'my\\_ns%' ESCAPE '\\'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM retrieval_snapshots WHERE namespace LIKE 'myxns%'"), 1);
    EXPECT_FALSE(pack_->ann()->has_index(ann_key("my_ns", model)));
    EXPECT_FALSE(pack_->ann()->has_index(ann_key("my_ns", "other-model")));
    EXPECT_TRUE(pack_->ann()->has_index(ann_key("myxns", model)));
    EXPECT_TRUE(pack_->ann()->has_index(ann_key("myxns", "other-model")));
    EXPECT_EQ(loads(), (std::vector<std::string>{"my_ns/" + model}));
}

}  // namespace
}  // namespace vantu::memory
