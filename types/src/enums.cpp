/*
 * Maps five enums to and from their text names. Each name table is ordered by enumerator value, so
 * as_str indexes it directly, and the parsers that search a table cast the found position back to
 * the enum. The parsers differ in how much they forgive: event and entity kinds are trimmed and
 * lowercased, edge relations also lose stray characters, and substrate kinds must match one of a
 * few literals. A failed parse returns an UnknownVariant with the domain, the refused text and the
 * list of valid names.
 */
#include "vantu/types/enums.hpp"

#include <algorithm>
#include <array>

#include "vantu/types/text.hpp"

namespace vantu {

namespace {

// A name's position must equal its enumerator's value. Inserting a name here without the same
// change in the enum would shift the ones after it to the wrong kind.
constexpr std::array<std::string_view, 26> kEventKinds = {
    "audit",
    "recall_executed",
    "rerank_executed",
    "search_executed",
    "link_created",
    "entity_created",
    "entity_updated",
    "entity_deleted",
    "entity_merged",
    "note_created",
    "note_updated",
    "note_deleted",
    "edge_updated",
    "edge_deleted",
    "task_transitioned",
    "feedback_explicit",
    "profile_resolution_recommended",
    "profile_merged",
    "embedding_model_changed",
    "embedding_migration_completed",
    "embedding_migration_failed",
    "embedding_drift_detected",
    "proposal_created",
    "proposal_reviewed",
    "proposal_applied",
    "proposal_withdrawn",
};

// kRelationAliases refers to these positions by number, so a reorder must update it too:
// "depends_on" sits at 9, the index its alias "dependson" carries.
constexpr std::array<std::string_view, 15> kEdgeRelations = {
    "contains",      "part_of",    "instance_of",   "extends",       "variant_of",
    "introduced_by", "supersedes", "derived_from",  "precedes",      "depends_on",
    "enables",       "implements", "competes_with", "composed_with", "annotates",
};

// The indices in kEntityAliases count from 0 in this list, so 3 stands for "project" and 5 for
// "org".
constexpr std::array<std::string_view, 8> kEntityKinds = {
    "concept", "document", "dataset", "project", "person", "org", "artifact", "service",
};

constexpr std::array<std::string_view, 3> kSubstrateKinds = {"note", "entity", "event"};

constexpr std::array<std::string_view, 3> kEventOutcomes = {"success", "denied", "error"};

// The index is a position in the matching name table and is cast to the enum without a range
// check.
struct Alias {
    std::string_view text;
    std::uint8_t index;
};

// Keys must be lower case, because the text is lowercased before it is compared with them.
constexpr Alias kEntityAliases[] = {
    {"doc", 1},     {"paper", 1}, {"data", 2},   {"benchmark", 2},  {"library", 3},      {"lib", 3},
    {"repo", 3},    {"crate", 3}, {"author", 4}, {"researcher", 4}, {"organization", 5}, {"organisation", 5},
    {"company", 5}, {"lab", 5},   {"art", 6},    {"svc", 7},
};

// Relations accepted without their separator.
constexpr Alias kRelationAliases[] = {
    {"partof", 1},      {"instanceof", 2}, {"variantof", 4},     {"introducedby", 5},
    {"derivedfrom", 7}, {"dependson", 9},  {"competeswith", 12}, {"composedwith", 13},
};

// Compares exactly, so callers normalise first. The result is a signed int because 0 is a valid
// position and -1 has to mean "not found".
template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view text) {
    auto it = std::find(names.begin(), names.end(), text);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

}  // namespace

// For the value "foo" in the substrate domain this gives "unknown substrate_kind: foo. Valid: note
// | entity | event".
std::string UnknownVariant::to_string() const {
    std::string out = "unknown ";
    out += domain;
    out += ": ";
    out += value;
    out += ". Valid: ";
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (i > 0) out += " | ";
        out += valid[i];
    }
    return out;
}

// Valid lists are compared by length and content, so two errors can be equal even if their lists
// lie at different addresses.
bool UnknownVariant::operator==(const UnknownVariant& o) const {
    return domain == o.domain && value == o.value &&
           std::equal(valid.begin(), valid.end(), o.valid.begin(), o.valid.end());
}

// The argument must be a declared enumerator, since it indexes the table unchecked; this holds for
// the overloads below as well.
std::string_view as_str(EventKind v) { return kEventKinds[static_cast<std::size_t>(v)]; }
std::string_view as_str(EdgeRelation v) { return kEdgeRelations[static_cast<std::size_t>(v)]; }
std::string_view as_str(EntityKind v) { return kEntityKinds[static_cast<std::size_t>(v)]; }
std::string_view as_str(SubstrateKind v) { return kSubstrateKinds[static_cast<std::size_t>(v)]; }
std::string_view as_str(EventOutcome v) { return kEventOutcomes[static_cast<std::size_t>(v)]; }

std::span<const std::string_view> event_kind_names() { return kEventKinds; }
std::span<const std::string_view> edge_relation_names() { return kEdgeRelations; }
std::span<const std::string_view> entity_kind_names() { return kEntityKinds; }
std::span<const std::string_view> substrate_kind_names() { return kSubstrateKinds; }
std::span<const std::string_view> event_outcome_names() { return kEventOutcomes; }

// Separators are kept as written: " Note_Created " is accepted, "note-created" is not. The error
// carries the normalised text, not the caller's.
std::expected<EventKind, UnknownVariant> event_kind_from_str(std::string_view text) {
    std::string norm = ascii_lower(trim_unicode_whitespace(text));
    const int i = index_of(kEventKinds, norm);
    if (i < 0) return std::unexpected(UnknownVariant{"event_kind", std::move(norm), kEventKinds});
    return static_cast<EventKind>(i);
}

// Filters the text down to lower-case letters, digits and '_' before the lookup. "Depends-On"
// becomes "depends_on" and matches at 9; "depends on" loses its space, becomes "dependson" and
// reaches 9 through the alias. The error keeps the caller's original text.
std::expected<EdgeRelation, UnknownVariant> edge_relation_from_str(std::string_view text) {
    std::string norm;
    norm.reserve(text.size());
    for (char c : text) {
        // This must come before the filter below, which would otherwise drop the hyphen and join
        // the two words.
        if (c == '-') c = '_';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Bytes of non-ASCII characters are >= 0x80 and fall out here too.
        if (c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) norm += c;
    }
    int i = index_of(kEdgeRelations, norm);
    // Aliases count only while nothing has matched, so a canonical name wins over an alias.
    for (const Alias& a : kRelationAliases) {
        if (i < 0 && a.text == norm) i = a.index;
    }
    if (i < 0) return std::unexpected(UnknownVariant{"edge_relation", std::string(text), kEdgeRelations});
    return static_cast<EdgeRelation>(i);
}

// Works like the event kind parser with an alias step added: "Repo " becomes "repo", misses the
// table and gets index 3, "project".
std::expected<EntityKind, UnknownVariant> entity_kind_from_str(std::string_view text) {
    std::string norm = ascii_lower(trim_unicode_whitespace(text));
    int i = index_of(kEntityKinds, norm);
    for (const Alias& a : kEntityAliases) {
        if (i < 0 && a.text == norm) i = a.index;
    }
    if (i < 0) return std::unexpected(UnknownVariant{"entity_kind", std::move(norm), kEntityKinds});
    return static_cast<EntityKind>(i);
}

// Accepts just the two spellings of each name, with no trimming: "NOTE" and " note" are refused.
std::expected<SubstrateKind, UnknownVariant> substrate_kind_from_str(std::string_view text) {
    if (text == "note" || text == "Note") return SubstrateKind::Note;
    if (text == "entity" || text == "Entity") return SubstrateKind::Entity;
    if (text == "event" || text == "Event") return SubstrateKind::Event;
    return std::unexpected(UnknownVariant{"substrate_kind", std::string(text), kSubstrateKinds});
}

}  // namespace vantu
