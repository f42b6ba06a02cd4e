// The SQLite note store over the table `notes`.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "vantu/db/note_filter.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu {

class SqliteNoteStore final : public NoteStore {
public:
    using Interface = NoteStore;

    // A copy of this store whose calls join `scope` (null: none); runs no SQL.
    std::shared_ptr<NoteStore> bound_to(WriteScope* scope) const {
        auto copy = std::make_shared<SqliteNoteStore>(*this);
        copy->backend_.scope = scope;
        return copy;
    }

    // Checks the namespace (it must not be blank; it is not kept), ensures the
    // table and its indexes, and returns the store. It serves every namespace.
    static std::expected<std::shared_ptr<NoteStore>, DbError> open(const StoreBackend& backend,
                                                                   std::string_view namespace_);

    explicit SqliteNoteStore(StoreBackend backend) : backend_(std::move(backend)) {}

    std::expected<void, StorageError> upsert_note(Note note) override;
    std::expected<BatchWriteSummary, StorageError> upsert_notes(std::vector<Note> notes) override;
    std::expected<std::optional<Note>, StorageError> get_note(const Uuid& id) override;
    std::expected<bool, StorageError> delete_note(const Uuid& id, DeleteMode mode) override;
    std::expected<Page<Note>, StorageError> query_notes(std::string_view namespace_,
                                                        const std::optional<std::string>& kind,
                                                        PageRequest page) override;
    std::expected<std::vector<Note>, StorageError> notes_after(std::string_view namespace_,
                                                               const std::optional<Uuid>& after,
                                                               std::uint32_t limit) override;
    std::expected<Page<Note>, StorageError> query_notes_filtered(std::string_view namespace_, const NoteFilter& filter,
                                                                 PageRequest page) override;
    std::expected<std::uint64_t, StorageError> count_notes(std::string_view namespace_,
                                                           const std::optional<std::string>& kind) override;
    std::expected<std::uint64_t, StorageError> replace_properties_if(const Uuid& id, std::string_view property,
                                                                     std::string_view expected, std::string properties,
                                                                     std::int64_t updated_at) override;
    std::expected<std::vector<Note>, StorageError> get_notes_batch(std::span<const Uuid> ids) override;
    std::expected<std::vector<RecordLabel>, StorageError> note_labels(std::string_view namespace_,
                                                                      std::span<const Uuid> ids) override;

private:
    StoreBackend backend_;
};

}  // namespace vantu
