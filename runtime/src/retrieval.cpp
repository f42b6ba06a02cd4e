/*
 * Finds entities by combining a ranked full-text list with a ranked vector list.
 * hybrid_search_entities checks the query, gathers candidates from both stores, fuses them by
 * reciprocal rank in merge_ranked_buckets, then loads the entities and drops hits that have none.
 * hybrid_search returns the same hits without the entities. hybrid_search_may_reach answers more
 * cheaply whether such a search could reach a score, and says true whenever it cannot tell. Its
 * shortcut rests on the scoring in the merge, so a change to the rank offset or title bonus must
 * be carried through both.
 */
#include "vantu/runtime/retrieval.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu {
namespace {

// Reciprocal-rank constant of hybrid search, as the denominator offset of position 0.
constexpr std::uint64_t kRankOffset = 11;
// An exact title outweighs first place in both lists: 1/11 + 1/11 is about 0.18, against 0.5.
constexpr std::int64_t kTitleBonus = std::int64_t{1} << 31;  // one half

// The root locale keeps the result independent of the machine's language settings; a Turkish
// locale, for one, would lower "I" to a dotless i.
std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Leaves spare hits for the filtering that follows the merge. 1073741823 * 4 is 4294967292 and
// still fits; one more would wrap to 0, so larger limits become the 32-bit maximum.
std::uint32_t candidate_count(std::uint32_t limit) { return limit > 1073741823u ? 4294967295u : limit * 4; }

// Collects what both lists say about one subject; title and snippet stay empty when only the
// vector list has it.
struct Bucket {
    std::optional<std::string> title;
    std::optional<std::string> snippet;
    std::int64_t score = 0;
    std::optional<HitSource> source;
};

}  // namespace

std::expected<void, RuntimeError> check_query_length(std::string_view query_text) {
    // Every byte but a UTF-8 continuation byte starts a character.
    const auto chars = static_cast<std::size_t>(std::count_if(
        query_text.begin(), query_text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (chars <= kMaxQueryChars) return {};
    return std::unexpected(RuntimeError::invalid_input(
        fmt::format("query is {} characters long; the maximum is {}", chars, kMaxQueryChars)));
}

std::vector<FusedHit> merge_ranked_buckets(std::vector<TextHit> text_hits, std::vector<VectorHit> vector_hits,
                                           std::size_t keep, std::string_view query_text) {
    const std::string query = unicode_lower(query_text);
    std::unordered_map<Uuid, Bucket> buckets;
    buckets.reserve(text_hits.size() + vector_hits.size());

    for (std::uint64_t p = 0; p < text_hits.size(); ++p) {
        TextHit& hit = text_hits[p];
        Bucket& b = buckets[hit.subject_id];
        // Position 0 adds 1/11 and position 9 adds 1/20; the hit's own score plays no part.
        b.score = fixed_add(b.score, fixed_reciprocal(p + kRankOffset));
        b.source = HitSource::Text;
        // Only the first title seen for a subject is tested, so the bonus is given at most once
        // even if the subject repeats in the list. The comparison comes before the move, which
        // would leave nothing reliable to compare.
        if (!b.title) {
            if (hit.title && unicode_lower(*hit.title) == query) {
                // Capping the score before adding keeps the sum at or below kFixedMax, with no
                // signed overflow.
                b.score = std::min(b.score, kFixedMax - kTitleBonus) + kTitleBonus;
            }
            b.title = std::move(hit.title);
        }
        if (!b.snippet) b.snippet = std::move(hit.snippet);
    }
    for (std::uint64_t p = 0; p < vector_hits.size(); ++p) {
        Bucket& b = buckets[vector_hits[p].subject_id];
        b.score = fixed_add(b.score, fixed_reciprocal(p + kRankOffset));
        // A bucket made by this loop has no source yet and becomes Vector; one the text loop
        // filled becomes Both, and stays so if its id comes again.
        b.source = b.source == HitSource::Text || b.source == HitSource::Both ? HitSource::Both : HitSource::Vector;
    }

    std::vector<FusedHit> hits;
    hits.reserve(buckets.size());
    for (auto& [id, b] : buckets) {
        if (!b.source) {
            std::fputs("each bucket gets a source\n", stderr);
            std::abort();
        }
        hits.push_back(FusedHit{std::move(b.title), std::move(b.snippet), id, b.score, *b.source});
    }
    // The map yields buckets in no fixed order, so the sort must come before the cut.
    std::sort(hits.begin(), hits.end(), fused_order);
    if (hits.size() > keep) hits.resize(keep);
    return hits;
}

std::expected<std::vector<VectorHit>, RuntimeError> vector_search(
    const Runtime& runtime, std::string_view namespace_, const std::optional<std::vector<float>>& query_embedding,
    const std::optional<std::string>& query_text, std::uint32_t limit, std::optional<SubstrateKind> kind) {
    std::vector<float> query;
    // A given embedding wins over the text, which is then neither checked nor embedded.
    if (query_embedding) {
        query = *query_embedding;
    } else if (query_text) {
        if (trim_unicode_whitespace(*query_text).empty()) {
            return std::unexpected(RuntimeError::invalid_input("query_text must not be empty"));
        }
        auto embedded = runtime.embed_text(*query_text);
        if (!embedded) return std::unexpected(embedded.error());
        query = std::move(*embedded);
    } else {
        return std::unexpected(RuntimeError::invalid_input("vector search requires query_embedding or query_text"));
    }
    // The model is resolved even for a caller's own embedding, since it selects the store to
    // search.
    auto model = runtime.resolve_embedding_model(std::nullopt);
    if (!model) return std::unexpected(model.error());
    auto store = runtime.vector_store_for_model(namespace_, *model);
    if (!store) return std::unexpected(store.error());

    VectorSearchRequest request;
    request.query_vectors.push_back(std::move(query));
    request.namespace_ = std::string(namespace_);
    request.limit = limit;
    request.kind = kind;
    auto hits = (*store)->vec_search(request);
    if (!hits) return std::unexpected(RuntimeError(hits.error()));
    return std::move(*hits);
}

std::expected<HybridSearchResult, RuntimeError> hybrid_search_entities(const Runtime& runtime,
                                                                       std::string_view namespace_,
                                                                       const HybridSearchRequest& request) {
    if (auto ok = check_query_length(request.query_text); !ok) return std::unexpected(ok.error());
    const std::uint32_t candidates = candidate_count(request.limit);
    const std::string ns(namespace_);

    auto text_store = runtime.entity_text_store(ns);
    if (!text_store) return std::unexpected(text_store.error());
    TextSearchRequest text_request;
    text_request.query = request.query_text;
    text_request.filter = TextFilter{{}, {}, {ns}};
    text_request.snippet_tokens = 200;
    text_request.limit = candidates;
    text_request.match_mode = TextMatchMode::AllTerms;
    auto text_hits = (*text_store)->fts_search(text_request);
    if (!text_hits) return std::unexpected(RuntimeError(text_hits.error()));

    std::vector<VectorHit> vector_hits;
    // Without an embedding or a resolvable model the search runs on text alone. An embedding with
    // no model still enters the call and returns its error.
    if (request.query_embedding || runtime.resolve_embedding_model(std::nullopt)) {
        auto found =
            vector_search(runtime, ns, request.query_embedding, request.query_text, candidates, SubstrateKind::Entity);
        if (!found) return std::unexpected(found.error());
        vector_hits = std::move(*found);
    }

    HybridSearchResult result;
    // Keeps the full candidate count rather than the limit, so that lower-ranked hits can take the
    // place of those removed below. With a limit of 10, up to 40 stay until the final cut.
    result.hits = merge_ranked_buckets(std::move(*text_hits), std::move(vector_hits), candidates, request.query_text);
    if (result.hits.empty()) return result;

    auto entities = runtime.entity_store(ns);
    if (!entities) return std::unexpected(entities.error());
    EntityFilter filter;
    filter.ids.reserve(result.hits.size());
    for (const auto& h : result.hits) filter.ids.push_back(h.id);
    if (request.kind) filter.kinds = {*request.kind};
    if (request.entity_type) filter.entity_types = {*request.entity_type};
    auto page = (*entities)->query_entities(ns, filter, PageRequest{0, static_cast<std::uint32_t>(result.hits.size())});
    if (!page) return std::unexpected(RuntimeError(page.error()));

    // The pointers refer into page->items, which must not grow or be reordered while live is in
    // use.
    std::unordered_map<Uuid, Entity*> live;
    live.reserve(page->items.size());
    for (Entity& e : page->items) live.emplace(e.id, &e);
    std::erase_if(result.hits, [&live](const FusedHit& h) { return !live.contains(h.id); });
    if (result.hits.size() > request.limit) result.hits.resize(request.limit);
    result.entities.reserve(result.hits.size());
    for (FusedHit& h : result.hits) {
        Entity& e = *live.at(h.id);
        // Missing titles and snippets are filled before the entity is moved out. Ids are unique
        // after the merge, so no entity is moved twice, and entities[i] belongs to hits[i].
        if (!h.title) h.title = e.name;
        if (!h.snippet && e.description) h.snippet = e.description;
        result.entities.push_back(std::move(e));
    }
    return result;
}

bool hybrid_search_may_reach(const Runtime& runtime, std::string_view namespace_, const HybridSearchRequest& request,
                             const Uuid& self, double min_score) {
    // Candidates read; more than this many leave the answer to the search.
    constexpr std::uint32_t kCandidatesRead = 64;
    // Without vectors and without a title match, a subject listed once scores at most 1/11, about
    // 0.0909. A min_score of 0.09 is therefore answered true at once, while 0.5 needs the title
    // check below.
    const double best_untitled = static_cast<double>(fixed_reciprocal(kRankOffset)) / static_cast<double>(kFixedOne);
    if (best_untitled >= min_score || request.query_embedding || runtime.resolve_embedding_model(std::nullopt))
        return true;
    if (!check_query_length(request.query_text)) return true;
    const std::string ns(namespace_);
    const std::string query = unicode_lower(request.query_text);
    auto titled = [&](const Uuid& id, const std::optional<std::string>& title) {
        return id != self && title && unicode_lower(*title) == query;
    };
    // A hit's title is its entity's name. The one character outside ASCII
    // whose lower case is ASCII is the Kelvin sign (a "k"), so for an ASCII
    // query without "k" the names that lower to it are the ASCII names equal to
    // it apart from case, which the name index finds.
    const bool ascii_without_k = std::ranges::none_of(
        request.query_text, [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0 || c == 'k' || c == 'K'; });
    if (ascii_without_k) {
        auto entities = runtime.entity_store(ns);
        if (!entities) return true;
        EntityFilter filter;
        if (request.kind) filter.kinds = {*request.kind};
        if (request.entity_type) filter.entity_types = {*request.entity_type};
        // The prefix only narrows the rows; titled() then demands the whole name and leaves out
        // self.
        filter.name_prefix = request.query_text;
        auto page = (*entities)->query_entities(ns, filter, PageRequest{0, kCandidatesRead});
        // A full page may have cut off further names, so it cannot prove that there is no match.
        if (!page || page->items.size() >= kCandidatesRead) return true;
        return std::ranges::any_of(page->items, [&](const Entity& e) { return titled(e.id, e.name); });
    }
    // Otherwise the rows matching the query, read unranked, hold every hit.
    auto text_store = runtime.entity_text_store(ns);
    if (!text_store) return true;
    TextSearchRequest text_request;
    text_request.query = request.query_text;
    text_request.filter = TextFilter{{}, {}, {ns}};
    text_request.limit = kCandidatesRead;
    text_request.match_mode = TextMatchMode::AllTerms;
    auto matches = (*text_store)->fts_search_rank_within_cap(text_request, {std::nullopt, TextGatherMode::Unranked});
    if (!matches || matches->size() >= kCandidatesRead) return true;
    return std::ranges::any_of(*matches, [&](const TextHit& hit) { return titled(hit.subject_id, hit.title); });
}

std::expected<std::vector<FusedHit>, RuntimeError> hybrid_search(const Runtime& runtime, std::string_view namespace_,
                                                                 const HybridSearchRequest& request) {
    auto result = hybrid_search_entities(runtime, namespace_, request);
    if (!result) return std::unexpected(result.error());
    return std::move(result->hits);
}

}  // namespace vantu
