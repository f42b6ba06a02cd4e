// The filter of `NoteStore::query_notes_filtered`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantu/db/sql.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/store_types.hpp"

namespace vantu {

// The comparison of a property condition. With e the value at the path
// (NULL when absent or JSON null) and t its JSON type name (NULL only when
// absent): Eq e = v; EqOrNull e = v or e is NULL; Ne, Lt, Lte, Gt, Gte compare
// e with v; TypeIs t = v; TypeIsNot t is NULL or t != v.
enum class PropertyOp : std::uint8_t { Eq, EqOrNull, Ne, Lt, Lte, Gt, Gte, TypeIs, TypeIsNot };

// One condition on the note's properties. `path` is "$." followed by one or
// more segments of ASCII letters, digits and "_" separated by ".".
struct PropertyPredicate {
    std::string path;
    PropertyOp op = PropertyOp::Eq;
    SqlValue value;
};

struct NoteSort {
    std::string path;
    SortDirection direction = SortDirection::Asc;
};

struct NoteFilter {
    std::optional<std::string> kind;              // exact kind when present
    std::vector<PropertyPredicate> properties;    // all must hold
    std::optional<NoteSort> sort;                 // absent: by creation time, in `created`
    SortDirection created = SortDirection::Desc;  // newest first unless Asc
};

}  // namespace vantu
