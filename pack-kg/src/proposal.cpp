/*
 * Converts proposal changesets and proposal payloads between JSON and C++ values. Reading goes
 * through tables of fields: read_record checks a JSON value against a RecordSpec, and the builders
 * then fetch the fields by their position in the table. A compound changeset holds further
 * changesets, so read_changeset and read_changeset_steps call each other, and serializing,
 * validating and counting recurse in the same way. Errors travel back as text in std::expected,
 * and the first one ends the read.
 */
#include "vantu/pack_kg/proposal.hpp"

#include <array>

#include <fmt/format.h>

#include "vantu/pack_kg/link_params.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/types/event.hpp"

namespace vantu::kg {

namespace {

using namespace json_record;
using nlohmann::json;

// The position of a name is its variant number everywhere: it selects the spec in kVariants and
// the case in read_changeset, and serialize_changeset looks the name up by the index of the held
// alternative. All of these orders must change together.
constexpr std::array<std::string_view, 7> kVariantNames = {"add_entity",     "update_entity",    "add_edge", "add_note",
                                                           "merge_entities", "supersede_entity", "compound"};
constexpr std::string_view kEnumExpectation = "internally tagged enum ProposalChangesetRaw";

// Field checks return the error text, or nullopt when the value is acceptable. This one is
// attached to Text fields only, because get_ref throws on a JSON value that is not a string.
std::optional<std::string> check_id(const json& value) {
    auto id = parse_uuid(value.get_ref<const std::string&>());
    if (!id) return id.error().to_string();
    return std::nullopt;
}

// Dereferences without testing, so field i must be present and must already have passed check_id
// in its spec.
Uuid id_of(const Record& r, std::size_t i) { return *parse_uuid(*r.text(i)); }

std::optional<std::string> check_relation(const json& value) {
    auto r = edge_relation_from_json(value);
    if (!r) return r.error();
    return std::nullopt;
}

// Positions matter here and in the tables below: the builders read fields by index, so reordering
// or inserting an entry means changing the matching text(i), raw(i) and similar calls.
constexpr Field kEntityDraftFields[] = {
    {"kind", FieldType::Text, Presence::Required},
    {"name", FieldType::Text, Presence::Required},
    {"description", FieldType::Text},
    {"properties", FieldType::Any},
    {"tags", FieldType::TextList, Presence::Defaulted},
};
constexpr RecordSpec kEntityDraft{"EntityDraft", kEntityDraftFields, UnknownKeys::Ignore};

constexpr Field kNoteDraftFields[] = {
    {"kind", FieldType::Text, Presence::Required},
    {"content", FieldType::Text, Presence::Required},
    {"name", FieldType::Text},
    {"properties", FieldType::Any},
};
constexpr RecordSpec kNoteDraft{"NoteDraft", kNoteDraftFields, UnknownKeys::Ignore};

// The description is nullable because a patch tells three cases apart: key absent, key null and
// key with text. See patch() for how they are kept separate.
constexpr Field kPatchFields[] = {
    {"name", FieldType::Text},
    {"description", FieldType::NullableText, Presence::Defaulted},
    {"properties", FieldType::Any},
    {"tags", FieldType::TextList},
};
constexpr RecordSpec kPatch{"ProposalEntityPatch", kPatchFields, UnknownKeys::Ignore};

// This check and the two after it read the nested record only to find errors and drop the result.
// The builders read the same value again later and can then dereference without handling a
// failure.
std::optional<std::string> check_entity_draft(const json& v) {
    auto r = read_record(kEntityDraft, v);
    return r ? std::nullopt : std::optional<std::string>(r.error());
}
std::optional<std::string> check_note_draft(const json& v) {
    auto r = read_record(kNoteDraft, v);
    return r ? std::nullopt : std::optional<std::string>(r.error());
}
std::optional<std::string> check_patch(const json& v) {
    auto r = read_record(kPatch, v);
    return r ? std::nullopt : std::optional<std::string>(r.error());
}

constexpr Field kAddEntityFields[] = {{"entity", FieldType::Any, Presence::Required, check_entity_draft}};
constexpr Field kUpdateEntityFields[] = {
    {"id", FieldType::Text, Presence::Required, check_id},
    {"patch", FieldType::Any, Presence::Required, check_patch},
};
constexpr Field kAddEdgeFields[] = {
    {"source", FieldType::Text, Presence::Required, check_id},
    {"target", FieldType::Text, Presence::Required, check_id},
    {"relation", FieldType::Any, Presence::Required, check_relation},
    {"weight", FieldType::F32},
};
constexpr Field kAddNoteFields[] = {{"note", FieldType::Any, Presence::Required, check_note_draft}};
constexpr Field kMergeFields[] = {
    {"into", FieldType::Text, Presence::Required, check_id},
    {"from", FieldType::Text, Presence::Required, check_id},
};
constexpr Field kSupersedeFields[] = {
    {"old", FieldType::Text, Presence::Required, check_id},
    {"new", FieldType::Text, Presence::Required, check_id},
};
// Steps are read after the scan (each once) since they nest to any depth.
constexpr Field kCompoundFields[] = {{"steps", FieldType::Any, Presence::Required}};

// Indexed by variant number, in the same order as kVariantNames. The last member of each entry is
// a longer label for the variant.
constexpr RecordSpec kVariants[] = {
    {"AddEntity", kAddEntityFields, UnknownKeys::Ignore, "struct variant ProposalChangesetRaw::AddEntity"},
    {"UpdateEntity", kUpdateEntityFields, UnknownKeys::Ignore, "struct variant ProposalChangesetRaw::UpdateEntity"},
    {"AddEdge", kAddEdgeFields, UnknownKeys::Ignore, "struct variant ProposalChangesetRaw::AddEdge"},
    {"AddNote", kAddNoteFields, UnknownKeys::Ignore, "struct variant ProposalChangesetRaw::AddNote"},
    {"MergeEntities", kMergeFields, UnknownKeys::Ignore, "struct variant ProposalChangesetRaw::MergeEntities"},
    {"SupersedeEntity", kSupersedeFields, UnknownKeys::Ignore, "struct variant ProposalChangesetRaw::SupersedeEntity"},
    {"Compound", kCompoundFields, UnknownKeys::Ignore, "struct variant ProposalChangesetRaw::Compound"},
};

// Expects a value that check_entity_draft has accepted, which is why neither the record nor its
// required texts are tested. Absent tags become an empty list, and serialize_changeset leaves an
// empty list out again.
EntityDraft entity_draft(const json& v) {
    auto r = read_record(kEntityDraft, v);
    return EntityDraft{*r->text(0), *r->text(1), r->text(2), r->any(3),
                       r->texts(4).value_or(std::vector<std::string>{})};
}

NoteDraft note_draft(const json& v) {
    auto r = read_record(kNoteDraft, v);
    return NoteDraft{*r->text(0), *r->text(1), r->text(2), r->any(3)};
}

ProposalEntityPatch patch(const json& v) {
    auto r = read_record(kPatch, v);
    // The description starts as nullopt, meaning that the patch does not mention it, and is filled
    // in below only if the key was there.
    ProposalEntityPatch p{r->text(0), std::nullopt, r->any(2), r->texts(3)};
    if (const json* d = r->raw(1)) {
        // Both arms have type optional<string>, so the assignment always sets the outer optional.
        // A JSON null gives a set outer value with an empty inner one, which differs from an
        // absent key.
        p.description = d->is_null() ? std::optional<std::string>{} : std::optional<std::string>(d->get<std::string>());
    }
    return p;
}

// Turns a tag into a variant number. Names are accepted in every position, numbers only where
// allow_index is set, which is the case for the steps of a compound: there 2 means add_edge, and 7
// is rejected as out of range.
std::expected<std::size_t, std::string> variant_tag(const json& tag, bool allow_index) {
    if (tag.is_string()) return changeset_variant_from_str(tag.get_ref<const std::string&>());
    // A non-negative number may be stored as signed or unsigned JSON, and both count as an index.
    // Negative numbers and fractions fall through to the type error at the end.
    const bool index = tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0);
    if (allow_index && index) {
        const auto n = tag.get<std::uint64_t>();
        if (n < kVariantNames.size()) return static_cast<std::size_t>(n);
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 7", n));
    }
    return std::unexpected(invalid_type(tag, "variant identifier"));
}

// Applies the rule that the field tables do not cover, the weight of an added edge. A compound is
// searched depth first and the first error is returned; the other variants have nothing to check
// here.
std::optional<std::string> validate(const ProposalChangeset& c) {
    if (const auto* e = std::get_if<change::AddEdge>(&c.change)) return check_add_edge_weight(e->weight);
    if (const auto* comp = std::get_if<change::Compound>(&c.change)) {
        for (const auto& step : comp->steps) {
            if (auto err = validate(step)) return err;
        }
    }
    return std::nullopt;
}

// Accepts two shapes: an object whose "kind" member names the variant, or an array whose first
// element does. Both end in a record read with the variant's spec, so the code after the branches
// does not depend on the shape.
std::expected<ProposalChangeset, std::string> read_changeset(const json& value, bool allow_index) {
    std::size_t variant = 0;
    std::expected<Record, std::string> members = std::unexpected(std::string());
    if (value.is_object()) {
        auto tag = value.find("kind");
        if (tag == value.end()) return std::unexpected(std::string("missing field `kind`"));
        auto v = variant_tag(*tag, allow_index);
        if (!v) return std::unexpected(v.error());
        variant = *v;
        // The tag is removed from a copy because the caller's value is const and the tag is not a
        // field of the variant.
        json rest = value;
        rest.erase("kind");
        members = read_record(kVariants[variant], rest);
    } else if (value.is_array()) {
        if (value.empty()) return std::unexpected(std::string("missing field `kind`"));
        auto v = variant_tag(value[0], allow_index);
        if (!v) return std::unexpected(v.error());
        variant = *v;
        // Only the elements after the tag are passed on, so that element 1 of the array lines up
        // with field 0 of the spec. An array holding nothing but the tag passes on an empty array.
        members = read_record(kVariants[variant], json(json::array_t(value.begin() + 1, value.end())));
    } else {
        return std::unexpected(invalid_type(value, kEnumExpectation));
    }
    if (!members) return std::unexpected(members.error());
    const Record& r = *members;

    ProposalChangeset out;
    // The case numbers are positions in kVariantNames, and the indexes inside each case are
    // positions in that variant's field table. The dereferences rely on the fields being required
    // and on their checks having passed.
    switch (variant) {
        case 0: out.change = change::AddEntity{entity_draft(*r.raw(0))}; break;
        case 1: out.change = change::UpdateEntity{id_of(r, 0), patch(*r.raw(1))}; break;
        case 2:
            // The relation is parsed a second time here; check_relation has already shown that it
            // succeeds. The weight stays optional and is checked by validate below.
            out.change = change::AddEdge{id_of(r, 0), id_of(r, 1), *edge_relation_from_json(*r.raw(2)), r.f32(3)};
            break;
        case 3: out.change = change::AddNote{note_draft(*r.raw(0))}; break;
        case 4: out.change = change::MergeEntities{id_of(r, 0), id_of(r, 1)}; break;
        case 5: out.change = change::SupersedeEntity{id_of(r, 0), id_of(r, 1)}; break;
        // Reached for variant 6, compound, since variant_tag yields no number above that. Its
        // steps had no check in the spec, so this is the one case that can still fail while
        // building.
        default: {
            auto steps = read_changeset_steps(*r.raw(0));
            if (!steps) return std::unexpected(steps.error());
            out.change = change::Compound{std::move(*steps)};
        }
    }
    if (auto err = validate(out)) return std::unexpected(*err);
    return out;
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Steps are compared in order, so two compounds with the same steps in a different sequence are
// unequal. Nested compounds are compared the same way.
bool change::Compound::operator==(const Compound& o) const { return steps == o.steps; }

// Matches the whole name, with case counting. The error for an unknown name lists the accepted
// ones.
std::expected<std::size_t, std::string> changeset_variant_from_str(std::string_view text) {
    for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
        if (kVariantNames[i] == text) return i;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", text, expected_names(kVariantNames)));
}

std::expected<ProposalChangeset, std::string> changeset_from_value(const json& value) {
    // An outermost changeset must name its variant; a number is accepted only for steps inside a
    // compound.
    return read_changeset(value, false);
}

std::expected<ProposalChangeset, std::string> deserialize_changeset(std::string_view text) {
    auto value = parse_text(text);
    if (!value) return std::unexpected(value.error());
    return changeset_from_value(*value);
}

// Stops at the first bad step and returns its error without the step's position. An empty array is
// valid and gives a compound with no steps.
std::expected<std::vector<ProposalChangeset>, std::string> read_changeset_steps(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<ProposalChangeset> steps;
    steps.reserve(value.size());
    for (const auto& element : value) {
        // Each step may itself be a compound, in which case this call comes back here for the
        // inner list.
        auto step = read_changeset(element, true);
        if (!step) return std::unexpected(step.error());
        steps.push_back(std::move(*step));
    }
    return steps;
}

json serialize_changeset(const ProposalChangeset& changeset) {
    json out = json::object();
    // Relies on the alternatives of the change variant being declared in the order of
    // kVariantNames.
    out["kind"] = kVariantNames[changeset.change.index()];
    std::visit(
        [&out](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, change::AddEntity>) {
                json e = {{"kind", c.entity.kind}, {"name", c.entity.name}};
                // Optional members are left out when unset rather than written as null.
                if (c.entity.description) e["description"] = *c.entity.description;
                if (c.entity.properties) e["properties"] = *c.entity.properties;
                if (!c.entity.tags.empty()) e["tags"] = c.entity.tags;
                out["entity"] = std::move(e);
            } else if constexpr (std::is_same_v<T, change::UpdateEntity>) {
                out["id"] = format_uuid(c.id);
                json p = json::object();
                if (c.patch.name) p["name"] = *c.patch.name;
                // The key is written whenever the patch mentions the description, as null if the
                // inner optional is empty. Dropping the null would turn a cleared description into
                // an untouched one when read back.
                if (c.patch.description) p["description"] = optional_json(*c.patch.description);
                if (c.patch.properties) p["properties"] = *c.patch.properties;
                if (c.patch.tags) p["tags"] = *c.patch.tags;
                out["patch"] = std::move(p);
            } else if constexpr (std::is_same_v<T, change::AddEdge>) {
                out["source"] = format_uuid(c.source);
                out["target"] = format_uuid(c.target);
                out["relation"] = as_str(c.relation);
                // Unlike the optional members of entities and notes, an unset weight is written as
                // null. A set one is widened from float to double, so 0.1 comes out as about
                // 0.10000000149.
                out["weight"] = c.weight ? json(static_cast<double>(*c.weight)) : json(nullptr);
            } else if constexpr (std::is_same_v<T, change::AddNote>) {
                json n = {{"kind", c.note.kind}, {"content", c.note.content}};
                if (c.note.name) n["name"] = *c.note.name;
                if (c.note.properties) n["properties"] = *c.note.properties;
                out["note"] = std::move(n);
            } else if constexpr (std::is_same_v<T, change::MergeEntities>) {
                out["into"] = format_uuid(c.into);
                out["from"] = format_uuid(c.from);
            } else if constexpr (std::is_same_v<T, change::SupersedeEntity>) {
                out["old"] = format_uuid(c.old_id);
                out["new"] = format_uuid(c.new_id);
            } else {
                // The last branch has no type test, so an alternative added to the variant would
                // land here and must get its own branch first.
                json steps = json::array();
                for (const auto& s : c.steps) steps.push_back(serialize_changeset(s));
                out["steps"] = std::move(steps);
            }
        },
        changeset.change);
    return out;
}

// Counts the entities and notes that a changeset adds. Edges, updates, merges and supersessions
// count as 0, and a compound is the sum of its steps: one add_entity, one add_edge and a nested
// compound with two add_note give 3.
std::uint64_t count_new_entries(const ProposalChangeset& changeset) {
    if (std::holds_alternative<change::AddEntity>(changeset.change) ||
        std::holds_alternative<change::AddNote>(changeset.change))
        return 1;
    std::uint64_t n = 0;
    if (const auto* c = std::get_if<change::Compound>(&changeset.change)) {
        for (const auto& s : c->steps) n += count_new_entries(s);
    }
    return n;
}

namespace {

// Validates a whole changeset and discards it. The payload reader builds it again afterwards, so
// the tree is read twice in total, not twice per level.
std::optional<std::string> check_changeset(const json& v) {
    auto c = changeset_from_value(v);
    return c ? std::nullopt : std::optional<std::string>(c.error());
}

// deserialize_proposal_created_payload fetches these by position, 0 for proposal_id up to 7 for
// parent_id.
constexpr Field kPayloadFields[] = {
    {"proposal_id", FieldType::Text, Presence::Required, check_id},
    {"proposer", FieldType::Text, Presence::Required},
    {"title", FieldType::Text, Presence::Required},
    {"description", FieldType::Text, Presence::Required},
    {"changeset", FieldType::Any, Presence::Required, check_changeset},
    {"reviewers", FieldType::TextList, Presence::Required},
    {"expiry", FieldType::U64},
    {"parent_id", FieldType::Text, Presence::Optional, check_id},
};
constexpr RecordSpec kPayload{"ProposalCreatedPayload", kPayloadFields, UnknownKeys::Ignore};

}  // namespace

json serialize_proposal_created_payload(const ProposalCreatedPayload& p) {
    json out = json::object();
    out["proposal_id"] = format_uuid(p.proposal_id);
    out["proposer"] = p.proposer;
    out["title"] = p.title;
    out["description"] = p.description;
    out["changeset"] = serialize_changeset(p.changeset);
    out["reviewers"] = p.reviewers;
    // Expiry and parent_id always appear in the output, as null when unset, so a consumer can
    // count on the keys.
    out["expiry"] = p.expiry ? json(*p.expiry) : json(nullptr);
    out["parent_id"] = p.parent_id ? json(format_uuid(*p.parent_id)) : json(nullptr);
    return out;
}

std::expected<ProposalCreatedPayload, std::string> deserialize_proposal_created_payload(std::string_view text) {
    auto value = parse_text(text);
    if (!value) return std::unexpected(value.error());
    auto r = read_record(kPayload, *value);
    if (!r) return std::unexpected(r.error());
    ProposalCreatedPayload p;
    // From here on nothing is tested again: the required fields are known to be present, and the
    // ids and the changeset have passed their checks in read_record.
    p.proposal_id = id_of(*r, 0);
    p.proposer = *r->text(1);
    p.title = *r->text(2);
    p.description = *r->text(3);
    p.changeset = *changeset_from_value(*r->raw(4));
    p.reviewers = *r->texts(5);
    p.expiry = r->u64(6);
    // The parent is optional, and id_of dereferences the field, so it may be called only when the
    // field is there.
    if (r->has(7)) p.parent_id = id_of(*r, 7);
    return p;
}

json serialize_withdraw_payload(const ProposalWithdrawnPayload& p) {
    json out = json::object();
    out["proposal_id"] = format_uuid(p.proposal_id);
    out["by"] = p.by;
    out["reason"] = optional_json(p.reason);
    return out;
}

}  // namespace vantu::kg
