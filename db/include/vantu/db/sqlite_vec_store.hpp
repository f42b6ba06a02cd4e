// The vector store over one embedding model's sqlite-vec table "vec_{key}",
// bound to one namespace and one embedding-model name.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vantu/db/schema.hpp"
#include "vantu/storage/error.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu {

class SqliteVecStore final : public VectorStore {
public:
    using Interface = VectorStore;

    // A copy of this store whose calls join `scope` (null: none); runs no SQL.
    std::shared_ptr<VectorStore> bound_to(WriteScope* scope) const {
        auto copy = std::make_shared<SqliteVecStore>(*this);
        copy->backend_.scope = scope;
        return copy;
    }

    // Checks the model key and the namespace, registers the vector extension,
    // creates the table when missing and returns the store as a shared handle.
    static std::expected<std::shared_ptr<VectorStore>, DbError> create(const StoreBackend& backend,
                                                                       std::string_view model_key,
                                                                       std::string_view embedding_model,
                                                                       std::uint32_t dimensions,
                                                                       std::string_view namespace_);

    // Builds the object over an existing table; runs no SQL.
    static std::expected<std::shared_ptr<SqliteVecStore>, DbError> bind(StoreBackend backend, std::string model_key,
                                                                        std::string embedding_model,
                                                                        std::string namespace_,
                                                                        std::uint32_t dimensions);

    SqliteVecStore(StoreBackend backend, std::string model_key, std::string embedding_model, std::string namespace_,
                   std::uint32_t dimensions);

    const std::string& table() const { return table_; }
    const std::string& namespace_name() const { return namespace_; }
    const std::string& embedding_model() const { return embedding_model_; }
    std::uint32_t dimensions() const { return dimensions_; }

    std::expected<void, StorageError> vec_insert(const Uuid& subject_id, SubstrateKind kind,
                                                 const std::string& namespace_, const std::string& field,
                                                 const std::vector<Vector>& vectors) override;
    std::expected<BatchWriteSummary, StorageError> vec_insert_batch(const std::vector<VectorRecord>& records) override;
    std::expected<bool, StorageError> vec_delete(const Uuid& subject_id) override;
    std::expected<std::uint64_t, StorageError> vec_count() override;
    VectorSearchOutcome vec_search(const VectorSearchRequest& request) override;
    std::expected<VectorStats, StorageError> vec_stats() override;
    std::expected<VectorStats, StorageError> vec_stats_for(const std::vector<std::string>& fields) override;
    const VectorCapabilities& capabilities() const override;
    std::expected<std::unordered_set<Uuid>, StorageError> vec_batch_exists(const std::vector<Uuid>& subject_ids,
                                                                           const std::string& namespace_) override;

private:
    StoreBackend backend_;
    std::string model_key_;
    std::string embedding_model_;
    std::string table_;
    std::string namespace_;
    std::uint32_t dimensions_;
};

// A vector as the BLOB sqlite-vec stores: each element a 32-bit IEEE float,
// little-endian, in order.
std::string vector_to_blob(std::span<const float> vector);

}  // namespace vantu
