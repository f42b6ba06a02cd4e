// The arguments of the `list` verb, read strictly from JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantu::kg {

// Carries the arguments of one `list` call for whichever record type it pages. Only `kind` is a
// plain member; the rest are optional, so an absent argument stays distinct from an empty text, an
// empty list, 0 or false. Ids and kinds are still raw text here; parse_event_filters takes this
// struct and yields typed event conditions or a refusal.
struct ListParams {
    std::string kind;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;
    std::optional<std::string> entity_kind;
    std::optional<std::string> entity_type;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> source_id;
    std::optional<std::string> target_id;
    std::optional<std::vector<std::string>> relations;
    std::optional<double> min_weight;
    std::optional<double> max_weight;
    std::optional<std::string> note_kind;
    std::optional<std::string> thread_id;
    std::optional<std::string> direction;
    std::optional<std::string> from;
    std::optional<std::string> to;
    // Testing the optional itself asks whether the argument was given: a held false still tests
    // true.
    std::optional<bool> read;
    std::optional<std::string> verb;
    std::optional<std::vector<std::string>> verbs;
    std::optional<std::string> outcome;
    std::optional<std::string> actor;
    std::optional<std::string> substrate;
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
    std::optional<std::string> event_kind;
    std::optional<std::vector<std::string>> event_kinds;
    std::optional<std::string> session_id;
    std::optional<std::vector<std::string>> observed;
    std::optional<std::vector<std::string>> selected;

    // Compares member by member; an absent value differs from a present one, so no `limit` is
    // unequal to a `limit` of 0.
    bool operator==(const ListParams&) const = default;
};

// The record from an object (by key) or an array (by position); the failure
// is the reader's message.
std::expected<ListParams, std::string> deserialize_list_params(const nlohmann::json& value);

}  // namespace vantu::kg
