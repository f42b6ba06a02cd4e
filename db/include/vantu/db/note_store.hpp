// The SQLite note store over the table `notes`.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "vantu/db/note_filter.hpp"
#include "vantu/db/schema.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu {

// The indexes that serve `query_tasks`: live task notes of a namespace by
// status, by status and priority rank, by assignee, by assignee, status and
// priority rank, each then newest first, and by creation time alone. Their expressions are the ones the query uses; the
// task pack creates them.
std::span<const std::string_view> task_listing_indexes();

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
    std::expected<bool, StorageError> mark_merged(const Uuid& id, std::int64_t at) override;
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
    std::expected<std::uint64_t, StorageError> replace_properties_if(
        const Uuid& id, std::string_view property, std::string_view expected, std::string properties,
        std::int64_t updated_at, std::optional<std::string_view> absent_as) override;
    std::expected<std::optional<nlohmann::json>, StorageError> set_properties_if(
        const Uuid& id, std::string_view namespace_, const nlohmann::json& members, std::int64_t updated_at,
        const std::optional<std::pair<std::string, std::string>>& unless) override;
    std::expected<std::vector<Note>, StorageError> query_tasks(std::string_view namespace_, const TaskQuery& query,
                                                               PageRequest page) override;
    std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view namespace_,
                                                                          std::string_view id_start,
                                                                          std::uint32_t limit) override;
    std::expected<std::vector<Note>, StorageError> get_notes_batch(std::span<const Uuid> ids) override;
    std::expected<std::vector<RecordLabel>, StorageError> note_labels(std::string_view namespace_,
                                                                      std::span<const Uuid> ids) override;

private:
    StoreBackend backend_;
};

}  // namespace vantu
