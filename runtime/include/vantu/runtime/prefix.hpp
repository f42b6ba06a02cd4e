// Looking up a record of a namespace by the first hexadecimal digits of its
// identifier.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "vantu/runtime/error.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

class Runtime;

// True for a text of at least 8 ASCII hexadecimal digits and nothing else.
bool is_hex_prefix(std::string_view text);

// The one record of the namespace whose stored identifier begins with
// `id_start` (ASCII case ignored): live entities and notes, then events and
// graph edges whether deleted or not, each read as a range of the store's
// identifier key.
// None when nothing matches; `AmbiguousPrefix` carrying `prefix` and the
// matches when several do.
std::expected<std::optional<Uuid>, RuntimeError> find_record_by_prefix(const Runtime& runtime,
                                                                       std::string_view namespace_,
                                                                       std::string_view prefix,
                                                                       std::string_view id_start);

}  // namespace vantu
