/*
 * Turns query text and document fields into relevance scores. A query is first drawn into terms,
 * which are placed in a small hash table together with the stop words, so that each token of a
 * document can be classified with one lookup. Counting fills a term table and pair counts per
 * field; the inverse document frequencies are then computed over the whole candidate set, and only
 * after that can a single document be scored. Term numbers are positions in the sorted expanded
 * list and tie the counts, the frequencies and the coverage check together. The weights come from
 * optional JSON overrides laid over defaults.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "search_split.hpp"
#include "vantu/pack_knowledge/search.hpp"
#include "vantu/runtime/json_record.hpp"

namespace vantu::knowledge {

namespace jr = json_record;

namespace {

// The order is a contract: the reader below fetches values by position, and `search_weight_values`
// lists them in the same order.
constexpr jr::Field kSearchWeightFields[] = {
    {"w_exact_name", jr::FieldType::F64, jr::Presence::Optional},
    {"w_name", jr::FieldType::F64, jr::Presence::Optional},
    {"w_description", jr::FieldType::F64, jr::Presence::Optional},
    {"w_tags", jr::FieldType::F64, jr::Presence::Optional},
    {"w_content", jr::FieldType::F64, jr::Presence::Optional},
    {"expand_discount", jr::FieldType::F64, jr::Presence::Optional},
    {"coverage_alpha", jr::FieldType::F64, jr::Presence::Optional},
    {"w_bigram", jr::FieldType::F64, jr::Presence::Optional},
};
constexpr jr::RecordSpec kSearchWeightsSpec{"SearchWeights", kSearchWeightFields, jr::UnknownKeys::Ignore};

// Keeps common terms from counting as zero or negative: a term in all 10 of 10 documents has
// ln(10/11), which is below 0.
constexpr float kIdfFloor = 0.1F;

constexpr unsigned kSlotBits = 10;

// The first 8 bytes of a text as an integer, zero-padded; read in one load
// when 8 bytes from its start end at or before `readable_end`.
[[gnu::always_inline]] inline std::uint64_t search_term_head(std::string_view t, const char* readable_end) {
    std::uint64_t h = 0;
    const std::size_t n = t.size();
    // An empty text must not get here, since the mask below would then shift by 64 bits, which is
    // undefined.
    if (n > 0 && t.data() + 8 <= readable_end) {
        std::memcpy(&h, t.data(), 8);
        // Clears the bytes after the text: for 3 bytes the shift is 40, which leaves the low 24
        // bits. This matches the loop below on a little-endian machine.
        return h & (~std::uint64_t{0} >> (64 - 8 * std::min<std::size_t>(n, 8)));
    }
    for (std::size_t i = 0; i < n && i < 8; ++i)
        h |= static_cast<std::uint64_t>(static_cast<unsigned char>(t[i])) << (8 * i);
    return h;
}

std::size_t search_slot(std::uint64_t head, std::size_t size, std::uint64_t multiplier) {
    // The size is mixed in because zero padding gives "a" and "a" plus a zero byte the same head.
    // Keeping the top 10 bits of the product bounds the slot below 1024.
    return static_cast<std::size_t>(((head ^ (size * 0x9e3779b97f4a7c15ULL)) * multiplier) >> (64 - kSlotBits));
}

}  // namespace

std::expected<std::optional<SearchWeights>, std::string> read_search_weights(const nlohmann::json& value) {
    // Null means that no weights were given, which is kept apart from an object that sets none of
    // them.
    if (value.is_null()) return std::optional<SearchWeights>{};
    auto record = jr::read_record(kSearchWeightsSpec, value);
    if (!record) return std::unexpected(std::move(record.error()));
    SearchWeights w;
    w.w_exact_name = record->f64(0);
    w.w_name = record->f64(1);
    w.w_description = record->f64(2);
    w.w_tags = record->f64(3);
    w.w_content = record->f64(4);
    w.expand_discount = record->f64(5);
    w.coverage_alpha = record->f64(6);
    w.w_bigram = record->f64(7);
    return std::optional<SearchWeights>(w);
}

std::array<std::optional<double>, 8> search_weight_values(const SearchWeights& w) {
    return {w.w_exact_name, w.w_name,          w.w_description,  w.w_tags,
            w.w_content,    w.expand_discount, w.coverage_alpha, w.w_bigram};
}

ResolvedWeights resolve_search_weights(const std::optional<SearchWeights>& overrides) {
    ResolvedWeights r;
    if (!overrides) return r;
    auto narrow = [](const std::optional<double>& given, float& slot) {
        // A weight that was not given leaves the default in its slot.
        if (!given) return;
        // Values past the largest float become infinite, as the conversion
        // on the hardware does.
        constexpr double kOverflow = 3.4028235677973366e38;
        const double d = *given;
        // The sign survives, so 1e39 becomes infinity and -1e39 minus infinity. Infinities and NaN
        // in the input skip the overflow branch and convert as they are.
        slot = (std::isfinite(d) && std::abs(d) >= kOverflow) ? std::copysign(HUGE_VALF, static_cast<float>(d))
                                                              : static_cast<float>(d);
    };
    narrow(overrides->w_exact_name, r.w_exact_name);
    narrow(overrides->w_name, r.w_name);
    narrow(overrides->w_description, r.w_description);
    narrow(overrides->w_tags, r.w_tags);
    narrow(overrides->w_content, r.w_content);
    narrow(overrides->expand_discount, r.expand_discount);
    narrow(overrides->coverage_alpha, r.coverage_alpha);
    narrow(overrides->w_bigram, r.w_bigram);
    return r;
}

// The expanded list must be sorted, as it is searched by halving here and in `classify`. It must
// also hold every ordered, added and base term, because their found positions are used as indices
// without a check for -1.
SearchQuery::SearchQuery(std::string_view scoring_text) : terms_(draw_query_terms(scoring_text)) {
    const auto& expanded = terms_.expanded;
    ordered_pos_.assign(expanded.size(), -1);
    added_.assign(expanded.size(), false);
    auto index_of = [&expanded](std::string_view t) {
        auto it = std::lower_bound(expanded.begin(), expanded.end(), t);
        return (it != expanded.end() && *it == t) ? static_cast<int>(it - expanded.begin()) : -1;
    };
    for (std::size_t i = 0; i < terms_.ordered.size(); ++i) {
        ordered_pos_[static_cast<std::size_t>(index_of(terms_.ordered[i]))] = static_cast<int>(i);
    }
    for (const auto& a : terms_.added) added_[static_cast<std::size_t>(index_of(a))] = true;
    for (const auto& b : terms_.base) {
        auto variant = query_term_variant(b);
        // Each base term is stored with the position of its variant, or -1 when there is no
        // variant or it is not among the expanded terms.
        base_.emplace_back(index_of(b), variant ? index_of(*variant) : -1);
    }
    // The table: expanded terms and stop words, each in a slot of its own.
    struct Entry {
        std::string_view text;
        int term;
        bool stop;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < expanded.size(); ++i)
        entries.push_back({expanded[i], static_cast<int>(i), is_stop_word(expanded[i])});
    for (std::string_view w : search_stop_words()) {
        // A stop word that is also an expanded term was entered above with its stop mark; a second
        // entry would clash with the first under every multiplier.
        if (!std::binary_search(expanded.begin(), expanded.end(), w)) entries.push_back({w, -1, true});
    }
    std::uint64_t seed = 0x2545f4914f6cdd1dULL;
    // Tries multipliers until no two entries share a slot. Two terms of equal length with the same
    // first 8 bytes, such as "configure" and "configura", land together every time; then all 64
    // attempts fail, `slots_` stays empty and lookups use the sorted list.
    for (int attempt = 0; attempt < 64 && slots_.empty(); ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // An odd multiplier loses no bits of the head, as multiplying by it is reversible modulo
        // 2^64.
        const std::uint64_t multiplier = seed | 1U;
        std::vector<Slot> slots(std::size_t{1} << kSlotBits);
        bool clash = false;
        for (const Entry& e : entries) {
            const std::uint64_t head = search_term_head(e.text, e.text.data() + e.text.size());
            Slot& slot = slots[search_slot(head, e.text.size(), multiplier)];
            // A size of 0 marks a free slot.
            if (slot.size != 0) {
                clash = true;
                break;
            }
            slot = Slot{head, static_cast<std::uint32_t>(e.text.size()), e.term, e.stop};
        }
        if (clash) continue;
        // Only a table without clashes is kept, together with the multiplier that built it;
        // lookups must use the same one.
        slots_ = std::move(slots);
        multiplier_ = multiplier;
    }
}

// Expects a token that is already lower-cased. `readable_end` may lie past the token's end, which
// allows a short token to be read in one load.
SearchQuery::TokenClass SearchQuery::classify(std::string_view token, const char* readable_end) const {
    if (slots_.empty()) {
        const auto& expanded = terms_.expanded;
        auto it = std::lower_bound(expanded.begin(), expanded.end(), token);
        const int term = (it != expanded.end() && *it == token) ? static_cast<int>(it - expanded.begin()) : -1;
        return {term, is_stop_word(token)};
    }
    const std::uint64_t head = search_term_head(token, readable_end);
    const Slot& slot = slots_[search_slot(head, token.size(), multiplier_)];
    // With one entry per slot, a mismatch here proves that the token is neither a term nor a stop
    // word. For up to 8 bytes, equal head and size also prove equality.
    if (slot.head != head || slot.size != token.size()) return {};
    if (token.size() > 8) {
        // Only expanded terms are longer than 8 bytes.
        const std::string& term = terms_.expanded[static_cast<std::size_t>(slot.term)];
        if (std::memcmp(term.data() + 8, token.data() + 8, token.size() - 8) != 0) return {};
    }
    return {slot.term, slot.stop};
}

// The scoring loop's view of a query's slot table.
struct SearchQueryAccess {
    // The class of the lower-cased form of an ASCII token as written.
    [[gnu::always_inline]] static inline SearchQuery::TokenClass classify_ascii(const SearchQuery& q, const char* token,
                                                                                std::size_t size,
                                                                                const char* readable_end) {
        // Without a table the token is copied and lower-cased, then looked up in the sorted list.
        if (q.slots_.empty()) {
            std::string lowered(token, size);
            for (char& c : lowered)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            return q.classify(lowered, lowered.data() + lowered.size());
        }
        std::uint64_t head = search_term_head(std::string_view(token, size), readable_end);
        // Capitals (0x41 to 0x5a) get their 0x20 bit: no carry crosses a
        // byte below 0x80.
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        // Adding 0x3f sets the high bit of bytes from 0x41 up, and adding 0x25 that of bytes from
        // 0x5b up.
        const std::uint64_t from_a = head + 0x3f * kOnes;
        const std::uint64_t past_z = head + 0x25 * kOnes;
        // Only capitals have the first mark without the second. For 'Q' (0x51) the sums are 0x90
        // and 0x76, so 0x80 remains, moves down to 0x20 and gives 0x71, 'q'. For '[' (0x5b) both
        // marks are set and nothing changes.
        head |= ((from_a & ~past_z) & (0x80 * kOnes)) >> 2;
        const SearchQuery::Slot& slot = q.slots_[search_slot(head, size, q.multiplier_)];
        // Decided without branches on the token: most tokens are no term.
        const int hit = static_cast<int>(((slot.head ^ head) | (slot.size ^ size)) == 0);
        // A hit on term 5 gives 6 * 1 - 1 = 5, and a miss gives 6 * 0 - 1 = -1, which means no
        // term.
        const SearchQuery::TokenClass c{(slot.term + 1) * hit - 1, (hit & static_cast<int>(slot.stop)) != 0};
        // The head covers only 8 bytes, so a longer token must still match the rest of its term,
        // folded byte by byte.
        if (size > 8) [[unlikely]] {
            if (hit == 0) return c;
            const std::string& term = q.terms_.expanded[static_cast<std::size_t>(slot.term)];
            for (std::size_t i = 8; i < size; ++i) {
                char ch = token[i];
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
                if (ch != term[i]) return {};
            }
        }
        return c;
    }
};

bool SearchDocStats::has_term(std::size_t t, std::size_t terms) const {
    for (std::size_t f = 0; f < kSearchFieldCount; ++f) {
        // Counts lie field after field: with 3 terms, term 1 of field 2 is at index 7.
        if (tf[f * terms + t] > 0) return true;
    }
    return false;
}

namespace {

// Whether the ASCII `text` may hold `term` (lower-case) in some letter case:
// bytes are compared with bit 0x20 set, which makes letters lower-case (and
// lets a few other bytes pass as well, which only costs a scan). Sixteen
// positions are tried at a time by the term's first and last bytes.
bool ascii_text_may_hold(std::string_view text, std::string_view term) {
    const std::size_t m = term.size();
    // Both tests are needed before `text.size() - m` and `term[m - 1]` below, which would
    // otherwise wrap or read outside the term.
    if (m == 0 || m > text.size()) return false;
    const char* p = text.data();
    auto same = [p, term, m](std::size_t at) {
        for (std::size_t j = 0; j < m; ++j)
            if ((p[at + j] | 0x20) != (term[j] | 0x20)) return false;
        return true;
    };
    const std::size_t last = text.size() - m;  // the last start position
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8(static_cast<char>(term[0] | 0x20));
    const __m128i final = _mm_set1_epi8(static_cast<char>(term[m - 1] | 0x20));
    // All sixteen starts must be valid, which also keeps the second load inside the text. With 20
    // bytes and a term of 3, `last` is 17: one round covers starts 0 to 15, and the loop after it
    // tries 16 and 17.
    for (; i + 16 <= last + 1; i += 16) {
        const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), fold);
        const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1)), fold);
        auto mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
        // Each set bit is a start whose first and last bytes fit; the bytes between still need the
        // full comparison.
        while (mask != 0) {
            if (same(i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i)
        if (same(i)) return true;
    return false;
}

// Whether an ASCII text can hold a token equal to one of the terms: a token
// is a run of the text's own bytes with its letters lower-cased, so a text
// holding none of the terms in any letter case counts nothing. A term that
// holds another term is left to that one.
bool ascii_text_may_count(std::string_view text, const std::vector<std::string>& terms) {
    for (const std::string& term : terms) {
        // With "test" and "tests" only "test" is looked for, as a text holding "tests" holds it
        // too. The other term must be strictly shorter, so equal terms cannot rule each other out.
        const bool implied = std::any_of(terms.begin(), terms.end(), [&term](const std::string& other) {
            return other.size() < term.size() && !other.empty() && term.find(other) != std::string::npos;
        });
        if (!implied && ascii_text_may_hold(text, term)) return true;
    }
    return false;
}

}  // namespace

SearchDocStats count_search_terms(const SearchQuery& query, const std::array<std::string_view, 4>& fields) {
    using search_detail::RawPiece;
    const std::size_t terms = query.term_count();
    SearchDocStats stats;
    stats.tf.assign(kSearchFieldCount * terms, 0);
    const std::size_t ordered = query.terms().ordered.size();
    // Pairs are neighbours in the ordered query terms, so a single term has none.
    const bool pairs = ordered >= 2;
    // Slot 0 of these takes what belongs to no term or no pair.
    std::vector<std::uint32_t> tf(terms + 1);
    std::vector<int> position(terms + 1, -1);
    for (std::size_t t = 0; t < terms; ++t) position[t + 1] = query.ordered_position(t);
    std::vector<unsigned char> matched(ordered + 1);
    std::string scratch;
    for (std::size_t f = 0; f < kSearchFieldCount; ++f) {
        std::fill(tf.begin(), tf.end(), 0);
        std::fill(matched.begin(), matched.end(), 0);
        const std::string_view text = fields[f];
        const char* text_end = text.data() + text.size();
        // Starts afresh for each field, so no pair spans the end of one field and the start of the
        // next.
        int prev = -1;  // ordered position of the previous token kept for pairs
        std::uint32_t* counts = tf.data();
        const int* positions = position.data();
        unsigned char* pair_seen = matched.data();
        auto take =
            [ counts, positions, pair_seen, pairs, &prev ](SearchQuery::TokenClass c) __attribute__((always_inline)) {
            ++counts[c.term + 1];
            if (!pairs) return;
            // Stop words drop out; any other token breaks or extends a pair.
            const int pos = positions[c.term + 1];
            // Marks the pair ending at `pos` when this token follows its query neighbour. For
            // ordered terms A and B, the text "A stop B" sets `prev` to 0, keeps it over the stop
            // word and marks index 1 at B. A foreign token has position -1, never matches and
            // resets `prev`.
            pair_seen[prev + 1] |= static_cast<unsigned char>(!c.stop && pos == prev + 1);
            prev = c.stop ? prev : pos;
        };
        if (search_detail::search_all_ascii(text)) {
            // A cheap test for the whole field spares cutting it into pieces when no term can
            // occur.
            if (!ascii_text_may_count(text, query.terms().expanded)) continue;  // its counts stay 0
            search_detail::for_each_ascii_piece(
                text, [&](std::size_t start, std::size_t end) __attribute__((always_inline)) {
                    take(SearchQueryAccess::classify_ascii(query, text.data() + start, end - start, text_end));
                });
        } else {
            search_detail::for_each_search_piece(text, [&](const RawPiece& piece) {
                std::string_view token = search_detail::lower_search_piece(piece, scratch);
                const std::size_t n = token.size();
                scratch.assign(token);
                // The extra bytes let `classify` load 8 bytes even from a short token. Resizing
                // may move the buffer, so the view passed on is built anew from `scratch`.
                scratch.resize(n + 8);  // room for one 8-byte read
                take(query.classify(std::string_view(scratch.data(), n), scratch.data() + scratch.size()));
            });
        }
        std::copy(tf.begin() + 1, tf.end(), stats.tf.begin() + static_cast<std::ptrdiff_t>(f * terms));
        // Index 0 is left out, as it collects first terms that complete no pair. Marks are 0 or 1,
        // so a pair repeated in one field counts once.
        stats.bigrams[f] = static_cast<std::uint32_t>(std::count(matched.begin() + 1, matched.end(), 1));
    }
    return stats;
}

std::vector<float> compute_idf(const SearchQuery& query, std::span<const SearchDocStats* const> docs,
                               float expand_discount) {
    const std::size_t terms = query.term_count();
    std::vector<std::uint32_t> df(terms, 0);
    for (const SearchDocStats* doc : docs) {
        for (std::size_t t = 0; t < terms; ++t) {
            // A document counts once for a term, however many fields hold it.
            if (doc->has_term(t, terms)) ++df[t];
        }
    }
    const auto n = static_cast<float>(docs.size());
    std::vector<float> idf(terms);
    for (std::size_t t = 0; t < terms; ++t) {
        // With 10 documents, a term found in 1 gets ln(10/2), about 1.61; one found in 9 gets
        // ln(1) = 0 and is raised to the floor.
        float v = std::log(n / (static_cast<float>(df[t]) + 1.0F));
        v = std::max(v, kIdfFloor);
        // The discount comes after the floor, so an added term may end below 0.1.
        if (query.is_added(t)) v *= expand_discount;
        idf[t] = v;
    }
    return idf;
}

float field_tf_score(std::span<const std::uint32_t> tf, std::span<const float> idf) {
    float sum = 0.0F;
    for (std::size_t t = 0; t < tf.size(); ++t) {
        // Absent terms are skipped because the logarithm of 0 is minus infinity.
        if (tf[t] == 0) continue;
        // Repeats count less and less: 1 occurrence gives a factor of 1, and 8 give about 3.08.
        sum += (1.0F + std::log(static_cast<float>(tf[t]))) * idf[t];
    }
    return sum;
}

float exact_name_bonus(std::string_view name, std::string_view lowered_query, float w) {
    // An empty text is found in every name, so it must not earn the bonus.
    if (lowered_query.empty()) return 0.0F;
    return lower_search_text(name).find(lowered_query) != std::string::npos ? w : 0.0F;
}

float score_document(const SearchQuery& query, const SearchDocStats& stats, std::span<const float> idf,
                     float name_bonus, const ResolvedWeights& w) {
    const std::size_t terms = query.term_count();
    const float name = field_tf_score(stats.field(kFieldName, terms), idf);
    const float description = field_tf_score(stats.field(kFieldDescription, terms), idf);
    const float tags = field_tf_score(stats.field(kFieldTags, terms), idf);
    const float content = field_tf_score(stats.field(kFieldContent, terms), idf);
    // The name bonus is added outside the name weight. The brackets fix the order of the float
    // additions, and regrouping them can change the last bits and so the ranking.
    const float weighted =
        (((w.w_name * name + name_bonus) + w.w_description * description) + w.w_tags * tags) + w.w_content * content;
    const auto b = stats.bigrams;
    const float bigrams = ((static_cast<float>(b[kFieldName]) + static_cast<float>(b[kFieldDescription])) +
                           static_cast<float>(b[kFieldTags])) +
                          static_cast<float>(b[kFieldContent]);
    const float raw = w.w_bigram * bigrams + weighted;
    const auto base = query.base_terms();
    // Written as a negation so that a NaN alpha also leaves the score unscaled. The empty test
    // guards the division below.
    if (base.empty() || !(w.coverage_alpha > 0.0F)) return raw;
    std::size_t covered = 0;
    for (const auto& [term, variant] : base) {
        const bool own = stats.has_term(static_cast<std::size_t>(term), terms);
        const bool via_variant = variant >= 0 && stats.has_term(static_cast<std::size_t>(variant), terms);
        // A base term counts once, whether the document holds the term itself, its variant or
        // both.
        if (own || via_variant) ++covered;
    }
    const float coverage = static_cast<float>(covered) / static_cast<float>(base.size());
    // With 1 of 4 base terms covered and an alpha of 0.5, the score is halved. With none covered
    // the factor is 0, which also removes a finite name bonus.
    return raw * std::pow(coverage, w.coverage_alpha);
}

}  // namespace vantu::knowledge
