// The full-text store's interface and its records: documents, search
// requests and hits, filters, gathering options, counts and term statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/storage/error.hpp"
#include "vantu/storage/store_types.hpp"
#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

// A point in time, UTC, to the nanosecond (stored to the microsecond).
using TextTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One indexed record's full-text document.
struct TextDocument {
    Uuid subject_id;
    SubstrateKind kind = SubstrateKind::Note;
    std::optional<std::string> title;
    std::string body;
    std::vector<std::string> tags;
    std::string namespace_;
    std::optional<nlohmann::json> metadata;
    TextTime updated_at{};

    friend bool operator==(const TextDocument&, const TextDocument&) = default;
};

// Narrows a read: every non-empty list becomes one IN condition.
struct TextFilter {
    std::vector<Uuid> subject_ids;
    std::vector<SubstrateKind> kinds;
    std::vector<std::string> namespaces;
};

// How a query text becomes the MATCH text.
enum class TextMatchMode : std::uint8_t {
    AllTerms = 0,  // every term must occur
    Phrase = 1,    // the terms in order, as one phrase
    AnyTerm = 2,   // any one of the words
};

struct TextSearchRequest {
    std::string query;
    std::optional<TextFilter> filter;
    std::uint64_t snippet_tokens = 0;  // 0: no snippet; none either for a body over 8 KiB
    std::uint32_t limit = 0;
    TextMatchMode match_mode = TextMatchMode::AllTerms;
};

struct TextHit {
    Uuid subject_id;
    std::int64_t score = 0;      // relevance within the result, fixed point (value times 2^32)
    std::uint32_t position = 0;  // 1-based, in the returned order
    std::optional<std::string> title;
    std::optional<std::string> snippet;

    friend bool operator==(const TextHit&, const TextHit&) = default;
};

enum class TextGatherMode : std::uint8_t {
    Ranked = 0,         // the ranked search
    Unranked = 1,       // matches in index order, no ranking
    RankWithinCap = 2,  // a capped candidate set, then ranked
};

struct TextGatherOptions {
    std::optional<std::uint32_t> cap;  // candidate cap of RankWithinCap
    TextGatherMode mode = TextGatherMode::Ranked;
};

struct TextStats {
    std::uint64_t document_count = 0;
    std::optional<TextTime> rebuilt_at;
    bool stale = false;  // never set by the SQLite store
};

struct TermStats {
    std::string term;        // as the caller gave it
    std::string match_text;  // the sanitised term; empty when nothing is left
    std::uint64_t doc_freq = 0;
    std::uint64_t total_docs = 0;
    double idf = 0.0;

    friend bool operator==(const TermStats&, const TermStats&) = default;
};

// A full-text store over one table. Each operation runs its SQL inline on the
// caller's thread and reports failures as `StorageError` with capability Text.
class TextSearch {
public:
    virtual ~TextSearch() = default;

    // Replaces the document of its (namespace, subject_id) pair.
    virtual std::expected<void, StorageError> fts_upsert(const TextDocument& document) = 0;
    // Replaces many documents in one transaction; a failing document is undone alone.
    virtual std::expected<BatchWriteSummary, StorageError> fts_upsert_batch(
        const std::vector<TextDocument>& documents) = 0;
    // Replaces every document in one transaction, or none of them (the first
    // failure is returned). Without a savepoint per document the index keeps
    // its pending terms in memory until the transaction ends, which makes
    // loading many documents several times faster.
    virtual std::expected<void, StorageError> fts_upsert_all(const std::vector<TextDocument>& documents) = 0;
    // True when a document was removed.
    virtual std::expected<bool, StorageError> fts_delete(const std::string& namespace_, const Uuid& subject_id) = 0;
    virtual std::expected<std::optional<TextDocument>, StorageError> fts_get(const std::string& namespace_,
                                                                             const Uuid& subject_id) = 0;
    virtual std::expected<std::vector<TextHit>, StorageError> fts_search(const TextSearchRequest& request) = 0;
    virtual std::expected<std::uint64_t, StorageError> fts_count(const TextFilter& filter) = 0;
    virtual std::expected<TextStats, StorageError> fts_stats() = 0;
    // Rebuilds the whole index; the namespace plays no part.
    virtual std::expected<TextStats, StorageError> fts_rebuild(const std::optional<std::string>& namespace_) = 0;
    virtual std::expected<std::vector<TextHit>, StorageError> fts_search_rank_within_cap(
        const TextSearchRequest& request, TextGatherOptions options) = 0;
    virtual std::expected<std::vector<TermStats>, StorageError> fts_term_stats(
        const std::vector<std::string>& terms, const std::optional<TextFilter>& filter) = 0;
};

}  // namespace vantu
