/*
 * Exercises the sqlite-vec vector store through its own calls and through raw SQL on the same
 * database. Tests open one or two stores over a single shared table, write vectors, then compare
 * results with counts, searches or the rows read directly. They pin exact refusal texts,
 * replacement that undoes itself on failure, batch accounting, cosine ranking and the limits set
 * by namespace, model and kind. Raw SQL also plants a failing trigger and malformed subject ids,
 * to see how store calls react to them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "search_fixture.hpp"
#include "vantu/db/sqlite_vec_store.hpp"

namespace vantu {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class VectorStoreTest : public search_test::SearchDb {
protected:
    // The model key is fixed, so all stores opened in one test share the table vec_test_model and
    // differ by namespace, model name or vector length. The streamed error() runs only when the
    // expectation fails, so it is not reached on a successful result.
    std::shared_ptr<VectorStore> open(std::string ns = "local", std::string model = "model-a", std::uint32_t dims = 4) {
        auto store = SqliteVecStore::create(backend_, "test_model", model, dims, ns);
        EXPECT_TRUE(store) << store.error().to_string();
        return store ? *store : nullptr;
    }

    // Takes any number of vectors, of any length, so that a test can also build records the store
    // has to refuse.
    static VectorRecord record(int n, std::string ns, std::vector<Vector> vectors) {
        VectorRecord r;
        r.subject_id = id(n);
        r.kind = SubstrateKind::Note;
        r.namespace_ = std::move(ns);
        r.field = "note.content";
        r.vectors = std::move(vectors);
        return r;
    }

    // Namespace, kind, model and filter stay unset. The search then uses the store's own namespace
    // and model and accepts every kind.
    static VectorSearchRequest query(Vector v, std::uint32_t limit = 10) {
        VectorSearchRequest r;
        r.query_vectors = {std::move(v)};
        r.limit = limit;
        return r;
    }

    // Keeps the order of the hits, so comparing the result checks the ranking as well as the
    // membership.
    static std::vector<Uuid> ids_of(const std::vector<VectorHit>& hits) {
        std::vector<Uuid> out;
        for (const auto& h : hits) out.push_back(h.subject_id);
        return out;
    }

    // Reads past the store, so rows of every namespace and model show up. Tests index the columns
    // by position: 1 is the namespace, 3 the field, 5 the vector's bytes in hex. The ordering
    // makes row positions predictable.
    std::vector<std::vector<std::string>> rows() {
        return raw().rows(
            "SELECT subject_id, namespace, kind, field, embedding_model, hex(embedding) FROM "
            "vec_test_model ORDER BY subject_id, namespace");
    }
};

TEST_F(VectorStoreTest, InsertRefusesBadVectors) {
    auto store = open();
    struct Case {
        std::vector<Vector> vectors;
        StorageError::Kind kind;
        std::string text;
    };
    // An empty list and a list of two get the same refusal. The last case is both too short and
    // non-finite but expects the length error, which pins the order of the two checks. Indexes in
    // the texts count from zero, so a NaN in the fourth place is index 3.
    const std::vector<Case> cases = {
        {{},
         StorageError::Kind::Unsupported,
         "unsupported operation for Vectors: vec_insert (sqlite-vec supports exactly one vector per record)"},
        {{{1, 0, 0, 0}, {0, 1, 0, 0}},
         StorageError::Kind::Unsupported,
         "unsupported operation for Vectors: vec_insert (sqlite-vec supports exactly one vector per record)"},
        {{{1, 0, 0, kNaN}},
         StorageError::Kind::InvalidInput,
         "invalid input for Vectors during vec_insert: non-finite value at index 3: NaN (NaN/Inf values corrupt "
         "distance computations)"},
        {{{kInf, 0, 0, 0}},
         StorageError::Kind::InvalidInput,
         "invalid input for Vectors during vec_insert: non-finite value at index 0: inf (NaN/Inf values corrupt "
         "distance computations)"},
        {{{kNaN, 0, 0}},
         StorageError::Kind::Driver,
         "backend driver error in Vectors during vec_insert: Wrong number of parameters passed to query. Got 3, "
         "needed 4"},
    };
    for (const auto& c : cases) {
        auto r = store->vec_insert(id(1), SubstrateKind::Note, "local", "note.content", c.vectors);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    // All five refusals must come without a partial write.
    EXPECT_TRUE(rows().empty());
}

TEST_F(VectorStoreTest, InsertReplacesAtomicallyAsLittleEndianFloats) {
    auto store = open();
    ASSERT_TRUE(store->vec_insert(id(1), SubstrateKind::Note, "local", "note.content", {{1, 0, 0, 0}}));
    // Same subject and namespace, but another kind and field: the row is replaced, not joined by a
    // second one.
    ASSERT_TRUE(store->vec_insert(id(1), SubstrateKind::Entity, "local", "entity.body", {{1.0f, -2.0f, 0.5f, 0}}));
    // 1.0f has the bit pattern 0x3F800000 and is stored low byte first as 0000803F. In the same
    // way -2.0f gives 000000C0 and 0.5f gives 0000003F.
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{format_uuid(id(1)), "local", "entity", "entity.body",
                                                              "model-a", "0000803F000000C00000003F00000000"}}));

    // The subject's row under another namespace blocks the insert and stays.
    auto clash = store->vec_insert(id(1), SubstrateKind::Note, "team", "note.content", {{0, 1, 0, 0}});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind, StorageError::Kind::Driver);
    // Still the one entity row under "local"; the refused insert added nothing for "team".
    EXPECT_EQ(rows().size(), 1u);

    // A failing write keeps the previous vector: the removal is undone with it.
    raw().exec("CREATE TRIGGER fail_insert BEFORE INSERT ON vec_test_model_rowids WHEN NEW.id = '" +
               format_uuid(id(1)) + "' BEGIN SELECT RAISE(ABORT, 'planted failure'); END");
    // The trigger sits on the table where vec0 keeps its row ids, so the failure arises inside the
    // virtual table's insert, once the old row has already been removed.
    auto failed = store->vec_insert(id(1), SubstrateKind::Note, "local", "note.content", {{0, 0, 1, 0}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("planted failure"), std::string::npos);
    // The update is stopped by the same insert trigger, so it needs the same undo. The check below
    // covers both calls.
    auto updated = store->vec_update(id(1), SubstrateKind::Note, "local", "note.content", {{0, 0, 1, 0}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(rows().at(0).at(5), "0000803F000000C00000003F00000000");
}

TEST_F(VectorStoreTest, DeleteAndCountStayInTheStoreNamespace) {
    auto local = open("local");
    auto team = open("team", "model-b");
    ASSERT_TRUE(local->vec_insert(id(1), SubstrateKind::Note, "local", "f", {{1, 0, 0, 0}}));
    // The namespace argument decides where a row goes: this store is opened for "local" but writes
    // under "team".
    ASSERT_TRUE(local->vec_insert(id(2), SubstrateKind::Note, "team", "f", {{1, 0, 0, 0}}));
    ASSERT_TRUE(team->vec_insert(id(3), SubstrateKind::Note, "team", "f", {{1, 0, 0, 0}}));

    EXPECT_EQ(local->vec_count(), 1u);
    // Subjects 2 and 3, written under model-a and model-b.
    EXPECT_EQ(team->vec_count(), 2u);  // whatever the model of the rows
    // Subject 2 exists, but under "team", so the "local" store reports that nothing was deleted
    // and leaves it alone.
    EXPECT_EQ(local->vec_delete(id(2)), false);
    EXPECT_EQ(team->vec_delete(id(2)), true);
    // Deleting a subject that is already gone is a plain false, not an error.
    EXPECT_EQ(team->vec_delete(id(2)), false);
    EXPECT_EQ(team->vec_count(), 1u);

    auto stats = local->vec_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->model_key, "test_model");
    EXPECT_EQ(stats->dimensions, 4u);
    EXPECT_EQ(stats->count, 1u);
    // The argument does not alter the count, which is still that of the store's namespace.
    EXPECT_EQ(local->vec_stats_for({"anything"})->count, 1u);

    const auto& caps = local->capabilities();
    // Compares addresses: both stores hand out the same capabilities object.
    EXPECT_EQ(&caps, &team->capabilities());
    EXPECT_EQ(caps.max_dimensions, 8192u);
    EXPECT_EQ(caps.index_kinds, std::vector<VectorIndexKind>{VectorIndexKind::SqliteVec});
    EXPECT_FALSE(caps.supports_filter || caps.supports_batch_search || caps.supports_quantization ||
                 caps.supports_update || caps.supports_orphan_sweep || caps.supports_multi_field);
}

TEST_F(VectorStoreTest, BatchCountsAndUndoesEachRecord) {
    auto store = open();
    // An empty batch succeeds, with zero counts and no error text.
    EXPECT_EQ(store->vec_insert_batch({}), (BatchWriteSummary{"", 0, 0, 0}));

    ASSERT_TRUE(store->vec_insert(id(2), SubstrateKind::Note, "local", "old", {{0, 1, 0, 0}}));
    auto summary = store->vec_insert_batch({
        record(1, "local", {{1, 0, 0, 0}}), record(2, "local", {{1, 0, 0, 0}, {1, 0, 0, 0}}),  // two vectors: skipped
        record(3, "local", {{1, 0, 0}}),                                                       // wrong length: skipped
        record(4, "local", {{kNaN, 0, 0, 0}}),                                                 // non-finite: skipped
        record(5, "local", {{0, 0, 1, 0}}), record(5, "local", {{0, 0, 0, 1}}),  // same subject again: the later stays
        record(1, "team", {{1, 0, 0, 0}}),                                       // subject 1 exists under "local"
    });
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->attempted, 7u);
    // Counts successful writes, not surviving rows: subject 1 and both records for subject 5 make
    // three, though subject 5 ends up with one row. The three skipped records and the "team"
    // record make the four failures.
    EXPECT_EQ(summary->affected, 3u);
    EXPECT_EQ(summary->failed, 4u);
    // The skipped records come earlier in the batch, yet the text belongs to the last record.
    // Skips count as failed without setting first_error.
    EXPECT_NE(summary->first_error.find("UNIQUE constraint failed"), std::string::npos) << summary->first_error;
    auto stored = rows();
    // Subjects 1, 2 and 5, in that order. The last row ends in 0000803F, the 1 in the fourth place
    // of the later vector {0, 0, 0, 1}.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0][1], "local");
    EXPECT_EQ(stored[1][3], "old");  // subject 2 kept its previous row
    EXPECT_EQ(stored[2][5], "0000000000000000000000000000803F");
}

TEST_F(VectorStoreTest, SearchByCosineWithinNamespaceModelAndKind) {
    auto store = open("local", "model-a", 2);
    auto other_model = open("local", "model-b", 2);
    ASSERT_TRUE(store->vec_insert_batch({
        record(1, "local", {{1, 0}}),
        record(2, "local", {{0, 1}}),
        record(3, "local", {{-1, 0}}),
        record(4, "team", {{1, 0}}),
    }));
    // Points almost the same way as the query, so it ranks just behind the exact match. Being an
    // entity, it also shows that a search without a kind mixes kinds.
    ASSERT_TRUE(store->vec_insert(id(5), SubstrateKind::Entity, "local", "entity.body", {{1, 0.01f}}));
    ASSERT_TRUE(other_model->vec_insert(id(6), SubstrateKind::Note, "local", "f", {{1, 0}}));

    auto hits = store->vec_search(query({1, 0}));
    ASSERT_TRUE(hits) << hits.error().to_string();
    // Subject 4 is missing because of its namespace and subject 6 because of its model, although
    // both match the query exactly.
    ASSERT_EQ(ids_of(*hits), (std::vector<Uuid>{id(1), id(5), id(2), id(3)}));
    // The scores fit (1 + cosine) / 2 scaled by 2^32: the same direction gives 4294967296, a right
    // angle 2147483648 and the opposite direction 0. The top score is one more than a 32-bit
    // unsigned integer can hold.
    EXPECT_EQ((*hits)[0].score, 4294967296);
    EXPECT_EQ((*hits)[2].score, 2147483648);
    EXPECT_EQ((*hits)[3].score, 0);
    // Positions count from 1, so the hit at index 3 has position 4.
    EXPECT_EQ((*hits)[3].position, 4u);

    auto kind = query({1, 0});
    kind.kind = SubstrateKind::Entity;
    EXPECT_EQ(ids_of(*store->vec_search(kind)), std::vector<Uuid>{id(5)});
    auto team = query({1, 0});
    team.namespace_ = "team";
    EXPECT_EQ(ids_of(*store->vec_search(team)), std::vector<Uuid>{id(4)});
    // A model named in the request replaces the store's own, so the model-a store finds the
    // model-b row.
    auto model = query({1, 0});
    model.embedding_model = "model-b";
    EXPECT_EQ(ids_of(*store->vec_search(model)), std::vector<Uuid>{id(6)});
    EXPECT_EQ(store->vec_search(query({1, 0}, 2))->size(), 2u);
    // A limit of zero is a valid request with no hits, not an error.
    EXPECT_TRUE(store->vec_search(query({1, 0}, 0))->empty());

    auto empty_filter = query({1, 0});
    // A filter that is present but has no conditions is treated like no filter, so all four hits
    // return.
    empty_filter.filter = VectorFilter{};
    EXPECT_EQ(store->vec_search(empty_filter)->size(), 4u);
}

TEST_F(VectorStoreTest, SearchRefusals) {
    auto store = open("local", "model-a", 3);
    ASSERT_TRUE(store->vec_insert(id(1), SubstrateKind::Note, "local", "f", {{1, 0, 0}}));

    auto filtered = query({1, 0, 0});
    filtered.filter = VectorFilter{{}, "x", {}};
    // This request breaks two rules, a filter and a second vector. The expected text shows that
    // the filter is refused first.
    filtered.query_vectors.push_back({1, 0, 0});
    auto two = query({1, 0, 0});
    two.query_vectors.push_back({0, 1, 0});
    // query() puts even an empty vector into the list, so the list has to be cleared to get a
    // request with no vector at all.
    auto none = query({});
    none.query_vectors.clear();

    struct Case {
        VectorSearchRequest request;
        std::string text;
    };
    // As with inserts, the last case is both too short and non-finite, and the length error wins.
    const std::vector<Case> cases = {
        {filtered, "unsupported operation for Vectors: vec_search (use search_with_filter for filtered queries)"},
        {two,
         "unsupported operation for Vectors: vec_search (sqlite-vec supports exactly one query vector per search)"},
        {none,
         "unsupported operation for Vectors: vec_search (sqlite-vec supports exactly one query vector per search)"},
        {query({1, 0, kNaN}),
         "invalid input for Vectors during vec_search: non-finite value at index 2: NaN (NaN/Inf "
         "values corrupt distance computations)"},
        {query({-kInf, 0, 0}),
         "invalid input for Vectors during vec_search: non-finite value at index 0: -inf "
         "(NaN/Inf values corrupt distance computations)"},
        {query({kNaN, 0}),
         "backend driver error in Vectors during vec_search: Wrong number of parameters passed to "
         "query. Got 2, needed 3"},
    };
    for (const auto& c : cases) {
        auto r = store->vec_search(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    // sqlite-vec refuses a k above 4096. The refusal reaches the caller as a driver error, not as
    // a shortened result.
    auto too_many = store->vec_search(query({1, 0, 0}, 5000));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, StorageError::Kind::Driver);

    raw().exec(
        "INSERT INTO vec_test_model (subject_id, namespace, kind, field, embedding_model, embedding) VALUES "
        "('not-a-uuid', 'local', 'note', 'f', 'model-a', vec_f32('[0, 1, 0]'))");
    // Only two rows are stored and the limit is 10, so the planted row is among the hits. Its id
    // cannot become a Uuid, and that fails the whole search instead of dropping the one row.
    auto bad = store->vec_search(query({1, 0, 0}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, StorageError::Kind::Driver);
    EXPECT_EQ(bad.error().operation, "vec_search");
}

TEST_F(VectorStoreTest, ExistenceCheckInChunks) {
    auto store = open("local", "model-a", 2);
    auto other_model = open("local", "model-b", 2);
    std::vector<VectorRecord> records;
    std::vector<Uuid> asked;
    // Subjects 0 to 399 go under "local" and only subject 400 under "team".
    for (int i = 0; i < 401; ++i) {
        records.push_back(record(i, i == 400 ? "team" : "local", {{1, 0}}));
        asked.push_back(id(i));
    }
    ASSERT_EQ(store->vec_insert_batch(records)->affected, 401u);
    ASSERT_TRUE(other_model->vec_insert(id(500), SubstrateKind::Note, "local", "f", {{1, 0}}));
    // A malformed id like this one makes a search fail, but the existence check below still
    // succeeds.
    raw().exec(
        "INSERT INTO vec_test_model (subject_id, namespace, kind, field, embedding_model, embedding) VALUES "
        "('not-a-uuid', 'local', 'note', 'f', 'model-a', vec_f32('[0, 1]'))");
    asked.push_back(id(0));    // twice
    asked.push_back(id(500));  // another model
    asked.push_back(id(999));  // no vector

    auto found = store->vec_batch_exists(asked, "local");
    ASSERT_TRUE(found) << found.error().to_string();
    // Of 404 ids asked, 400 remain: the repeated 0 counts once, 400 is in another namespace, 500
    // belongs to another model and 999 was never stored.
    EXPECT_EQ(found->size(), 400u);
    EXPECT_TRUE(found->contains(id(399)));
    EXPECT_FALSE(found->contains(id(400)));

    // The namespace argument decides, not the store's.
    auto team = store->vec_batch_exists({id(400), id(1)}, "team");
    // Subject 1 is stored only under "local", so it drops out here.
    EXPECT_EQ(*team, std::unordered_set<Uuid>{id(400)});
    EXPECT_TRUE(store->vec_batch_exists({}, "local")->empty());
}

TEST_F(VectorStoreTest, DefaultOperations) {
    auto store = open("local", "model-a", 2);
    // Nothing is stored yet, so an update also works as a first insert. The second update replaces
    // that row, field included.
    ASSERT_TRUE(store->vec_update(id(1), SubstrateKind::Note, "local", "f", {{1, 0}}));
    ASSERT_TRUE(store->vec_update(id(1), SubstrateKind::Note, "local", "g", {{0, 1}}));
    EXPECT_EQ(store->vec_count(), 1u);
    EXPECT_EQ(rows().at(0).at(3), "g");

    EXPECT_EQ(*store->search_with_filter(query({1, 0}), VectorFilter{}), *store->vec_search(query({1, 0})));
    auto refused = store->search_with_filter(query({1, 0}), VectorFilter{{}, "text", {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "unsupported operation for Vectors: search_with_filter (filter pushdown not supported; set "
              "supports_filter=true only when overriding this method)");
    auto inner = query({1, 0});
    inner.filter = VectorFilter{{"f"}, "", {}};
    // The filter argument is empty, but the request carries one of its own. The error names
    // vec_search, which shows that the call was passed on with the request's filter intact.
    EXPECT_EQ(store->search_with_filter(inner, VectorFilter{}).error().operation, "vec_search");

    auto two = query({1, 0});
    two.query_vectors.push_back({0, 1});
    // Each request gets its own outcome, in request order: the refused one in the middle does not
    // stop the third.
    auto outcomes = store->search_batch({query({1, 0}), two, query({0, 1})});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0] && outcomes[2]);
    ASSERT_FALSE(outcomes[1]);
    EXPECT_EQ(outcomes[1].error().message, "sqlite-vec supports exactly one query vector per search");
    EXPECT_TRUE(store->search_batch({}).empty());

    // Asked twice, to show that the refusal stays the same on a repeated call.
    for (int i = 0; i < 2; ++i) {
        auto sweep = store->orphan_sweep();
        ASSERT_FALSE(sweep);
        EXPECT_EQ(sweep.error().to_string(),
                  "unsupported operation for Vectors: orphan_sweep (this backend does not support orphan sweep)");
    }
}

}  // namespace
}  // namespace vantu
