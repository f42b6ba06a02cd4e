// Shapes shared by the record and search stores: page windows, pages, batch
// summaries, record labels, deletion modes and sort directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantu/types/uuid.hpp"

namespace vantu {

// How a record is deleted: `Soft` marks the row deleted, `Hard` removes it.
enum class DeleteMode : std::uint8_t { Soft = 0, Hard = 1 };

// Order of a sort key; written "ASC" or "DESC" in SQL.
enum class SortDirection : std::uint8_t { Asc = 0, Desc = 1 };

inline const char* sort_direction_sql(SortDirection direction) {
    return direction == SortDirection::Asc ? "ASC" : "DESC";
}

// The window of a paged query. Both numbers go to SQL unchanged; callers clamp.
// `with_total` asks for the count of every match as well, which costs a pass
// over all of them.
struct PageRequest {
    std::uint64_t offset = 0;
    std::uint32_t limit = 0;
    bool with_total = false;
};

// One page of a query: the rows in query order and, when the request asked
// for it, the count of all rows that satisfy the query's conditions, without
// limit and offset.
template <class T>
struct Page {
    std::vector<T> items;
    std::optional<std::uint64_t> total;
};

// What a graph answer shows of a record it reached: its name and kind, and
// whether its row is soft-deleted.
struct RecordLabel {
    Uuid id;
    std::optional<std::string> name;
    std::string kind;
    bool deleted = false;

    friend bool operator==(const RecordLabel&, const RecordLabel&) = default;
};

// Result of a batch write.
struct BatchWriteSummary {
    std::string first_error;  // message of the first failing record; empty when none failed
    std::uint64_t attempted = 0;
    std::uint64_t affected = 0;
    std::uint64_t failed = 0;

    friend bool operator==(const BatchWriteSummary&, const BatchWriteSummary&) = default;
};

}  // namespace vantu
