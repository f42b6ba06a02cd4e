// The note store interface. The namespace is given per call; operations by
// identifier find the row whatever its namespace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/storage/error.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/storage/store_types.hpp"

namespace vantu {

// The selection of `query_notes_filtered`: kind, conditions on the note's
// properties and an optional sort. Its conditions compare with SQL values, so
// it is defined with them in "vantu/db/note_filter.hpp".
struct NoteFilter;

// A listing of task notes. A task's status is the text at `$.status` of its
// properties, "inbox" when that is missing or no JSON text; its priority rank
// is 0 to 3 for a `$.priority` text "p0" to "p3" (ASCII case ignored), 2 for
// anything else.
struct TaskQuery {
    enum class Order : std::uint8_t {
        Newest,   // created_at descending, then id
        Urgency,  // priority rank, then created_at descending, then id
    };
    std::vector<std::string> statuses;      // when not empty: the status is one of them
    std::vector<std::string> not_statuses;  // the status is none of them
    std::optional<std::string> assignee;    // `$.assignee` is this text
    std::optional<std::string> priority;    // `$.priority` is a text equal to this, ASCII case ignored
    Order order = Order::Newest;
};

class NoteStore {
public:
    virtual ~NoteStore() = default;

    // Writes the note, replacing every column of an existing row with the same id
    // (which revives a soft-deleted one).
    virtual std::expected<void, StorageError> upsert_note(Note note) = 0;
    // Writes the list in one transaction; a failing note is counted and skipped.
    virtual std::expected<BatchWriteSummary, StorageError> upsert_notes(std::vector<Note> notes) = 0;
    // The live note with that id, or nothing.
    virtual std::expected<std::optional<Note>, StorageError> get_note(const Uuid& id) = 0;
    // True when a row changed. `Soft` sets status "deleted" and `deleted_at`.
    virtual std::expected<bool, StorageError> delete_note(const Uuid& id, DeleteMode mode) = 0;
    // Retires the live note `id` after a merge: status "deleted", `deleted_at`
    // and `updated_at` set to `at`. False when no live row has that id.
    virtual std::expected<bool, StorageError> mark_merged(const Uuid& id, std::int64_t at) = 0;
    // Live notes of the namespace (and kind), newest first, with the total.
    virtual std::expected<Page<Note>, StorageError> query_notes(std::string_view namespace_,
                                                                const std::optional<std::string>& kind,
                                                                PageRequest page) = 0;
    // Up to `limit` live notes of the namespace whose id text sorts after
    // `after` (from the first without it), in ascending id order.
    virtual std::expected<std::vector<Note>, StorageError> notes_after(std::string_view namespace_,
                                                                       const std::optional<Uuid>& after,
                                                                       std::uint32_t limit) = 0;
    // Live notes of the namespace under the filter, with the total. JSON paths are
    // checked before anything runs.
    virtual std::expected<Page<Note>, StorageError> query_notes_filtered(std::string_view namespace_,
                                                                         const NoteFilter& filter,
                                                                         PageRequest page) = 0;
    virtual std::expected<std::uint64_t, StorageError> count_notes(std::string_view namespace_,
                                                                   const std::optional<std::string>& kind) = 0;
    // Compare-and-set of a live note's properties: when the text at
    // `$.{property}` of its stored properties equals `expected`, replaces the
    // properties (compact JSON text) and `updated_at`. A value that is
    // missing or no JSON text (or properties that are none or no object)
    // counts as `absent_as` when that is given, else never matches. The count
    // of changed rows: 1, or 0 when the note is missing, deleted or holds
    // another value.
    virtual std::expected<std::uint64_t, StorageError> replace_properties_if(
        const Uuid& id, std::string_view property, std::string_view expected, std::string properties,
        std::int64_t updated_at, std::optional<std::string_view> absent_as) = 0;
    // Sets the listed members of a live note's properties in the stored row
    // itself (other members, written meanwhile by anyone, stay), and its
    // `updated_at`: only when the note is in the namespace, its properties are
    // an object or none (none counts as an empty object) and, with `unless`,
    // the value at `$.{unless->first}` is not the text `unless->second`. The
    // member names are "$." path segments (ASCII letters, digits, "_"). The
    // properties as written, or nothing when no row changed.
    virtual std::expected<std::optional<nlohmann::json>, StorageError> set_properties_if(
        const Uuid& id, std::string_view namespace_, const nlohmann::json& members, std::int64_t updated_at,
        const std::optional<std::pair<std::string, std::string>>& unless) = 0;
    // Live task notes (kind "task") of the namespace under the query, one
    // page of them (see `TaskQuery`).
    virtual std::expected<std::vector<Note>, StorageError> query_tasks(std::string_view namespace_,
                                                                       const TaskQuery& query, PageRequest page) = 0;
    // The stored identifiers of the namespace's live notes that begin with
    // `id_start` (ASCII case ignored), in identifier order, at most `limit`;
    // a range of the primary key, not a scan.
    virtual std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view namespace_,
                                                                                  std::string_view id_start,
                                                                                  std::uint32_t limit) = 0;
    // The live notes whose ids are listed, in any order, each once.
    virtual std::expected<std::vector<Note>, StorageError> get_notes_batch(std::span<const Uuid> ids) = 0;
    // The label of every live note of the namespace among the ids, in any
    // order (never marked deleted).
    virtual std::expected<std::vector<RecordLabel>, StorageError> note_labels(std::string_view namespace_,
                                                                              std::span<const Uuid> ids) = 0;
};

}  // namespace vantu
