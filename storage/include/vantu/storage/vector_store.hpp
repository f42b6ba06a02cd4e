// The vector store's interface and its records: vector records, search
// requests and hits, filters, statistics and capabilities. Four operations
// have a behaviour of their own here, written only in terms of the others.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/storage/error.hpp"
#include "vantu/storage/store_types.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

using Vector = std::vector<float>;

// One entry of a batch insert.
struct VectorRecord {
    Uuid subject_id;
    SubstrateKind kind = SubstrateKind::Note;
    std::string namespace_;
    std::string field;                 // which text of the record was embedded, e.g. "note.content"
    std::vector<Vector> vectors;       // the SQLite store takes exactly one
    std::optional<std::string> label;  // carried, not stored
    std::uint8_t flags = 0;            // carried, not stored
};

// Comparison of a filter predicate.
enum class VectorPredicateOp : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5, In = 6 };

struct VectorPredicate {
    std::string path;
    nlohmann::json value;
    VectorPredicateOp op = VectorPredicateOp::Eq;
};

// A metadata filter for backends that can push it down.
struct VectorFilter {
    std::vector<std::string> fields;
    std::string expression;
    std::vector<VectorPredicate> predicates;

    bool empty() const { return fields.empty() && expression.empty() && predicates.empty(); }
};

struct VectorSearchRequest {
    std::vector<Vector> query_vectors;           // the SQLite store takes exactly one
    std::optional<std::string> namespace_;       // absent: the store's namespace
    std::optional<std::string> embedding_model;  // absent: the store's model
    std::optional<VectorFilter> filter;          // must be absent or empty for vec_search
    std::optional<nlohmann::json> options;       // carried, not read
    std::uint32_t limit = 0;                     // k
    std::optional<SubstrateKind> kind;
};

struct VectorHit {
    Uuid subject_id;
    std::int64_t score = 0;      // 1 - distance / 2, fixed point (value times 2^32)
    std::uint32_t position = 0;  // 1-based

    friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

struct VectorStats {
    std::string model_key;
    std::uint32_t dimensions = 0;
    std::uint64_t count = 0;
    std::optional<double> fill_ratio;  // not reported by the SQLite store
    bool approximate = false;
    bool exact_search = true;
};

enum class VectorIndexKind : std::uint8_t { SqliteVec = 0 };
std::string_view vector_index_kind_name(VectorIndexKind kind);

struct VectorCapabilities {
    bool supports_filter = false;
    bool supports_batch_search = false;
    bool supports_quantization = false;
    bool supports_update = false;
    bool supports_orphan_sweep = false;
    bool supports_multi_field = false;
    std::optional<std::uint32_t> max_dimensions;
    std::vector<VectorIndexKind> index_kinds;
};

using VectorSearchOutcome = std::expected<std::vector<VectorHit>, StorageError>;

// A vector store over one embedding model's table, bound to one namespace.
// Each operation runs its SQL inline on the caller's thread and reports
// failures as `StorageError` with capability Vectors.
class VectorStore {
public:
    virtual ~VectorStore() = default;

    // Replaces the subject's vector in `namespace_` atomically; exactly one vector.
    virtual std::expected<void, StorageError> vec_insert(const Uuid& subject_id, SubstrateKind kind,
                                                         const std::string& namespace_, const std::string& field,
                                                         const std::vector<Vector>& vectors) = 0;
    virtual std::expected<BatchWriteSummary, StorageError> vec_insert_batch(
        const std::vector<VectorRecord>& records) = 0;
    // Removes the subject's vector in the store's namespace; true when one went.
    virtual std::expected<bool, StorageError> vec_delete(const Uuid& subject_id) = 0;
    virtual std::expected<std::uint64_t, StorageError> vec_count() = 0;
    virtual VectorSearchOutcome vec_search(const VectorSearchRequest& request) = 0;
    virtual std::expected<VectorStats, StorageError> vec_stats() = 0;
    virtual std::expected<VectorStats, StorageError> vec_stats_for(const std::vector<std::string>& fields) = 0;
    virtual const VectorCapabilities& capabilities() const = 0;

    // Refuses a non-empty filter, else runs vec_search.
    virtual VectorSearchOutcome search_with_filter(const VectorSearchRequest& request, const VectorFilter& filter);
    // One vec_search per request, in order; a failure becomes that request's outcome.
    virtual std::vector<VectorSearchOutcome> search_batch(const std::vector<VectorSearchRequest>& requests);
    // Replaces the subject's vector in `namespace_` (vec_insert replaces atomically).
    virtual std::expected<void, StorageError> vec_update(const Uuid& subject_id, SubstrateKind kind,
                                                         const std::string& namespace_, const std::string& field,
                                                         const std::vector<Vector>& vectors);
    // Not supported by default; the count of removed rows where a backend does it.
    virtual std::expected<std::uint64_t, StorageError> orphan_sweep();

    // The members of `subject_ids` that have a vector under `namespace_` and
    // the store's embedding model.
    virtual std::expected<std::unordered_set<Uuid>, StorageError> vec_batch_exists(const std::vector<Uuid>& subject_ids,
                                                                                   const std::string& namespace_) = 0;
};

}  // namespace vantu
