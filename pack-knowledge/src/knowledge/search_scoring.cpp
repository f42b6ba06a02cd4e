#include <algorithm>
#include <cmath>
#include <cstring>

#include "search_pieces.hpp"
#include "vantu/pack_knowledge/search.hpp"
#include "vantu/runtime/json_record.hpp"

namespace vantu::knowledge {

namespace jr = json_record;

namespace {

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

constexpr float kIdfFloor = 0.1F;

// The first 8 bytes of a text as an integer, zero-padded.
std::uint64_t search_term_head(std::string_view t) {
    std::uint64_t h = 0;
    if (t.size() >= 8) {
        std::memcpy(&h, t.data(), 8);
    } else {
        for (std::size_t i = 0; i < t.size(); ++i)
            h |= static_cast<std::uint64_t>(static_cast<unsigned char>(t[i])) << (8 * i);
    }
    return h;
}

}  // namespace

std::expected<std::optional<SearchWeights>, std::string> read_search_weights(const nlohmann::json& value) {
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
        if (!given) return;
        // Values past the largest float become infinite, as the conversion
        // on the hardware does.
        constexpr double kOverflow = 3.4028235677973366e38;
        const double d = *given;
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
        base_.emplace_back(index_of(b), variant ? index_of(*variant) : -1);
    }
    for (const auto& t : expanded) {
        length_mask_ |= std::uint64_t{1} << (t.size() < 63 ? t.size() : 63);
        keys_.push_back(TermKey{search_term_head(t), t.size()});
    }
}

int SearchQuery::term_index(std::string_view token) const {
    if (!may_match_length(token.size())) return -1;
    const std::uint64_t head = search_term_head(token);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        const TermKey& k = keys_[i];
        if (k.size != token.size() || k.head != head) continue;
        if (k.size <= 8 || std::memcmp(terms_.expanded[i].data() + 8, token.data() + 8, k.size - 8) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool SearchDocStats::has_term(std::size_t t, std::size_t terms) const {
    for (std::size_t f = 0; f < kSearchFieldCount; ++f) {
        if (tf[f * terms + t] > 0) return true;
    }
    return false;
}

SearchDocStats count_search_terms(const SearchQuery& query, const std::array<std::string_view, 4>& fields) {
    using search_detail::RawPiece;
    const std::size_t terms = query.term_count();
    SearchDocStats stats;
    stats.tf.assign(kSearchFieldCount * terms, 0);
    const std::size_t ordered = query.terms().ordered.size();
    const bool pairs = ordered >= 2;
    std::vector<unsigned char> matched(pairs ? ordered : 0);
    std::string scratch;
    for (std::size_t f = 0; f < kSearchFieldCount; ++f) {
        std::uint32_t* tf = stats.tf.data() + f * terms;
        std::fill(matched.begin(), matched.end(), 0);
        int prev = -1;  // ordered position of the previous token kept for pairs
        search_detail::for_each_search_piece(fields[f], [&](const RawPiece& piece) {
            if (piece.ascii) {
                // Lower-casing keeps the length of ASCII pieces: a piece of
                // no term's length and of no stop word's length only breaks
                // a pair.
                const std::size_t n = piece.text.size();
                if (!query.may_match_length(n) && !(pairs && (n == 3 || n == 4))) {
                    prev = -1;
                    return;
                }
            }
            const std::string_view token = search_detail::lower_search_piece(piece, scratch);
            const int t = query.term_index(token);
            if (t >= 0) ++tf[t];
            if (!pairs || is_stop_word(token)) return;
            const int pos = t >= 0 ? query.ordered_position(static_cast<std::size_t>(t)) : -1;
            if (prev >= 0 && pos == prev + 1) matched[static_cast<std::size_t>(prev)] = 1;
            prev = pos;
        });
        stats.bigrams[f] = static_cast<std::uint32_t>(std::count(matched.begin(), matched.end(), 1));
    }
    return stats;
}

std::vector<float> compute_idf(const SearchQuery& query, std::span<const SearchDocStats* const> docs,
                               float expand_discount) {
    const std::size_t terms = query.term_count();
    std::vector<std::uint32_t> df(terms, 0);
    for (const SearchDocStats* doc : docs) {
        for (std::size_t t = 0; t < terms; ++t) {
            if (doc->has_term(t, terms)) ++df[t];
        }
    }
    const auto n = static_cast<float>(docs.size());
    std::vector<float> idf(terms);
    for (std::size_t t = 0; t < terms; ++t) {
        float v = std::log(n / (static_cast<float>(df[t]) + 1.0F));
        v = std::max(v, kIdfFloor);
        if (query.is_added(t)) v *= expand_discount;
        idf[t] = v;
    }
    return idf;
}

float field_tf_score(std::span<const std::uint32_t> tf, std::span<const float> idf) {
    float sum = 0.0F;
    for (std::size_t t = 0; t < tf.size(); ++t) {
        if (tf[t] == 0) continue;
        sum += (1.0F + std::log(static_cast<float>(tf[t]))) * idf[t];
    }
    return sum;
}

float exact_name_bonus(std::string_view name, std::string_view lowered_query, float w) {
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
    const float weighted =
        (((w.w_name * name + name_bonus) + w.w_description * description) + w.w_tags * tags) + w.w_content * content;
    const auto b = stats.bigrams;
    const float bigrams = ((static_cast<float>(b[kFieldName]) + static_cast<float>(b[kFieldDescription])) +
                           static_cast<float>(b[kFieldTags])) +
                          static_cast<float>(b[kFieldContent]);
    const float raw = w.w_bigram * bigrams + weighted;
    const auto base = query.base_terms();
    if (base.empty() || !(w.coverage_alpha > 0.0F)) return raw;
    std::size_t covered = 0;
    for (const auto& [term, variant] : base) {
        const bool own = stats.has_term(static_cast<std::size_t>(term), terms);
        const bool via_variant = variant >= 0 && stats.has_term(static_cast<std::size_t>(variant), terms);
        if (own || via_variant) ++covered;
    }
    const float coverage = static_cast<float>(covered) / static_cast<float>(base.size());
    return raw * std::pow(coverage, w.coverage_alpha);
}

}  // namespace vantu::knowledge
