#pragma once

// Folding one entity or note (the loser) into another of the same namespace
// and kind (the survivor): combined fields, the loser's edges moved onto the
// survivor, the text rows and vectors brought in step, all row changes in one
// transaction on the writer connection.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vantu/runtime/error.hpp"
#include "vantu/runtime/ops_update.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

class Runtime;

// How the content of two notes combines.
enum class ContentStrategy : std::uint8_t { Append = 0, PreferInto = 1, PreferFrom = 2 };

struct MergeOutcome {
    Uuid kept_id;
    Uuid removed_id;
    std::uint64_t edges_rewired = 0;      // 0 in a dry run
    std::uint64_t properties_merged = 0;  // keys taken over from the loser
    std::uint64_t tags_unioned = 0;       // always 0 for notes
    bool content_appended = false;        // always false for entities

    friend bool operator==(const MergeOutcome&, const MergeOutcome&) = default;
};

nlohmann::json merge_outcome_json(const MergeOutcome& outcome);

// "prefer_into", "prefer_from", "union".
std::string_view merge_strategy_name(MergeStrategy strategy);

// The survivor's tags in order, then every loser tag not yet among them;
// gives the list and the number appended.
std::pair<std::vector<std::string>, std::uint64_t> merge_tags(const std::vector<std::string>& survivor,
                                                              const std::vector<std::string>& loser);

// Merges entity `from` into entity `into` and records an `entity_merged`
// event (also for a dry run, which writes nothing else).
std::expected<MergeOutcome, RuntimeError> merge_entity(const Runtime& rt, std::string_view ns, const Uuid& into,
                                                       const Uuid& from, MergeStrategy strategy, bool dry_run);

// Merges note `from` into note `into`; the loser is marked deleted and the
// survivor records the merge under "_merge_history" in its properties.
std::expected<MergeOutcome, RuntimeError> merge_notes(const Runtime& rt, std::string_view ns, const Uuid& into,
                                                      const Uuid& from, MergeStrategy strategy, ContentStrategy content,
                                                      bool dry_run);

// The properties as an object (none: empty; another value: under "_value")
// with the entry appended to its "_merge_history" array; a history that is
// not an array is kept and the entry dropped.
nlohmann::json append_merge_history(const std::optional<nlohmann::json>& properties, nlohmann::json entry);

}  // namespace vantu
