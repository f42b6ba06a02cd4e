/*
 * Holds the pack's vocabulary of entity kinds, entity types and edge rules, and checks caller text
 * against it. Kind names are found by a scan of small tables, while types go through
 * EntityTypeRegistry, which indexes each name and alias both with and without its kind.
 * validate_entity_type parses the kind and then uses the shared registry to turn an alias into the
 * type's main name. The relation functions join the runtime's base allowlist with the pack's
 * rules, and the error texts list what would have been accepted.
 */
#include "vantu/pack_kg/vocabulary.hpp"
#include "vantu/runtime/link_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kg_text.hpp"

namespace vantu::kg {

namespace {

// Maps one accepted spelling to the number of its kind. Several spellings may share a number.
struct KindName {
    std::string_view name;
    std::size_t kind;
};

// Synonyms repeat the number of their kind: "paper" and "doc" both give 1, as "document" does.
// Input is folded before it is compared, so a name added here must be in folded form or it can't
// match.
constexpr KindName kKgEntityKindNames[] = {
    {"concept", 0},   {"document", 1},   {"doc", 1},      {"paper", 1},   {"dataset", 2},      {"data", 2},
    {"benchmark", 2}, {"project", 3},    {"library", 3},  {"lib", 3},     {"crate", 3},        {"repo", 3},
    {"person", 4},    {"researcher", 4}, {"author", 4},   {"org", 5},     {"organization", 5}, {"organisation", 5},
    {"company", 5},   {"lab", 5},        {"artifact", 6}, {"service", 7}, {"resource", 8},     {"skill", 8},
    {"runbook", 8},   {"atom", 8},       {"prompt", 8},   {"tool", 8},    {"template", 8},
};

using A = std::string_view;
constexpr A kPaper[] = {"preprint", "article"};
constexpr A kBlog[] = {"blog"};
constexpr A kSpec[] = {"spec"};
constexpr A kDocs[] = {"docs"};
constexpr A kAlgo[] = {"algo"};
constexpr A kArch[] = {"arch"};
constexpr A kModel[] = {"model"};
constexpr A kGap[] = {"gap"};
constexpr A kPattern[] = {"pattern"};
constexpr A kMathOp[] = {"math_op"};
constexpr A kLoss[] = {"loss"};
constexpr A kTrain[] = {"train_set"};
constexpr A kEval[] = {"eval_set"};
constexpr A kSynthetic[] = {"synthetic"};
constexpr A kLib[] = {"lib"};
constexpr A kApp[] = {"app"};
constexpr A kRepo[] = {"repo"};
constexpr A kUni[] = {"university", "uni"};
constexpr A kLab[] = {"lab"};
constexpr A kGov[] = {"gov_agency"};
constexpr A kCkpt[] = {"ckpt"};
constexpr A kEmbedIndex[] = {"embed_index"};
constexpr A kEndpoint[] = {"endpoint"};
constexpr A kDb[] = {"db"};
constexpr A kMcp[] = {"mcp"};

using K = EntityKind;
// Each row gives the main name, the aliases and the one kind the type belongs to. The main name is
// what resolution returns, so "preprint" comes back as "paper". Empty braces mean the type has no
// alias.
const EntityTypeDef kEntityTypes[] = {
    {"paper", kPaper, K::Document},
    {"report", {}, K::Document},
    {"blog_post", kBlog, K::Document},
    {"book", {}, K::Document},
    {"specification", kSpec, K::Document},
    {"documentation", kDocs, K::Document},
    {"thesis", {}, K::Document},
    {"algorithm", kAlgo, K::Concept},
    {"technique", {}, K::Concept},
    {"architecture", kArch, K::Concept},
    {"model_family", kModel, K::Concept},
    {"theory", {}, K::Concept},
    {"research_gap", kGap, K::Concept},
    {"design_pattern", kPattern, K::Concept},
    {"mathematical_operation", kMathOp, K::Concept},
    {"metric", {}, K::Concept},
    {"objective", kLoss, K::Concept},
    {"benchmark", {}, K::Dataset},
    {"corpus", {}, K::Dataset},
    {"training_set", kTrain, K::Dataset},
    {"evaluation_set", kEval, K::Dataset},
    {"test_set", {}, K::Dataset},
    {"synthetic_dataset", kSynthetic, K::Dataset},
    {"library", kLib, K::Project},
    {"framework", {}, K::Project},
    {"tool", {}, K::Project},
    {"application", kApp, K::Project},
    {"repository", kRepo, K::Project},
    {"academic_institution", kUni, K::Org},
    {"company", {}, K::Org},
    {"research_lab", kLab, K::Org},
    {"nonprofit", {}, K::Org},
    {"government_agency", kGov, K::Org},
    {"consortium", {}, K::Org},
    {"standards_body", {}, K::Org},
    {"checkpoint", kCkpt, K::Artifact},
    {"snapshot", {}, K::Artifact},
    {"export", {}, K::Artifact},
    {"embedding_index", kEmbedIndex, K::Artifact},
    {"state_bundle", {}, K::Artifact},
    {"profile", {}, K::Artifact},
    {"inference_engine", {}, K::Service},
    {"retrieval_engine", {}, K::Service},
    {"embedding_engine", {}, K::Service},
    {"api", kEndpoint, K::Service},
    {"database", kDb, K::Service},
    {"search_engine", {}, K::Service},
    {"mcp_server", kMcp, K::Service},
};

using R = EdgeRelation;
// These rules add to the base allowlist and have a direction: person to org is listed, org to
// person is not.
constexpr KgEdgeRule kEdgeRules[] = {
    {"person", R::PartOf, "org"}, {"person", R::InstanceOf, "org"}, {"org", R::DependsOn, "org"},
    {"org", R::Enables, "org"},   {"org", R::Contains, "org"},      {"org", R::PartOf, "org"},
    {"org", R::Precedes, "org"},
};

}  // namespace

std::expected<std::size_t, UnknownVariant> parse_kg_entity_kind(std::string_view text) {
    const std::string t = fold_kind_text(text);
    for (const auto& n : kKgEntityKindNames) {
        if (n.name == t) return n.kind;
    }
    // The error carries the folded text, not the caller's spelling, together with the accepted
    // kinds.
    return std::unexpected(UnknownVariant{"entity_kind", t, KG_ENTITY_KINDS});
}

// Returns the position of the match in KG_NOTE_KINDS, so the order of that list is part of the
// result.
std::expected<std::size_t, UnknownVariant> parse_kg_note_kind(std::string_view text) {
    const std::string t = fold_kind_text(text);
    for (std::size_t i = 0; i < KG_NOTE_KINDS.size(); ++i) {
        if (KG_NOTE_KINDS[i] == t) return i;
    }
    return std::unexpected(UnknownVariant{"note_kind", t, KG_NOTE_KINDS});
}

std::span<const EntityTypeDef> entity_types() { return kEntityTypes; }

// Copies the table and then fills the index with row positions. The positions stay right as long
// as rows_ is not reordered or shortened afterwards.
EntityTypeRegistry::EntityTypeRegistry() : rows_(std::begin(kEntityTypes), std::end(kEntityTypes)) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto& row = rows_[i];
        auto enter = [&](std::string_view word) {
            // Under the qualified key a later row replaces an earlier one.
            index_[fmt::format("{}:{}", as_str(row.kind), word)] = i;
            // Under the bare word the first row keeps its place, since try_emplace leaves an
            // existing entry alone. If two kinds shared a word, the bare key would lead to the row
            // listed first, while the qualified keys would still tell them apart.
            index_.try_emplace(std::string(word), i);
        };
        enter(row.name);
        for (auto alias : row.aliases) enter(alias);
    }
}

// Looks the key up exactly as given, without folding; the caller has to fold it and add the kind
// if it wants the qualified entry.
std::optional<std::size_t> EntityTypeRegistry::find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// Built once, on the first call; the language makes concurrent first calls wait for that one
// construction.
const EntityTypeRegistry& entity_type_registry() {
    static const EntityTypeRegistry registry;
    return registry;
}

std::string valid_entity_types_for_kind(const EntityTypeRegistry& registry, EntityKind kind) {
    std::vector<std::string_view> names;
    for (const auto& row : registry.rows()) {
        if (row.kind == kind) names.push_back(row.name);
    }
    if (names.empty()) return "(none registered)";
    // Sorting makes the message independent of the order of the table rows.
    std::sort(names.begin(), names.end());
    return join(names, " | ");
}

// An absent type is valid and stays absent. Otherwise the result is the main name from the
// registry, never the alias or spelling the caller used.
std::expected<std::optional<std::string>, RuntimeError> resolve_entity_type(
    const EntityTypeRegistry& registry, EntityKind kind, const std::optional<std::string>& entity_type) {
    if (!entity_type) return std::optional<std::string>{};
    const std::string t = fold_kind_text(*entity_type);
    // The qualified key comes first, so a word is read within the requested kind before any other.
    // For a document, "preprint" finds the "paper" row here.
    if (auto row = registry.find(fmt::format("{}:{}", as_str(kind), t)))
        return std::optional<std::string>(std::string(registry.rows()[*row].name));
    // The bare word mainly serves to explain a mismatch: "preprint" asked for on a concept is
    // found here as a document type, and the error can name the kind it belongs to instead of
    // calling it unknown.
    if (auto row = registry.find(t)) {
        const auto& def = registry.rows()[*row];
        if (def.kind == kind) return std::optional<std::string>(std::string(def.name));
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("entity_type {} belongs to {}, not {}; valid types for {}: {}", *entity_type, as_str(def.kind),
                        as_str(kind), as_str(kind), valid_entity_types_for_kind(registry, kind))));
    }
    return std::unexpected(
        RuntimeError::invalid_input(fmt::format("unknown entity_type {} for {}; valid: {}", *entity_type, as_str(kind),
                                                valid_entity_types_for_kind(registry, kind))));
}

std::expected<std::optional<std::string>, RuntimeError> validate_entity_type(
    std::string_view kind_text, const std::optional<std::string>& entity_type) {
    // With no type to check, the kind text isn't examined either, so an unknown kind passes here
    // without an error.
    if (!entity_type) return std::optional<std::string>{};
    auto kind = entity_kind_from_str(kind_text);
    if (!kind) return std::unexpected(RuntimeError::invalid_input(fmt::format("unknown entity kind {}", kind_text)));
    return resolve_entity_type(entity_type_registry(), *kind, entity_type);
}

std::span<const KgEdgeRule> kg_edge_rules() { return kEdgeRules; }

std::vector<std::string> valid_relations_for(std::string_view source_kind, std::string_view target_kind) {
    std::vector<std::string> out;
    // The runtime's base allowlist, then the pack's own rules.
    for (const auto& row : base_allowlist()) {
        // A "*" in the allowlist stands for any source kind; the target has to match exactly.
        if ((row.source == "*" || row.source == source_kind) && row.target == target_kind)
            out.emplace_back(as_str(row.relation));
    }
    for (const auto& rule : kEdgeRules) {
        if (rule.source_kind == source_kind && rule.target_kind == target_kind) out.emplace_back(as_str(rule.relation));
    }
    // std::unique drops only neighbouring duplicates, so the sort must come first. It removes a
    // relation that both rule sets allow for the same pair of kinds, and gives a stable order for
    // messages.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Builds the text only; it doesn't check whether the relation is in fact invalid, which the caller
// must already know.
std::string invalid_relation_text(EdgeRelation relation, std::string_view source_kind, std::string_view target_kind) {
    const auto valid = valid_relations_for(source_kind, target_kind);
    if (valid.empty())
        return fmt::format(
            "Invalid relation {} for {}\u2192{}. No valid relations exist for {}\u2192{} in the current edge rules.",
            as_str(relation), source_kind, target_kind, source_kind, target_kind);
    return fmt::format("Invalid relation {} for {}\u2192{}. Valid relations: {}", as_str(relation), source_kind,
                       target_kind, join(valid, ", "));
}

}  // namespace vantu::kg
