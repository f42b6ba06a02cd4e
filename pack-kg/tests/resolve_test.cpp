/*
 * Covers how the text a caller sends is turned into one record: a full identifier is taken as it
 * is, eight hexadecimal digits are looked up as an identifier prefix, and other text is compared
 * with entity names. A second fixture runs the same name lookup through the verbs, where many
 * longer names share its start. The last test goes the other way and finds which kind of record an
 * identifier belongs to. All lookups are made in the "local" namespace, so records in "remote"
 * must stay out of reach.
 */
#include "vantu/pack_kg/resolve.hpp"

#include <fmt/format.h>

#include "kg_fixture.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {
namespace {

class ResolveRecordId : public KgRuntimeTest {
protected:
    // Success and failure both come back as text, so an expectation can name either the identifier
    // or the exact error.
    std::string resolve(std::string_view text) {
        auto r = resolve_record_id(*rt_, "local", text);
        return r ? format_uuid(*r) : r.error().to_string();
    }
};

TEST_F(ResolveRecordId, FullIdentifiersNeedNoRecord) {
    // Nothing is stored under this identifier. Upper case, braces and the urn form are all reduced
    // to the plain lower-case form without a lookup.
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string form : {std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), "{" + id + "}", "urn:uuid:" + id})
        EXPECT_EQ(resolve(form), id) << form;
}

TEST_F(ResolveRecordId, PrefixesAcrossTables) {
    const Uuid n = note("aaaaaaaa-0000-4000-8000-000000000001");
    EXPECT_EQ(resolve("aaaaaaaa"), format_uuid(n));
    EXPECT_EQ(resolve("AAAAAAAA"), format_uuid(n));
    // The note and the entity now share the first eight digits. The message shortens each match to
    // eight characters, so the two listed entries look the same.
    entity("aaaaaaaa-0000-4000-8000-000000000002", "other", 1);
    EXPECT_EQ(resolve("aaaaaaaa"), "ambiguous prefix aaaaaaaa: matches aaaaaaaa, aaaaaaaa");
    EXPECT_EQ(resolve("bbbbbbbb"), "invalid input: no record matches prefix: bbbbbbbb");

    // Another namespace's record does not match; a deleted entity does not either.
    entity("cccccccc-0000-4000-8000-000000000001", "elsewhere", 1, "remote");
    EXPECT_EQ(resolve("cccccccc"), "invalid input: no record matches prefix: cccccccc");
    const Uuid gone = entity("dddddddd-0000-4000-8000-000000000001", "gone", 1);
    ASSERT_TRUE((*rt_->entity_store("local"))->delete_entity(gone, DeleteMode::Soft));
    EXPECT_EQ(resolve("dddddddd"), "invalid input: no record matches prefix: dddddddd");

    // A soft-deleted edge still matches.
    const GraphEdge link = edge("eeeeeeee-0000-4000-8000-000000000001", n, n);
    ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(link.id, DeleteMode::Soft));
    EXPECT_EQ(resolve("eeeeeeee"), format_uuid(link.id));
}

TEST_F(ResolveRecordId, NamesIgnoreCaseAndListNewestFirst) {
    const Uuid older = entity("11111111-0000-4000-8000-000000000001", "Attention", 1);
    EXPECT_EQ(resolve("attention"), format_uuid(older));
    // Only the whole name counts, so the beginning of "Attention" finds nothing.
    EXPECT_EQ(resolve("atten"), "not found: entity not found: atten");
    // Seven hexadecimal digits are a name, not a prefix.
    EXPECT_EQ(resolve("1111111"), "not found: entity not found: 1111111");
    // Same name in other letters, created later (2 against 1), so it is listed first in the
    // ambiguity message.
    entity("22222222-0000-4000-8000-000000000001", "ATTENTION", 2);
    EXPECT_EQ(resolve("Attention"), "ambiguous: ambiguous name Attention: found 2 entities [22222222, 11111111]");
    // Wildcards in the name match only themselves.
    EXPECT_EQ(resolve("a%"), "not found: entity not found: a%");
}

// An exact name is found behind any number of newer names that begin with
// it, by every verb that takes a name, whichever was created first.
class NameBehindPrefixes : public KgDispatchTest {
protected:
    nlohmann::json ok(std::string_view verb, nlohmann::json params) {
        auto r = call(verb, params);
        // The streamed message is evaluated only when the check fails, so error() is not touched
        // on a successful result. After a failure the caller gets null and the test carries on.
        EXPECT_TRUE(r) << verb << " " << params.dump() << ": " << r.error().to_string();
        return r ? *r : nlohmann::json();
    }
};

TEST_F(NameBehindPrefixes, ExactNameWinsInEveryVerb) {
    struct Case {
        std::string name, shouted;
        bool exact_first;
    };
    for (const Case& c : {Case{"Ledger", "LEDGER", true}, Case{"Journal", "JOURNAL", false}}) {
        SCOPED_TRACE(c.name);
        constexpr int kPrefixed = 101;
        // The prefixed names are created at times 1 to 101, so the exact name is either older than
        // all of them (0) or newer (102).
        const std::int64_t exact_at = c.exact_first ? 0 : kPrefixed + 1;
        // The first digit of every identifier separates the two rounds, because records of the
        // first round remain in the store during the second.
        const std::string tag = c.exact_first ? "1" : "2";
        const std::string exact = format_uuid(entity(tag + "0000000-0000-4000-8000-000000000000", c.name, exact_at));
        // Ends up holding the last prefixed entity, which serves as the far end of the link.
        std::string other;
        for (int i = 1; i <= kPrefixed; ++i)
            other = format_uuid(
                entity(fmt::format("{}0000000-0000-4000-8000-{:012d}", tag, i), fmt::format("{} {}", c.name, i), i));

        EXPECT_EQ(ok("get", {{"id", c.name}})["id"], exact);
        EXPECT_EQ(ok("update", {{"id", ascii_lower(c.name)}, {"description", "found"}})["id"], exact);
        // Reads the entity by identifier, to show that the update reached the exact name and not
        // one of its longer neighbours.
        EXPECT_EQ(get_entity(*rt_, "local", *parse_uuid(exact))->description, "found");
        const std::string edge =
            ok("link", {{"source_id", c.name}, {"target_id", other}, {"relation", "extends"}})["id"];
        const auto around = ok("neighbors", {{"id", c.name}});
        ASSERT_EQ(around.size(), 1u) << around.dump();
        EXPECT_EQ(around[0]["edge_id"], edge);

        // Two exact names are still ambiguous, whatever shares their start
        // (`get` answers a text that names no single record as not found).
        const std::string twin =
            format_uuid(entity(tag + "1111111-0000-4000-8000-000000000000", c.shouted, kPrefixed + 2));
        EXPECT_EQ(fail("neighbors", {{"id", c.name}}),
                  fmt::format("ambiguous: ambiguous name {}: found 2 entities [{}, {}]", c.name, twin.substr(0, 8),
                              exact.substr(0, 8)));
        // The twin must go before the delete by name below, or that name would still be ambiguous.
        // It is addressed by identifier for the same reason.
        ok("delete", {{"id", twin}, {"hard", true}});

        EXPECT_EQ(ok("delete", {{"id", c.name}})["deleted"], true);
        EXPECT_FALSE(get_entity(*rt_, "local", *parse_uuid(exact)));
        // 101 names beginning with this one are still stored, and none of them may stand in for
        // it.
        EXPECT_EQ(fail("get", {{"id", c.name}}), "not found: " + c.name);
    }
}

TEST_F(ResolveRecordId, InferredSubstrates) {
    using S = KindParam::Substrate;
    const Uuid e = entity("11111111-0000-4000-8000-000000000001", "one", 1);
    const Uuid n = note("22222222-0000-4000-8000-000000000001");
    const GraphEdge link = edge("33333333-0000-4000-8000-000000000001", n, e);
    const Uuid other = entity("44444444-0000-4000-8000-000000000001", "far", 1, "remote");
    auto infer = [&](const Uuid& id) -> std::string {
        // "as sent" takes the place of the caller's original text, which the error repeats instead
        // of the identifier.
        auto r = infer_record_kind(*rt_, "local", "as sent", id);
        if (!r) return r.error().to_string();
        EXPECT_FALSE(r->granular);
        // Anything that is neither entity nor note reads as "edge" here.
        return r->substrate == S::Entity ? "entity" : r->substrate == S::Note ? "note" : "edge";
    };
    EXPECT_EQ(infer(e), "entity");
    EXPECT_EQ(infer(n), "note");
    EXPECT_EQ(infer(link.id), "edge");
    EXPECT_EQ(infer(other), "not found: as sent");
    // Prefix resolution still matches a soft-deleted edge, but inferring its kind does not, so a
    // resolved identifier can fail at this later step.
    ASSERT_TRUE((*rt_->graph_store("local"))->delete_edge(link.id, DeleteMode::Soft));
    EXPECT_EQ(infer(link.id), "not found: as sent");
}

}  // namespace
}  // namespace vantu::kg
