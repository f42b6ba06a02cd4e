// Change sets of proposals and the payloads of the proposal events: their
// JSON form as read (strictly, with the reader's messages) and as written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::kg {

struct EntityDraft {
    std::string kind;  // entity kind name, resolved when applied
    std::string name;
    std::optional<std::string> description;
    std::optional<nlohmann::json> properties;
    std::vector<std::string> tags;

    bool operator==(const EntityDraft&) const = default;
};

struct NoteDraft {
    std::string kind;  // note kind name, resolved when applied
    std::string content;
    std::optional<std::string> name;
    std::optional<nlohmann::json> properties;

    bool operator==(const NoteDraft&) const = default;
};

struct ProposalEntityPatch {
    std::optional<std::string> name;
    // Absent: unchanged; holding nothing: clear; holding a text: set.
    std::optional<std::optional<std::string>> description;
    std::optional<nlohmann::json> properties;
    std::optional<std::vector<std::string>> tags;

    bool operator==(const ProposalEntityPatch&) const = default;
};

struct ProposalChangeset;

namespace change {
struct AddEntity {
    EntityDraft entity;
    bool operator==(const AddEntity&) const = default;
};
struct UpdateEntity {
    Uuid id;
    ProposalEntityPatch patch;
    bool operator==(const UpdateEntity&) const = default;
};
struct AddEdge {
    Uuid source;
    Uuid target;
    EdgeRelation relation = EdgeRelation::Contains;
    std::optional<float> weight;
    bool operator==(const AddEdge&) const = default;
};
struct AddNote {
    NoteDraft note;
    bool operator==(const AddNote&) const = default;
};
struct MergeEntities {
    Uuid into;
    Uuid from;
    bool operator==(const MergeEntities&) const = default;
};
struct SupersedeEntity {
    Uuid old_id;
    Uuid new_id;
    bool operator==(const SupersedeEntity&) const = default;
};
struct Compound {
    std::vector<ProposalChangeset> steps;
    bool operator==(const Compound&) const;
};
}  // namespace change

// One change, or a compound of changes applied in order. Every add-edge
// weight, at any depth, is finite and within [0, 1].
struct ProposalChangeset {
    using Change = std::variant<change::AddEntity, change::UpdateEntity, change::AddEdge, change::AddNote,
                                change::MergeEntities, change::SupersedeEntity, change::Compound>;
    Change change;

    bool operator==(const ProposalChangeset&) const = default;
};

// Variant index of a `kind` text, compared exactly.
std::expected<std::size_t, std::string> changeset_variant_from_str(std::string_view text);

std::expected<ProposalChangeset, std::string> changeset_from_value(const nlohmann::json& value);
std::expected<ProposalChangeset, std::string> deserialize_changeset(std::string_view text);
// The `steps` of a compound, each read and checked like a whole change set.
std::expected<std::vector<ProposalChangeset>, std::string> read_changeset_steps(const nlohmann::json& value);

nlohmann::json serialize_changeset(const ProposalChangeset& changeset);

// Records that applying the change set creates.
std::uint64_t count_new_entries(const ProposalChangeset& changeset);

struct ProposalCreatedPayload {
    Uuid proposal_id;
    std::string proposer;
    std::string title;
    std::string description;
    ProposalChangeset changeset;
    std::vector<std::string> reviewers;
    std::optional<std::uint64_t> expiry;  // microseconds since the Unix epoch
    std::optional<Uuid> parent_id;

    bool operator==(const ProposalCreatedPayload&) const = default;
};

struct ProposalWithdrawnPayload {
    Uuid proposal_id;
    std::string by;
    std::optional<std::string> reason;
};

nlohmann::json serialize_proposal_created_payload(const ProposalCreatedPayload& payload);
std::expected<ProposalCreatedPayload, std::string> deserialize_proposal_created_payload(std::string_view text);
nlohmann::json serialize_withdraw_payload(const ProposalWithdrawnPayload& payload);

}  // namespace vantu::kg
