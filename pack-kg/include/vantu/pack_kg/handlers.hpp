// The record verbs of the knowledge-graph pack. Each handler reads its
// parameters strictly, works in the caller's namespace only and returns one
// JSON value or the runtime error.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/error.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::kg {

// One page of entities, notes, edges, events or proposals of the namespace;
// proposals are those of `actor_id` unless the call names another proposer.
std::expected<nlohmann::json, RuntimeError> handle_list(const Runtime& runtime, std::string_view namespace_,
                                                        const nlohmann::json& params, const RegisteredKinds& kinds,
                                                        std::string_view actor_id);

}  // namespace vantu::kg

namespace vantu {
class NoteKindHook;
}

namespace vantu::kg {

// The hook a loaded pack supplies for a record kind, or null.
using HookLookup = std::function<std::shared_ptr<const NoteKindHook>(std::string_view kind)>;

// Writes one entity or note, with its annotations, the caller's edges and the
// names of similar existing entities.
std::expected<nlohmann::json, RuntimeError> handle_create(const Runtime& runtime, std::string_view namespace_,
                                                          nlohmann::json params, const RegisteredKinds& kinds,
                                                          const HookLookup& hooks);

}  // namespace vantu::kg

namespace vantu::kg {

// Writes one edge, or up to 1000 edges from `links` (all or nothing unless
// `atomic` is false).
std::expected<nlohmann::json, RuntimeError> handle_link(const Runtime& runtime, std::string_view namespace_,
                                                        const nlohmann::json& params);

}  // namespace vantu::kg

namespace vantu::kg {

// Ranked hits of the namespace's entities for a free-text query.
std::expected<nlohmann::json, RuntimeError> handle_search(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& params, const RegisteredKinds& kinds);

// True when every key of a non-empty object filter is in the properties with
// an equal value; any other filter matches everything.
bool properties_match(const std::optional<nlohmann::json>& properties, const nlohmann::json& filter);

}  // namespace vantu::kg

namespace vantu::kg {

// Patches one entity, note or edge of the namespace in place; a note whose
// kind has a hook goes through the hook's update steps.
std::expected<nlohmann::json, RuntimeError> handle_update(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& params, const RegisteredKinds& kinds,
                                                          const HookLookup& hooks);

}  // namespace vantu::kg

namespace vantu::kg {

// Deletes one entity, note or edge of the namespace, softly or for good.
std::expected<nlohmann::json, RuntimeError> handle_delete(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& params, const RegisteredKinds& kinds);

}  // namespace vantu::kg

namespace vantu::kg {

// The records adjacent to one node, with the edges that join them.
std::expected<nlohmann::json, RuntimeError> handle_neighbors(const Runtime& runtime, std::string_view namespace_,
                                                             const nlohmann::json& params);

// A breadth-first walk from several start records.
std::expected<nlohmann::json, RuntimeError> handle_traverse(const Runtime& runtime, std::string_view namespace_,
                                                            const nlohmann::json& params);

}  // namespace vantu::kg

namespace vantu::kg {

// Merges two entities or two notes of the namespace, or tries it as a dry run.
std::expected<nlohmann::json, RuntimeError> handle_merge(const Runtime& runtime, std::string_view namespace_,
                                                         const nlohmann::json& params, const RegisteredKinds& kinds);

}  // namespace vantu::kg
