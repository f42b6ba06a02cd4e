/*
 * Drives the `list` verb through the dispatcher and checks row order, filters, paging and refusal
 * text for entities, notes, edges and events. Each test first seeds records with fixed ids, then
 * calls the verb and reads one key from the returned rows, so the expected result can be written
 * as a literal list. Order matters in nearly all of these comparisons, because `field` keeps the
 * order of the reply. Most records go in through the stores directly, which lets a test choose
 * timestamps that the verb then sorts and prints.
 */
#include <fmt/format.h>

#include "kg_fixture.hpp"
#include "vantu/storage/event_store.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

class ListVerb : public KgDispatchTest {
protected:
    // The base class must be named here: this one-argument overload hides the inherited `call`, so
    // an unqualified two-argument call would not compile.
    std::expected<json, RuntimeError> call(json params) { return KgDispatchTest::call("list", std::move(params)); }
    std::string fail(json params) { return KgDispatchTest::fail("list", std::move(params)); }
    // Returns the value of `key` from each row in reply order, with non-string values turned into
    // JSON text. The key must exist in the rows, since indexing a const json object does not add a
    // missing one. A failed call is recorded as a test failure and gives an empty vector, so a
    // check that expects no rows cannot hide an error.
    std::vector<std::string> field(json params, const char* key) {
        auto r = call(std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<std::string> out;
        if (r)
            for (const auto& item : *r)
                out.push_back(item[key].is_string() ? item[key].get<std::string>() : item[key].dump());
        return out;
    }
    // Both timestamps get the same value, so the order does not depend on which one is sorted by.
    // ASSERT_TRUE returns only from this helper, so after a failed insert the test itself goes on.
    void tagged(const std::string& id, const std::string& name, std::int64_t created, std::vector<std::string> tags,
                std::string kind = "concept") {
        Entity e;
        e.id = *parse_uuid(id);
        e.namespace_ = "local";
        e.kind = std::move(kind);
        e.name = name;
        e.tags = std::move(tags);
        e.created_at = e.updated_at = created;
        ASSERT_TRUE((*rt_->entity_store("local"))->upsert_entity(e));
    }
    // One number sets the id, the name and the timestamps, so a higher `n` means a newer note. The
    // id is zero-padded to the twelve digits of the last UUID group: 3 gives 000000000003.
    void message(int n, json props, std::string kind = "question") {
        Note note;
        note.id = *parse_uuid(fmt::format("22222222-0000-4000-8000-{:012}", n));
        note.namespace_ = "local";
        note.kind = std::move(kind);
        note.status = "active";
        note.name = "m" + std::to_string(n);
        note.content = "c";
        note.properties = std::move(props);
        note.created_at = note.updated_at = n;
        ASSERT_TRUE((*rt_->note_store("local"))->upsert_note(note));
    }
};

TEST_F(ListVerb, EntitiesNewestFirstWithFiltersAndRefusals) {
    tagged("11111111-0000-4000-8000-000000000001", "old", 1, {"Rust"});
    tagged("11111111-0000-4000-8000-000000000002", "mid", 2, {"ml"}, "person");
    tagged("11111111-0000-4000-8000-000000000003", "new", 3, {});
    // This one sits in another namespace and must stay out of the results below, which expect
    // three entities at most.
    entity("11111111-0000-4000-8000-000000000004", "elsewhere", 4, "remote");

    EXPECT_EQ(field({{"kind", "entity"}}, "name"), (std::vector<std::string>{"new", "mid", "old"}));
    // The kind is trimmed and matched without regard to case. Offset 1 skips "new" and limit 1
    // then takes "mid".
    EXPECT_EQ(field({{"kind", " Entity "}, {"limit", 1}, {"offset", 1}}, "name"), std::vector<std::string>{"mid"});
    EXPECT_EQ(field({{"kind", "entity"}, {"limit", 0}}, "name"), std::vector<std::string>{});
    EXPECT_EQ(field({{"kind", "person"}}, "name"), std::vector<std::string>{"mid"});
    // One matching tag is enough and case is ignored: the stored "Rust" answers to "rust",
    // although no entity has "nope".
    EXPECT_EQ(field({{"kind", "entity"}, {"tags", {"rust", "nope"}}}, "name"), std::vector<std::string>{"old"});
    // An empty tag list means no tag filter, not a filter that nothing can match.
    EXPECT_EQ(field({{"kind", "entity"}, {"tags", json::array()}}, "name").size(), 3u);
    EXPECT_EQ(field({{"kind", "entity"}, {"note_kind", ""}}, "name").size(), 3u);
    // Timestamps are microseconds since the Unix epoch, so 3 is printed as .000003 seconds.
    EXPECT_EQ(field({{"kind", "entity"}}, "created_at")[0], "1970-01-01T00:00:00.000003Z");

    EXPECT_EQ(fail({{"kind", "entity"}, {"note_kind", "insight"}}),
              "invalid input: note_kind filter is not valid when kind=entity; use kind=note to list notes");
    EXPECT_EQ(fail({{"kind", "concept"}, {"entity_kind", "person"}}),
              "invalid input: kind=concept contradicts entity_kind=person; pick one");
    // `rfind(text, 0)` looks only at position 0, so a result of 0 means the message starts with
    // that text. The remaining field names are left open.
    EXPECT_EQ(fail({{"kind", "entity"}, {"limt", 5}})
                  .rfind("invalid input: bad params: unknown field `limt`, expected one of `kind`, `limit`", 0),
              0u)
        << fail({{"kind", "entity"}, {"limt", 5}});
    // A negative limit is refused while the params are read, whereas 0 is a valid limit.
    EXPECT_EQ(fail({{"kind", "entity"}, {"limit", -1}}).rfind("invalid input: bad params: ", 0), 0u);
}

TEST_F(ListVerb, MessageFiltersScanNotes) {
    const std::string thread = "abcdef12-0000-4000-8000-000000000001";
    // The two ids share their first eight characters and differ only in the last digit, which
    // separates whole comparison from prefix comparison.
    const std::string sibling = "abcdef12-0000-4000-8000-000000000002";
    message(1, {{"thread_id", thread}, {"read", true}, {"direction", "inbound"}});
    message(2, {{"thread_id", sibling}, {"read", "yes"}});
    // With seven characters, this value must match neither "abcdef12" nor a full id, only its own
    // exact text.
    message(3, {{"thread_id", "abcdef1"}});
    message(4, json::object(), "observation");
    message(5, {{"thread_id", thread}}, "observation");

    // Full ids compare whole; shorter references by their first 8 bytes.
    EXPECT_EQ(field({{"kind", "question"}, {"thread_id", thread}}, "name"), std::vector<std::string>{"m1"});
    EXPECT_EQ(field({{"kind", "question"}, {"thread_id", "abcdef12"}}, "name"), (std::vector<std::string>{"m2", "m1"}));
    // A short reference is not a free prefix: the first eight bytes of m1 are "abcdef12", which
    // differs from "abcdef1".
    EXPECT_EQ(field({{"kind", "question"}, {"thread_id", "abcdef1"}}, "name"), std::vector<std::string>{"m3"});
    EXPECT_EQ(field({{"kind", "note"}, {"thread_id", thread}}, "name"), (std::vector<std::string>{"m5", "m1"}));
    // Whatever is not boolean true counts as unread: m2 holds the string "yes", m3 and m5 lack the
    // key, and m4 has no properties.
    EXPECT_EQ(field({{"kind", "note"}, {"read", false}}, "name"), (std::vector<std::string>{"m5", "m4", "m3", "m2"}));
    // The unread notes are m5, m4, m3, m2; skipping two and taking one leaves m3.
    EXPECT_EQ(field({{"kind", "note"}, {"read", false}, {"limit", 1}, {"offset", 2}}, "name"),
              std::vector<std::string>{"m3"});
    EXPECT_EQ(field({{"kind", "note"}, {"direction", "inbound"}}, "name"), std::vector<std::string>{"m1"});
    // Unlike the kind, the direction is compared with case.
    EXPECT_EQ(field({{"kind", "note"}, {"direction", "Inbound"}}, "name"), std::vector<std::string>{});
    EXPECT_EQ(field({{"kind", "note"}, {"limit", 0}}, "name"), std::vector<std::string>{});
    EXPECT_EQ(field({{"kind", "observation"}}, "name"), (std::vector<std::string>{"m5", "m4"}));
    EXPECT_EQ(fail({{"kind", "observation"}, {"note_kind", "insight"}}),
              "invalid input: kind=observation contradicts note_kind=insight; pick one");
}

TEST_F(ListVerb, EdgesOldestFirstIgnoringOffset) {
    const Uuid a = entity("11111111-0000-4000-8000-000000000001", "Alpha", 1);
    const Uuid b = entity("11111111-0000-4000-8000-000000000002", "Beta", 2);
    edge("33333333-0000-4000-8000-000000000001", a, b);
    edge("33333333-0000-4000-8000-000000000002", b, a);

    const auto all = field({{"kind", "edge"}}, "id");
    ASSERT_EQ(all.size(), 2u);
    // The offset is accepted but has no effect on edges: 5 is past the end of two rows, yet the
    // full list comes back.
    EXPECT_EQ(field({{"kind", "edge"}, {"offset", 5}}, "id"), all);
    // An endpoint may be given by entity name in any case. "alpha" resolves to `a`, the source of
    // the first edge only.
    EXPECT_EQ(field({{"kind", "edge"}, {"source_id", "alpha"}}, "id"),
              std::vector<std::string>{"33333333-0000-4000-8000-000000000001"});
    // A known relation that no edge uses gives an empty list, while an unknown word is refused.
    EXPECT_EQ(field({{"kind", "edge"}, {"relations", {"contains"}}}, "id"), std::vector<std::string>{});
    EXPECT_EQ(fail({{"kind", "edge"}, {"relations", {"likes"}}}).rfind("invalid input: unknown relation", 0), 0u);
    EXPECT_EQ(fail({{"kind", "edge"}, {"target_id", "Gamma"}}).rfind("succeeded", 0), std::string::npos);
}

TEST_F(ListVerb, EventsNewestFirstWithOutcomeScan) {
    auto store = *rt_->event_store("local");
    // Odd events are denied and even ones succeed, with timestamps 10, 20, 30 and 40.
    for (int i = 1; i <= 4; ++i) {
        Event ev = new_event("local", "create", EventKind::EntityCreated, SubstrateKind::Entity);
        ev.id = *parse_uuid(fmt::format("44444444-0000-4000-8000-{:012}", i));
        ev.created_at = i * 10;
        ev.outcome = i % 2 ? EventOutcome::Denied : EventOutcome::Success;
        ASSERT_TRUE(store->append_event(ev));
    }
    const auto id = [](int i) { return fmt::format("44444444-0000-4000-8000-{:012}", i); };
    EXPECT_EQ(field({{"kind", "event"}}, "id"), (std::vector<std::string>{id(4), id(3), id(2), id(1)}));
    // Limit 0 still returns the newest event here, whereas entities and notes give an empty list
    // for it.
    EXPECT_EQ(field({{"kind", "event"}, {"limit", 0}}, "id"), std::vector<std::string>{id(4)});
    // `since` is exclusive: the event stamped exactly 20 is left out.
    EXPECT_EQ(field({{"kind", "event"}, {"since", 20}}, "id"), (std::vector<std::string>{id(4), id(3)}));
    EXPECT_EQ(field({{"kind", "event"}, {"outcome", "denied"}}, "id"), (std::vector<std::string>{id(3), id(1)}));
    // The offset counts rows that passed the outcome filter. The denied events are 3 and 1, so
    // skipping one leaves 1; skipping before filtering would have dropped event 4 and kept both.
    EXPECT_EQ(field({{"kind", "event"}, {"outcome", "denied"}, {"offset", 1}}, "id"), std::vector<std::string>{id(1)});
    EXPECT_EQ(field({{"kind", "event"}}, "created_at")[0], "1970-01-01T00:00:00.000040Z");
    EXPECT_EQ(fail({{"kind", "event"}, {"outcome", "maybe"}}),
              "invalid input: unknown outcome maybe; valid: success | denied | error");
}

}  // namespace
}  // namespace vantu::kg
