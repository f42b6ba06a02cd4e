#include "vantu/storage/vector_store.hpp"

namespace vantu {

std::string_view vector_index_kind_name(VectorIndexKind kind) {
    switch (kind) {
        case VectorIndexKind::SqliteVec: return "sqlite_vec";
    }
    return "unknown";
}

VectorSearchOutcome VectorStore::search_with_filter(const VectorSearchRequest& request, const VectorFilter& filter) {
    if (!filter.empty()) {
        return std::unexpected(StorageError::unsupported(
            StorageCapability::Vectors, "search_with_filter",
            "filter pushdown not supported; set supports_filter=true only when overriding this method"));
    }
    return vec_search(request);
}

std::vector<VectorSearchOutcome> VectorStore::search_batch(const std::vector<VectorSearchRequest>& requests) {
    std::vector<VectorSearchOutcome> outcomes;
    outcomes.reserve(requests.size());
    for (const auto& request : requests) outcomes.push_back(vec_search(request));
    return outcomes;
}

// Removing the old vector and writing the new one must not be separable: a
// refused or failed write would otherwise leave the subject without any
// vector. `vec_insert` replaces within the target namespace as one unit.
std::expected<void, StorageError> VectorStore::vec_update(const Uuid& subject_id, SubstrateKind kind,
                                                          const std::string& namespace_, const std::string& field,
                                                          const std::vector<Vector>& vectors) {
    return vec_insert(subject_id, kind, namespace_, field, vectors);
}

std::expected<std::uint64_t, StorageError> VectorStore::orphan_sweep() {
    return std::unexpected(StorageError::unsupported(StorageCapability::Vectors, "orphan_sweep",
                                                     "this backend does not support orphan sweep"));
}

}  // namespace vantu
