/*
 * Runs one search from query text to ranked hits. The trimmed query picks candidates through the
 * text index, or through a scan of the newest atoms when the index gives no row. The candidates
 * are then filtered by deletion, status and type, counted, scored, sorted and cut to the wanted
 * number. Counting has to finish for the whole set before any score is made, because the term
 * weights come from how many candidates hold each term. Store errors go back to the caller, while
 * an empty query or an empty candidate set is a normal empty result.
 */
#include <algorithm>
#include <optional>
#include <thread>

#include "vantu/db/fts_query.hpp"
#include "vantu/pack_knowledge/search.hpp"
#include "vantu/pack_knowledge/store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::knowledge {

namespace {

// One candidate atom ready for scoring.
struct PassDoc {
    Atom atom;  // without its content
    // Borrowed from the search result, which must stay alive until the terms are counted.
    std::string_view content;
    std::string tags_text;
    bool is_domain = false;
    SearchDocStats stats;
    float score = 0.0F;
};

// The tag list of a stored tags text, joined by single spaces, and whether
// it holds the domain tag; a text that is not a JSON list of texts is no tags.
std::pair<std::string, bool> pass_tags(std::string_view tags) {
    if (tags == "[]") return {std::string(), false};
    // With exceptions turned off, bad JSON gives a discarded value, which fails the array test
    // below.
    nlohmann::json parsed = nlohmann::json::parse(tags, nullptr, false);
    if (!parsed.is_array()) return {std::string(), false};
    std::string joined;
    bool domain = false;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const auto& e = parsed[i];
        // One entry that is not a text voids the whole list, so `["a", 3]` gives no tags rather
        // than "a".
        if (!e.is_string()) return {std::string(), false};
        const auto& t = e.get_ref<const std::string&>();
        if (i > 0) joined += ' ';
        joined += t;
        if (t == kDomainTag) domain = true;
    }
    return {std::move(joined), domain};
}

// The whole query as one full-text phrase.
std::string pass_match_text(std::string_view query) {
    std::string out = "\"";
    for (char c : query) {
        // Doubling a quote keeps it inside the phrase: `say "hi"` becomes `"say ""hi"""`, so query
        // text cannot act as full-text syntax.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Counts the query terms of every document; a large candidate set is split
// over a few threads (each document is counted on its own, so the counts do
// not depend on the split).
void count_pass_docs(const SearchQuery& terms, std::vector<PassDoc>& docs) {
    auto count_range = [&terms, &docs](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            PassDoc& d = docs[i];
            const std::string_view description = d.atom.description ? std::string_view(*d.atom.description) : "";
            d.stats = count_search_terms(terms, {d.atom.name, description, d.tags_text, d.content});
        }
    };
    constexpr std::size_t kDocsPerThread = 256;
    constexpr std::size_t kMaxThreads = 4;
    // The hardware count may be reported as 0, hence the lower bound of 1. With 600 documents and
    // enough cores this gives 3 threads of 200 documents, while 256 or fewer stay on the calling
    // thread.
    const std::size_t threads = std::min({kMaxThreads, std::max<std::size_t>(1, std::thread::hardware_concurrency()),
                                          (docs.size() + kDocsPerThread - 1) / kDocsPerThread});
    if (threads <= 1) {
        count_range(0, docs.size());
        return;
    }
    const std::size_t per = (docs.size() + threads - 1) / threads;
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    // The clamps matter for the last share: 257 documents on 2 threads give shares of 129, and the
    // second would otherwise end at 258.
    for (std::size_t t = 1; t < threads; ++t)
        workers.emplace_back(count_range, std::min(docs.size(), t * per), std::min(docs.size(), (t + 1) * per));
    // The calling thread does the first share itself; the workers are joined when `workers` goes
    // out of scope, so all counts are complete on return.
    count_range(0, std::min(docs.size(), per));
}

}  // namespace

bool search_type_keeps(const std::optional<std::string>& type, bool is_domain) {
    if (!type) return true;
    if (*type == "domain") return is_domain;
    if (*type == "atom") return !is_domain;
    // An unknown type filters nothing here.
    return true;
}

bool status_clause_passes(const std::optional<std::string>& status, const std::vector<std::string>& statuses,
                          const std::optional<std::string>& exclude) {
    // A non-empty list decides alone: `exclude` is then ignored, and an atom without a status
    // fails.
    if (!statuses.empty()) return status && contains_text(statuses, *status);
    std::string_view excluded = "deprecated";
    if (exclude) {
        const std::string_view trimmed = trim_unicode_whitespace(*exclude);
        // A blank exclusion leaves "deprecated" in force; it does not switch the exclusion off.
        if (!trimmed.empty()) excluded = trimmed;
    }
    return !status || *status != excluded;
}

std::expected<std::vector<KnowledgeHit>, RuntimeError> search_pass(const Runtime& runtime,
                                                                   const SearchPassConfig& config,
                                                                   std::string_view query_text) {
    const std::string_view query = trim_unicode_whitespace(query_text);
    if (query.empty()) return std::vector<KnowledgeHit>{};
    std::string scoring_text(query);
    if (config.role) {
        const std::string_view role = trim_unicode_whitespace(*config.role);
        // The role changes only the scored terms. With role "tester" and query "login", the terms
        // come from "tester login", but the lookup and the name bonus still use "login".
        if (!role.empty()) scoring_text = std::string(role) + " " + std::string(query);
    }
    const SearchQuery terms(scoring_text);

    KnowledgeStore store(runtime);
    if (auto opened = store.open_search_reader("search fts reader"); !opened)
        return std::unexpected(std::move(opened.error()));
    const auto limit = static_cast<std::int64_t>(config.candidate_limit);
    // A query longer than kFtsLookupChars characters is looked up in the
    // text index by its first characters, and only the atoms that hold the
    // whole query count.
    const std::optional<std::size_t> cut = fts_lookup_cut(query);
    auto found = store.search_text_atoms(config.namespace_, pass_match_text(cut ? query.substr(0, *cut) : query),
                                         cut ? std::optional(query) : std::nullopt, limit, "search fts query");
    if (!found) return std::unexpected(std::move(found.error()));
    // The scan of the newest atoms runs only when the index matched no row.
    const bool fell_back = found->rows.empty();
    if (fell_back) {
        found = store.newest_search_atoms(config.namespace_, config.status, config.exclude_status, limit,
                                          "search full scan");
        if (!found) return std::unexpected(std::move(found.error()));
    }

    std::vector<PassDoc> docs;
    docs.reserve(found->atoms.size());
    for (std::size_t i = 0; i < found->atoms.size(); ++i) {
        Atom& atom = found->atoms[i];
        // Index rows are checked here, after the limit was applied, so fewer than `limit` may
        // remain. If all of them drop out, the scan still does not run, as `fell_back` looks at
        // the rows found.
        if (!fell_back && (atom.deleted_at || !status_clause_passes(atom.status, config.status, config.exclude_status)))
            continue;
        auto [tags_text, is_domain] = pass_tags(atom.tags);
        // The scan of the newest atoms reads any type other than "domain" as "atom".
        if (fell_back && config.type && is_domain != (*config.type == "domain")) continue;
        if (!search_type_keeps(config.type, is_domain)) continue;
        // The tags were read above, before the atom is moved away.
        docs.push_back(PassDoc{std::move(atom), found->contents[i], std::move(tags_text), is_domain, {}, 0.0F});
    }
    if (docs.empty()) return std::vector<KnowledgeHit>{};

    const std::string lowered_query = lower_search_text(query);
    const ResolvedWeights& w = config.weights;
    if (terms.name_only()) {
        for (PassDoc& d : docs) d.score = exact_name_bonus(d.atom.name, lowered_query, w.w_exact_name);
    } else {
        count_pass_docs(terms, docs);
        std::vector<const SearchDocStats*> stats;
        stats.reserve(docs.size());
        // These pointers lead into `docs`, which must not grow or be reordered from here on;
        // sorting therefore works on indices.
        for (PassDoc& d : docs) stats.push_back(&d.stats);
        const std::vector<float> idf = compute_idf(terms, stats, w.expand_discount);
        for (PassDoc& d : docs) {
            const float bonus = exact_name_bonus(d.atom.name, lowered_query, w.w_exact_name);
            d.score = score_document(terms, d.stats, idf, bonus, w);
        }
    }

    std::vector<std::size_t> kept;
    kept.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // A NaN score fails this test, which also keeps the sort's ordering valid.
        if (docs[i].score >= config.min_score) kept.push_back(i);
    }
    std::stable_sort(kept.begin(), kept.end(), [&docs](std::size_t a, std::size_t b) {
        if (docs[a].score != docs[b].score) return docs[a].score > docs[b].score;
        // Equal scores go by slug, so their order does not depend on how the candidates arrived.
        return docs[a].atom.slug < docs[b].atom.slug;
    });
    if (kept.size() > config.candidate_count) kept.resize(config.candidate_count);

    std::vector<KnowledgeHit> hits;
    hits.reserve(kept.size());
    for (std::size_t i : kept) {
        // The indices in `kept` are distinct, so no document is moved from twice.
        PassDoc& d = docs[i];
        hits.push_back(KnowledgeHit{format_uuid(d.atom.id), std::move(d.atom.slug), std::move(d.atom.name),
                                    std::move(d.atom.description), std::move(d.tags_text), std::move(d.atom.status),
                                    d.score, d.atom.finalized, d.is_domain});
    }
    return hits;
}

}  // namespace vantu::knowledge
