#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vantu {

// Error of every enumeration parser: "unknown {domain}: {value}. Valid: a | b".
struct UnknownVariant {
    std::string_view domain;                  // e.g. "edge_relation"
    std::string value;                        // the rejected input
    std::span<const std::string_view> valid;  // canonical names, in variant order

    std::string to_string() const;

    bool operator==(const UnknownVariant& o) const;
};

enum class EventKind : std::uint8_t {
    Audit,
    RecallExecuted,
    RerankExecuted,
    SearchExecuted,
    LinkCreated,
    EntityCreated,
    EntityUpdated,
    EntityDeleted,
    EntityMerged,
    NoteCreated,
    NoteUpdated,
    NoteDeleted,
    EdgeUpdated,
    EdgeDeleted,
    TaskTransitioned,
    FeedbackExplicit,
    ProfileResolutionRecommended,
    ProfileMerged,
    EmbeddingModelChanged,
    EmbeddingMigrationCompleted,
    EmbeddingMigrationFailed,
    EmbeddingDriftDetected,
    ProposalCreated,
    ProposalReviewed,
    ProposalApplied,
    ProposalWithdrawn,
};

enum class EdgeRelation : std::uint8_t {
    Contains,
    PartOf,
    InstanceOf,
    Extends,
    VariantOf,
    IntroducedBy,
    Supersedes,
    DerivedFrom,
    Precedes,
    DependsOn,
    Enables,
    Implements,
    CompetesWith,
    ComposedWith,
    Annotates,
};

// The eight core entity kinds (the knowledge-graph pack adds `resource` itself).
enum class EntityKind : std::uint8_t { Concept, Document, Dataset, Project, Person, Org, Artifact, Service };

enum class SubstrateKind : std::uint8_t { Note, Entity, Event };

enum class EventOutcome : std::uint8_t { Success, Denied, Error };

// Canonical lower snake-case names (stored in the database, shown in replies).
std::string_view as_str(EventKind v);
std::string_view as_str(EdgeRelation v);
std::string_view as_str(EntityKind v);
std::string_view as_str(SubstrateKind v);
std::string_view as_str(EventOutcome v);

// All canonical names in variant order; index i names the variant with value i.
std::span<const std::string_view> event_kind_names();
std::span<const std::string_view> edge_relation_names();
std::span<const std::string_view> entity_kind_names();
std::span<const std::string_view> substrate_kind_names();
std::span<const std::string_view> event_outcome_names();

// Trims Unicode white space, folds ASCII case, then matches exactly.
std::expected<EventKind, UnknownVariant> event_kind_from_str(std::string_view text);
// Maps `-` to `_`, folds ASCII case, drops every character other than
// `_`/ASCII letters/digits, then matches names and their unseparated forms.
// A failure keeps the caller's text unchanged.
std::expected<EdgeRelation, UnknownVariant> edge_relation_from_str(std::string_view text);
// Like event kinds, plus aliases (paper -> document, crate -> project, ...).
std::expected<EntityKind, UnknownVariant> entity_kind_from_str(std::string_view text);
// Exactly "note"/"Note", "entity"/"Entity", "event"/"Event".
std::expected<SubstrateKind, UnknownVariant> substrate_kind_from_str(std::string_view text);

}  // namespace vantu
