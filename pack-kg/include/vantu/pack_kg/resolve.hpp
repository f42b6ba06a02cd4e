// Turning a record reference (full UUID, hexadecimal prefix or entity name)
// into one record identifier of a namespace.
#pragma once

#include <expected>
#include <string_view>

#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {
class Runtime;
}

namespace vantu::kg {

// A UUID in any accepted form is returned without a query; a text of at
// least 8 hexadecimal digits must prefix exactly one live entity or note, or
// one event or edge, of the namespace; any other text must name exactly one
// live entity (ASCII letter case ignored) among the newest 100 candidates.
std::expected<Uuid, RuntimeError> resolve_record_id(const Runtime& runtime, std::string_view namespace_,
                                                    std::string_view text);

// Whether an error of `resolve_record_id` only says that the text names no
// record or several; any other error (a store that failed to open or to read,
// a stored id that does not parse) is a failed lookup.
bool names_no_single_record(const RuntimeError& error);

}  // namespace vantu::kg

namespace vantu::kg {

// The substrate (entity, note or edge, never a granular kind) of the live
// record of the namespace that `record_id` names; else "not found: {id_text}"
// with the id as the caller sent it. An event's id ends in that not-found.
std::expected<KindParam, RuntimeError> infer_record_kind(const Runtime& runtime, std::string_view namespace_,
                                                         std::string_view id_text, const Uuid& record_id);

}  // namespace vantu::kg
