/*
 * Tests stats, get, query and verbs by calling their functions directly, without a registry. The
 * tests of the first three store records through the fixture's runtime, pass the namespace as a
 * plain argument and compare the JSON reply or the error text. Many comparisons are of whole
 * strings, so wording and the sorted key order of nlohmann::json are pinned too. The `verbs` test
 * needs no runtime, since it hands its catalog rows in.
 */
#include "vantu/pack_kg/inline_verbs.hpp"

#include "kg_fixture.hpp"
#include "vantu/db/pool.hpp"
#include "vantu/storage/event_store.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

class InlineVerbs : public KgRuntimeTest {
protected:
    // Folds reply and error into one string so that a test can compare either. Tests that parse
    // the result rely on success: an error text such as "not found: ..." is not JSON, so
    // json::parse throws.
    std::string get(const json& params, const ProposalLookup& proposals = {}) {
        auto r = get_verb(*rt_, "local", params, proposals);
        return r ? r->dump() : r.error().to_string();
    }
};

TEST_F(InlineVerbs, StatsCountsLiveRecordsOfTheNamespace) {
    EXPECT_EQ(stats_verb(*rt_, "local", json::object())->dump(), R"({"edges":0,"entities":0,"notes":0})");
    entity("11111111-0000-4000-8000-000000000001", "a", 1);
    const Uuid gone = entity("11111111-0000-4000-8000-000000000002", "b", 1);
    ASSERT_TRUE((*rt_->entity_store("local"))->delete_entity(gone, DeleteMode::Soft));
    entity("11111111-0000-4000-8000-000000000003", "c", 1, "remote");
    note("22222222-0000-4000-8000-000000000001");
    // Three entities were stored, but the soft-deleted one and the one in "remote" do not count,
    // which leaves 1.
    EXPECT_EQ(stats_verb(*rt_, "local", json::object())->dump(), R"({"edges":0,"entities":1,"notes":1})");
    EXPECT_EQ(stats_verb(*rt_, "local", {{"namespace", "local"}}).error().to_string(),
              "invalid input: bad params: unknown field `namespace`, there are no fields");
}

TEST_F(InlineVerbs, GetFindsEachSubstrate) {
    const Uuid e = entity("11111111-0000-4000-8000-000000000001", "Attention", 0);
    const Uuid n = note("22222222-0000-4000-8000-000000000001");
    const GraphEdge link = edge("33333333-0000-4000-8000-000000000001", e, n);
    Event ev = new_event("local", "create", EventKind::EntityCreated, SubstrateKind::Entity);
    ev.id = *parse_uuid("44444444-0000-4000-8000-000000000001");
    ASSERT_TRUE((*rt_->event_store("local"))->append_event(ev));

    // A name matches whatever its case: "attention" finds "Attention". The helper stored 0 as the
    // creation time, hence the epoch below.
    auto entity_reply = json::parse(get({{"id", "attention"}}));
    EXPECT_EQ(entity_reply["id"], format_uuid(e));
    EXPECT_EQ(entity_reply["created_at"], "1970-01-01T00:00:00.000000Z");
    // The first eight digits of a UUID are enough to find a record. A note answers with its own
    // kind, while edges and events answer "edge" and "event" and carry the finer value in
    // `relation` and `event_kind`.
    EXPECT_EQ(json::parse(get({{"id", "22222222"}}))["kind"], "observation");
    auto edge_reply = json::parse(get({{"id", format_uuid(link.id)}}));
    EXPECT_EQ(edge_reply["kind"], "edge");
    EXPECT_EQ(edge_reply["relation"], "annotates");
    auto event_reply = json::parse(get({{"id", "44444444"}}));
    EXPECT_EQ(event_reply["kind"], "event");
    EXPECT_EQ(event_reply["event_kind"], "entity_created");

    const std::string missing = "55555555-0000-4000-8000-000000000001";
    EXPECT_EQ(get({{"id", missing}}), "not found: " + missing);
    // No stored record has this prefix, so the reply is the object that the proposal lookup
    // returns.
    EXPECT_EQ(get({{"id", "abcdef12"}},
                  [](std::string_view id) -> std::expected<std::optional<json>, RuntimeError> {
                      return std::optional<json>(json{{"kind", "proposal"}, {"proposal_id", id}});
                  }),
              R"({"kind":"proposal","proposal_id":"abcdef12"})");
    EXPECT_EQ(get({{"id", "x"}, {"help", false}}), "invalid input: bad params: unknown field `help`, expected `id`");
}

// A read that fails is answered with its error, whatever form the id takes,
// never with "not found": here every read of a second runtime on the same
// file waits in vain for its pool's only reader, which the test holds.
TEST_F(InlineVerbs, GetReportsAFailedReadAsItsError) {
    const Uuid e = entity("11111111-0000-4000-8000-000000000001", "Attention", 0);
    // One reader and a 20 ms wait make each blocked read fail quickly, and the wait reappears in
    // the expected text.
    auto pool =
        Pool::open({.path = dir_ / "graph.db", .acquire_timeout = std::chrono::milliseconds(20), .max_readers = 1});
    ASSERT_TRUE(pool) << pool.error().to_string();
    auto shared = std::make_shared<RuntimeShared>();
    shared->storage = StorageBackend{*pool, true};
    shared->embedders = rt_->embedders();
    const Runtime starved(rt_->config(), std::move(shared));
    // Must stay in scope until the loop ends; once released, the reader would be free and the
    // reads would succeed.
    auto held = (*pool)->acquire_reader();
    ASSERT_TRUE(held) << held.error().to_string();
    for (const std::string& id : {format_uuid(e), std::string("11111111"), std::string("attention")}) {
        auto r = get_verb(starved, "local", {{"id", id}}, {});
        // The streamed text is evaluated only when the assertion fails, which is when r holds a
        // value, so r->dump() is valid here.
        ASSERT_FALSE(r) << id << ": " << r->dump();
        EXPECT_NE(r.error().to_string().find("Pool exhausted: no reader available after 20ms"), std::string::npos)
            << id << ": " << r.error().to_string();
    }
}

TEST_F(InlineVerbs, GetNeverReturnsAnotherNamespacesNote) {
    // Built by hand because the fixture's note helper writes to "local" only.
    Note other;
    other.id = *parse_uuid("66666666-0000-4000-8000-000000000001");
    other.namespace_ = "remote";
    other.kind = "observation";
    other.status = "active";
    other.content = "c";
    ASSERT_TRUE((*rt_->note_store("remote"))->upsert_note(other));
    EXPECT_EQ(get({{"id", format_uuid(other.id)}}), "not found: " + format_uuid(other.id));
}

TEST_F(InlineVerbs, QueryRunsInTheNamespaceWithinItsLimit) {
    // The digit completes the first group of eight, so i = 2 gives "11111112-0000-...". This holds
    // for one-digit values of i only.
    for (int i = 0; i < 3; ++i)
        entity("1111111" + std::to_string(i) + "-0000-4000-8000-000000000001", "n" + std::to_string(i), i);
    entity("22222222-0000-4000-8000-000000000001", "other", 1, "remote");
    auto all = query_verb(*rt_, "local", {{"query", "MATCH (a) RETURN a.name"}});
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ((*all)["rows"].size(), 3u);
    EXPECT_FALSE(all->contains("warnings"));
    // A limit of 0 is taken literally and gives no rows; it does not mean "unlimited". A large
    // one, such as 20000 below, is accepted.
    auto none = query_verb(*rt_, "local", {{"query", "MATCH (a) RETURN a.name"}, {"limit", 0}});
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_EQ((*none)["rows"].size(), 0u);
    EXPECT_TRUE(query_verb(*rt_, "local", {{"query", "MATCH (a) RETURN a.name"}, {"limit", 20000}}));

    EXPECT_EQ(query_verb(*rt_, "local", {{"query", "q"}, {"limit", -1}}).error().to_string(),
              "invalid input: bad params: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(query_verb(*rt_, "local", {{"query", "q"}, {"limit", 2.5}}).error().to_string(),
              "invalid input: bad params: invalid type: floating point `2.5`, expected u64");
    EXPECT_TRUE(query_verb(*rt_, "local", {{"query", "MATCH ("}}).error().to_string().starts_with("query: "));
}

TEST(KgVerbsVerb, FiltersIgnoreCaseButNotBlanks) {
    const std::vector<CatalogRow> rows = {{"kg", "get", "Fetch", "Assertive"},
                                          {"kg", "create", "Create", "Commissive"},
                                          {"gtd", "task", "T", "Assertive"}};
    EXPECT_EQ(verbs_verb({{"category", "assertive"}}, rows)->at("total"), 2);
    EXPECT_EQ(verbs_verb({{"category", "Assertive "}}, rows)->dump(), R"({"total":0,"verbs":[]})");
    // "KG" matches both kg rows, which keep their order, so index 1 is `create`. Unlike stats,
    // this verb accepts a `namespace` field.
    auto kg = verbs_verb({{"pack", "KG"}, {"namespace", "x"}}, rows);
    ASSERT_TRUE(kg);
    EXPECT_EQ((*kg)["verbs"][1].dump(),
              R"({"category":"Commissive","description":"Create","pack":"kg","verb":"create"})");
    EXPECT_EQ(verbs_verb({{"category", 5}}, rows).error().to_string(),
              "invalid input: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace vantu::kg
