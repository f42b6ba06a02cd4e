// Taking back what an application of a change set wrote when one of its
// steps fails, so that a failed application leaves the graph as it found it.
//
// Before each write the journal copies the rows the write may touch (the
// rows that a where-condition selects). Undoing an entry deletes the rows the
// condition selects now and puts the copies back, in one transaction, together
// with the events the write recorded; then the text rows and vectors of the
// records concerned are brought in line with the restored rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/db/sql.hpp"
#include "vantu/runtime/error.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::kg::apply {

class UndoJournal {
public:
    UndoJournal(const Runtime& runtime, std::string_view ns, const Uuid& proposal_id)
        : runtime_(runtime), ns_(ns), proposal_id_(proposal_id) {}

    // Each is called right before the write it names; an error means the
    // rows could not be copied and the write must not happen.
    std::expected<void, RuntimeError> new_entity(std::string_view kind, std::string_view name);
    std::expected<void, RuntimeError> new_note(std::string_view kind, std::string_view content);
    std::expected<void, RuntimeError> edge(const Uuid& source, const Uuid& target, EdgeRelation relation);
    std::expected<void, RuntimeError> entity_update(const Uuid& id);
    std::expected<void, RuntimeError> entity_merge(const Uuid& into, const Uuid& from);

    // Takes every recorded write back, latest first. A part that cannot be
    // restored is logged and the rest still runs; false when any part failed.
    bool undo();

private:
    struct RowSet {
        std::string table;
        std::string where;  // placeholders ?1 .. bound to `params`
        std::vector<SqlValue> params;
        std::vector<SqlRow> before;
    };
    struct Entry {
        std::vector<RowSet> sets;
        // Events of the write: kind entity_updated or entity_merged aimed at
        // this record and created at or after `started_at`.
        std::optional<Uuid> event_target;
        std::int64_t started_at = 0;
    };

    std::expected<RowSet, RuntimeError> copy_rows(std::string table, std::string where,
                                                  std::vector<SqlValue> params) const;
    std::expected<void, RuntimeError> restore(const Entry& entry) const;
    std::expected<void, RuntimeError> refresh_indexes(const std::string& table, const std::vector<std::string>& ids) const;
    std::expected<void, RuntimeError> record(std::vector<RowSet> sets, std::optional<Uuid> event_target);

    const Runtime& runtime_;
    std::string ns_;
    Uuid proposal_id_;
    std::vector<Entry> entries_;
};

}  // namespace vantu::kg::apply
