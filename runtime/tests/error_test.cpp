/*
 * Pins the exact display text, kind, debug form and JSON form of the runtime's error values. A
 * table pairs errors, built through a factory or directly from a payload struct, with the string
 * that to_string must give. The other tests check that kind() agrees with the payload held and
 * that get<T>() reaches it, that one error can be carried inside another, and how VantuError is
 * serialized. The cases are independent of each other, so a row can be added or changed on its
 * own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vantu/runtime/error.hpp"

namespace vantu {
namespace {

using E = RuntimeError;

// Dereferences the parse result without checking it, so it must be given well-formed UUID text, as
// the two literals below are.
Uuid uuid_of(std::string_view text) { return *parse_uuid(text); }

// Payloads of different types can share one table because each converts to RuntimeError when its
// pair is built.
TEST(RuntimeError, DisplayTexts) {
    // The first eight digits of the two ids differ, since the ambiguous-prefix row expects each
    // match cut to eight characters: 123e4567 and abcdef01.
    const Uuid a = uuid_of("123e4567-e89b-12d3-a456-426614174000");
    const Uuid b = uuid_of("abcdef01-0000-4000-8000-000000000001");
    // Some rows fix edge cases. An empty migration message, dependency list or match list leaves
    // the text ending in a colon and a space. Two missing dependencies are joined by "; ", and a
    // cycle is printed in the order given. A VantuError shows its message alone, without code or
    // details, and NamespaceMismatch reads the same for both ids, so the id does not reach the
    // text.
    const std::pair<RuntimeError, std::string> cases[] = {
        {StorageError::timeout("pool_writer.execute_batch"), "storage: timeout during pool_writer.execute_batch"},
        {DbError::migration(17, ""), "sqlite: migration v17 failed: "},
        {QueryError::parse(4, "unexpected token"), "query: parse error at position 4: unexpected token"},
        {E::not_found("entity x"), "not found: entity x"},
        {E::invalid_input("bad"), "invalid input: bad"},
        {E::unconfigured("embedding model"), "unconfigured: embedding model is not set"},
        {E::unknown_model("foo"), "unknown embedding model: foo"},
        {EmbedError(EmbedError::DimensionMismatch{384, 768}), "embedding: dimension mismatch: expected 384, got 768"},
        {E::ambiguous("two"), "ambiguous: two"},
        {FusionError::custom_requires_runtime("x"),
         "fusion: custom strategy 'x' requires runtime FusionRegistry dispatch"},
        {E::internal("boom"), "internal: boom"},
        {MissingPackDependency{"kg", "memory"},
         "missing pack dependency: pack 'kg' requires 'memory', but 'memory' is not in the loaded pack set"},
        {MissingPackDependencies{{{"kg", "memory"}, {"brain", "kg"}}},
         "missing pack dependencies: pack 'kg' requires 'memory', but 'memory' is not in the loaded pack set; "
         "pack 'brain' requires 'kg', but 'kg' is not in the loaded pack set"},
        {MissingPackDependencies{}, "missing pack dependencies: "},
        {CircularPackDependency{{"a", "b", "a"}}, "circular dependency detected among packs: a -> b -> a"},
        {E::PackRedeclared{"kg", 0, 3}, "pack 'kg' registered twice (indices 0 and 3)"},
        {E::VerbCollision{"recall", "memory", "brain"},
         "verb collision: verb recall declared by both pack memory and pack brain; rename one handler or use "
         "Visibility::Subhandler for internal verbs"},
        {E::permission_denied("kg.delete", "read only"), "permission denied for verb kg.delete: read only"},
        {VantuError{ErrorKind::Conflict, "just the message", ErrorCode{ErrorDomain::Db, 7}, Details{}.add("k", "v")},
         "just the message"},
        {E::NamespaceMismatch{a}, "not found in this namespace"},
        {E::NamespaceMismatch{b}, "not found in this namespace"},
        {E::AmbiguousPrefix{"12", {a, b}}, "ambiguous prefix 12: matches 123e4567, abcdef01"},
        {E::AmbiguousPrefix{"zz", {}}, "ambiguous prefix zz: matches "},
        {E::CrossBackendMergeUnsupported{a, b, "sqlite", "remote"},
         "cross-backend merge is not supported: into_id 123e4567-e89b-12d3-a456-426614174000 is on backend "
         "'sqlite', from_id abcdef01-0000-4000-8000-000000000001 is on backend 'remote'. Both entities must be on "
         "the same backend to merge."},
        {E::UnknownRemote{"origin"}, "unknown remote: origin"},
        {E::RemoteCacheMissing{"origin", "team"}, "remote cache missing for remote=origin namespace=team"},
        {E::AmbiguousId{"1234", 3}, "ambiguous id 1234: matched 3 records"},
        {E::CrossNamespaceWrite{"team:remote"},
         "cross-namespace write denied: cannot write to remote namespace team:remote"},
        {E::RemoteFetchError{"origin", "git failed"}, "remote fetch error for remote=origin: git failed"},
        {E::WriteBudgetExceeded{10, 12}, "write budget exceeded: max_new_entries=10, attempted_new_entries=12"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run lists
    // every text that changed.
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

// If kind() and the payload ever stopped lining up, a caller that switches on the kind and then
// calls get<T>() would receive a null pointer.
TEST(RuntimeError, KindFollowsVariantOrderAndPayloadIsReachable) {
    RuntimeError e = StorageError::not_found(StorageCapability::Notes, "note", "abc");
    EXPECT_EQ(e.kind(), E::Kind::Storage);
    // Asserted because the next line dereferences the pointer.
    ASSERT_NE(e.get<StorageError>(), nullptr);
    EXPECT_EQ(e.get<StorageError>()->kind, StorageError::Kind::NotFound);
    // The outer type decides here: the value holds a StorageError, so asking for E::NotFound gives
    // null even though the storage error's own kind is NotFound.
    EXPECT_EQ(e.get<E::NotFound>(), nullptr);
    EXPECT_EQ(RuntimeError(E::WriteBudgetExceeded{1, 2}).kind(), E::Kind::WriteBudgetExceeded);
    EXPECT_EQ(E::permission_denied("v", "r").kind(), E::Kind::PermissionDenied);
    EXPECT_EQ(RuntimeError(VantuError{}).kind(), E::Kind::Vantu);
    EXPECT_EQ(E::permission_denied("v", "r").debug(), R"(PermissionDenied { verb: "v", reason: "r" })");
    EXPECT_EQ(E::not_found("x").debug(), R"(NotFound("x"))");
}

TEST(RuntimeError, CarriedAsSourceOfAnotherError) {
    // The inner error's display text, its "internal: " prefix included, follows the outer text.
    // There is no "storage: " prefix because the outer value is a StorageError itself, not one
    // wrapped in a RuntimeError.
    StorageError outer = StorageError::driver(StorageCapability::Sql, "tx.query_row", E::internal("inner"));
    EXPECT_EQ(outer.to_string(), "backend driver error in Sql during tx.query_row: internal: inner");
}

TEST(VantuError, CodeAndJsonForm) {
    EXPECT_EQ((ErrorCode{ErrorDomain::Db, 7}).to_string(), "db:7");
    // The largest 32-bit unsigned number must print as such and not turn into -1.
    EXPECT_EQ((ErrorCode{ErrorDomain::Types, 4294967295u}).to_string(), "types:4294967295");

    const std::pair<ErrorKind, std::string> kinds[] = {
        {ErrorKind::NotFound, "not_found"},        {ErrorKind::InvalidInput, "invalid_input"},
        {ErrorKind::Unauthorized, "unauthorized"}, {ErrorKind::Conflict, "conflict"},
        {ErrorKind::Unavailable, "unavailable"},   {ErrorKind::Internal, "internal"},
    };
    for (const auto& [k, name] : kinds) EXPECT_EQ(as_str(k), name);

    // An absent code or absent details are written as null rather than left out, so the four keys
    // are there in both forms.
    VantuError bare{ErrorKind::NotFound, "gone", std::nullopt, std::nullopt};
    EXPECT_EQ(nlohmann::ordered_json(bare).dump(),
              R"({"kind":"not_found","message":"gone","code":null,"details":null})");

    // The keys are added as z, then a, and ordered_json keeps insertion order, so a sorted output
    // would fail here.
    VantuError full{ErrorKind::Conflict, "taken", ErrorCode{ErrorDomain::Query, 12},
                    Details{}.add("z", "1").add("a", "2")};
    EXPECT_EQ(nlohmann::ordered_json(full).dump(),
              R"({"kind":"conflict","message":"taken","code":"query:12","details":{"z":"1","a":"2"}})");
    // Plain nlohmann::json sorts object keys, so this comparison depends on keys and values but
    // not on the order in which they were added.
    nlohmann::json plain = full;
    EXPECT_EQ(plain["details"], (nlohmann::json{{"a", "2"}, {"z", "1"}}));
    EXPECT_EQ(plain["code"], "query:12");
}

}  // namespace
}  // namespace vantu
