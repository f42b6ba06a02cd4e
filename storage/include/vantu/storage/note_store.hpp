// The note store interface. The namespace is given per call; operations by
// identifier find the row whatever its namespace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantu/storage/error.hpp"
#include "vantu/storage/note.hpp"
#include "vantu/storage/store_types.hpp"

namespace vantu {

// The selection of `query_notes_filtered`: kind, conditions on the note's
// properties and an optional sort. Its conditions compare with SQL values, so
// it is defined with them in "vantu/db/note_filter.hpp".
struct NoteFilter;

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
    // properties (compact JSON text) and `updated_at`. The count of changed
    // rows: 1, or 0 when the note is missing, deleted or holds another value.
    virtual std::expected<std::uint64_t, StorageError> replace_properties_if(const Uuid& id, std::string_view property,
                                                                             std::string_view expected,
                                                                             std::string properties,
                                                                             std::int64_t updated_at) = 0;
    // The live notes whose ids are listed, in any order, each once.
    virtual std::expected<std::vector<Note>, StorageError> get_notes_batch(std::span<const Uuid> ids) = 0;
    // The label of every live note of the namespace among the ids, in any
    // order (never marked deleted).
    virtual std::expected<std::vector<RecordLabel>, StorageError> note_labels(std::string_view namespace_,
                                                                              std::span<const Uuid> ids) = 0;
};

}  // namespace vantu
