#include <memory>

#include <gtest/gtest.h>

#include "axis_embedder.hpp"
#include "runtime_fixture.hpp"
#include "vantu/runtime/retrieval.hpp"
#include "vantu/storage/entity_store.hpp"

namespace vantu {
namespace {

using testing::axis;
using testing::AxisProvider;
using testing::kAxisModel;
using testing::TempDir;

// The number goes into the last byte, so identifiers sort by n, which the check of equal scores
// relies on.
Uuid id(std::uint8_t n) {
    Uuid u;
    u.bytes[0] = 0x10;
    u.bytes[15] = n;
    return u;
}

class HybridSearch : public ::testing::Test {
protected:
    // The provider factory is passed in both cases; the setting in the configuration alone decides
    // whether there is a model. The two variants use separate database files.
    Runtime open(bool with_model) {
        RuntimeConfig config = testing::bare_config();
        config.db_path = dir_.path() / (with_model ? "model.db" : "plain.db");
        if (with_model) config.embedding_model = kAxisModel;
        auto rt = bootstrap_store(config, [](EmbeddingModel) { return std::make_shared<AxisProvider>(); });
        EXPECT_TRUE(rt) << rt.error().to_string();
        return std::move(*rt);
    }

    // Writes the entity row, its text document and, when given, its vector.
    void add(const Runtime& rt, std::uint8_t n, std::string name, std::optional<std::string> description,
             std::optional<std::vector<float>> vector = std::nullopt, std::string kind = "concept",
             std::string ns = "local") {
        Entity e;
        e.id = id(n);
        e.namespace_ = ns;
        e.kind = kind;
        e.entity_type = "topic";
        e.name = name;
        e.description = description;
        e.created_at = e.updated_at = 1000 + n;
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on with
        // an incomplete entity.
        ASSERT_TRUE((*rt.entity_store(ns))->upsert_entity(e));
        auto text = rt.entity_text_store(ns);
        ASSERT_TRUE(text);
        TextDocument doc;
        doc.subject_id = e.id;
        doc.kind = SubstrateKind::Entity;
        doc.title = name;
        // A missing description is indexed as an empty body, while the entity row keeps it unset;
        // a search that fills its hits from the row can still tell the difference.
        doc.body = description.value_or("");
        doc.namespace_ = ns;
        ASSERT_TRUE((*text)->fts_upsert(doc));
        // Tests pass a vector only for a runtime opened with the model.
        if (vector) {
            auto vec = rt.vector_store_for_model(ns, kAxisModel);
            ASSERT_TRUE(vec);
            ASSERT_TRUE((*vec)->vec_insert(e.id, SubstrateKind::Entity, ns, "entity.body", {*vector}));
        }
    }

    void remove(const Runtime& rt, std::uint8_t n) {
        // Only the entity store is called here; the text document and vector written by add are
        // not removed by this helper.
        ASSERT_TRUE((*rt.entity_store("local"))->delete_entity(id(n), DeleteMode::Soft));
    }

    // The fixture outlives the Runtime held in a test body, so the directory still exists while
    // the database is open.
    TempDir dir_;
};

TEST(MergeRankedBuckets, RanksByReciprocalRankWithTitleBonus) {
    // A hit at rank r adds fixed_reciprocal(10 + r), so these are the shares of ranks 1, 2 and 3.
    const std::int64_t r11 = fixed_reciprocal(11), r12 = fixed_reciprocal(12), r13 = fixed_reciprocal(13);
    auto hits =
        merge_ranked_buckets({TextHit{id(1), 0, 1, "Other", "s1"}, TextHit{id(2), 0, 2, "ÄRGER Straße", std::nullopt},
                              TextHit{id(2), 0, 3, "ärger straße", "later"}, TextHit{id(3), 0, 4, std::nullopt, "s3"}},
                             {VectorHit{id(4), 0, 1}, VectorHit{id(1), 0, 2}}, 10, "Ärger Straße");
    ASSERT_EQ(hits.size(), 4u);
    // Both positions of id 2 count; the bonus counts once.
    EXPECT_EQ(hits[0].id, id(2));
    // Text ranks 2 and 3 give r12 + r13. The title equals the query once case is ignored, umlaut
    // included, and that bonus lifts the entry above id 1, which was found by both sides.
    EXPECT_EQ(hits[0].score, r12 + r13 + (std::int64_t{1} << 31));
    EXPECT_EQ(hits[0].title, "ÄRGER Straße");
    // The first hit for id 2 has no snippet, so the later one supplies it, while the title stays
    // that of the first.
    EXPECT_EQ(hits[0].snippet, "later");
    EXPECT_EQ(hits[0].source, HitSource::Text);
    EXPECT_EQ(hits[1].id, id(1));
    EXPECT_EQ(hits[1].score, r11 + r12);
    EXPECT_EQ(hits[1].source, HitSource::Both);
    EXPECT_EQ(hits[2].id, id(4));
    EXPECT_EQ(hits[2].score, r11);
    EXPECT_EQ(hits[2].source, HitSource::Vector);
    EXPECT_FALSE(hits[2].title.has_value());
    EXPECT_EQ(hits[3].id, id(3));
    EXPECT_EQ(hits[3].score, fixed_reciprocal(14));
    EXPECT_EQ(hits[3].snippet, "s3");

    // Equal scores: identifier order.
    auto tie = merge_ranked_buckets({TextHit{id(9), 0, 1}}, {VectorHit{id(8), 0, 1}}, 10, "q");
    ASSERT_EQ(tie.size(), 2u);
    // Both hits are at rank 1 of their list. The vector hit comes first because 8 sorts before 9,
    // so text hits get no preference.
    EXPECT_EQ(tie[0].id, id(8));
    EXPECT_EQ(tie[0].score, tie[1].score);
    EXPECT_EQ(merge_ranked_buckets({TextHit{id(5), 0, 1, "x", {}}}, {}, 10, "x")[0].score,
              r11 + (std::int64_t{1} << 31));
    EXPECT_EQ(merge_ranked_buckets({TextHit{id(1), 0, 1}, TextHit{id(2), 0, 2}}, {}, 1, "q").size(), 1u);
}

TEST_F(HybridSearch, TextOnlyWithoutModelDropsDeletedAndOtherKinds) {
    Runtime rt = open(false);
    add(rt, 1, "graph store", "keeps edges");
    add(rt, 2, "graph theory", std::nullopt, std::nullopt, "person");
    add(rt, 3, "old graph", "gone");
    add(rt, 4, "graph elsewhere", std::nullopt, std::nullopt, "concept", "other");
    remove(rt, 3);

    auto all = hybrid_search(rt, "local", {"graph", std::nullopt, std::nullopt, std::nullopt, 10});
    ASSERT_TRUE(all) << all.error().to_string();
    // Of the four entities, 3 is deleted and 4 lives in another namespace, which leaves 1 and 2.
    ASSERT_EQ(all->size(), 2u);
    for (const auto& h : *all) EXPECT_EQ(h.source, HitSource::Text);

    auto concepts = hybrid_search(rt, "local", {"graph", std::nullopt, "concept", std::nullopt, 10});
    ASSERT_TRUE(concepts);
    ASSERT_EQ(concepts->size(), 1u);
    EXPECT_EQ((*concepts)[0].id, id(1));
    EXPECT_EQ((*concepts)[0].title, "graph store");

    auto typed = hybrid_search(rt, "local", {"graph", std::nullopt, std::nullopt, "event", 10});
    ASSERT_TRUE(typed);
    // add gives each entity the type topic, so event matches nothing; that is an empty result, not
    // an error.
    EXPECT_TRUE(typed->empty());

    // An exact title (apart from case) outranks everything else.
    auto exact = hybrid_search(rt, "local", {"GRAPH THEORY", std::nullopt, std::nullopt, std::nullopt, 1});
    ASSERT_TRUE(exact);
    // The limit of 1 leaves only the top hit, so the next check is about rank and not mere
    // presence.
    ASSERT_EQ(exact->size(), 1u);
    EXPECT_EQ((*exact)[0].id, id(2));

    // A query embedding without a default model still runs the vector side, and fails.
    auto unconfigured = hybrid_search(rt, "local", {"graph", axis(1), std::nullopt, std::nullopt, 10});
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().to_string(), "unconfigured: embedding_model is not set");
}

TEST_F(HybridSearch, VectorHitsAreHydratedFromTheEntity) {
    Runtime rt = open(true);
    add(rt, 1, "apple orchard", "fruit trees", axis('p'));
    add(rt, 2, "pear", "a fruit", axis('p'));  // no text match for the query, but nearest vector
    add(rt, 3, "plum", std::nullopt, axis('p'));
    add(rt, 4, "peach", "merged away", axis('p'));
    remove(rt, 4);

    // The query text embeds along the 'p' axis, like every entity vector.
    auto hits = hybrid_search(rt, "local", {"pxxorchard", std::nullopt, std::nullopt, std::nullopt, 10});
    ASSERT_TRUE(hits) << hits.error().to_string();
    // All four entities have the same vector, but the deleted one must not come back.
    ASSERT_EQ(hits->size(), 3u);
    // Hits are picked out by identifier because equal vectors give no meaningful order among them.
    for (const auto& h : *hits) {
        EXPECT_NE(h.id, id(4));
        if (h.id == id(2)) {
            EXPECT_EQ(h.source, HitSource::Vector);
            EXPECT_EQ(h.title, "pear");
            EXPECT_EQ(h.snippet, "a fruit");
        }
        if (h.id == id(3)) {
            EXPECT_EQ(h.title, "plum");
            // The snippet stays unset rather than becoming an empty text.
            EXPECT_FALSE(h.snippet.has_value());
        }
    }

    // A given embedding replaces the text's.
    auto given = hybrid_search(rt, "local", {"orchard", axis(7), std::nullopt, std::nullopt, 10});
    ASSERT_TRUE(given);
    ASSERT_FALSE(given->empty());
    EXPECT_EQ((*given)[0].id, id(1));
    // The vector side returned id 1 too, and its text match puts it ahead of the entities found by
    // vector alone.
    EXPECT_EQ((*given)[0].source, HitSource::Both);
    EXPECT_EQ((*given)[0].title, "apple orchard");

    auto blank = hybrid_search(rt, "local", {"  ", std::nullopt, std::nullopt, std::nullopt, 10});
    // Text made only of spaces counts as empty and is refused, even though this runtime has a
    // model to embed it.
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "invalid input: query_text must not be empty");
}

TEST_F(HybridSearch, VectorSearchNeedsAQuery) {
    Runtime rt = open(true);
    auto none = vector_search(rt, "local", std::nullopt, std::nullopt, 5, std::nullopt);
    // Nothing is stored yet, but the missing query is an error and not an empty result.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "invalid input: vector search requires query_embedding or query_text");
    add(rt, 1, "note-like", std::nullopt, axis(3));
    auto found = vector_search(rt, "local", axis(3), std::nullopt, 5, SubstrateKind::Entity);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].subject_id, id(1));
    // The same embedding finds nothing here, because add stores its vectors under the entity kind
    // and the search filters by kind.
    auto notes = vector_search(rt, "local", axis(3), std::nullopt, 5, SubstrateKind::Note);
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->empty());
}

}  // namespace
}  // namespace vantu
