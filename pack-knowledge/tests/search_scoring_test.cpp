/*
 * Pins the arithmetic of the term score to exact float values, with no database involved. The
 * first tests fix weights, document frequencies, word pairs, the name bonus and the coverage
 * factor by numbers worked out by hand. The last one computes whole scores a second way, by plain
 * scans over token lists, and compares both on random, block-edge and very long texts. The path is
 * the same each time: a SearchQuery gives the term list, documents are counted against it,
 * compute_idf weighs the terms over all documents, and score_document joins counts and weights, so
 * both must come from the same query.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "vantu/pack_knowledge/search.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

// Fills the last of the four fields, whose order is name, description, tags, content.
SearchDocStats content_stats(const SearchQuery& q, std::string_view content) {
    return count_search_terms(q, {"", "", "", content});
}

// Position in the query's expanded list, which also indexes the counts and the weights; variants
// such as "alphas" have one too.
int term(const SearchQuery& q, std::string_view t) { return q.term_index(t); }

TEST(KnowledgeSearchScoring, WeightsRecordByNameOrPosition) {
    // The outer result says whether the value could be read, the inner optional whether weights
    // were given. A null reads without error and leaves the defaults in force.
    auto none = read_search_weights(json(nullptr));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const ResolvedWeights defaults = resolve_search_weights(std::nullopt);
    EXPECT_EQ(defaults.w_exact_name, 5.0F);
    EXPECT_EQ(defaults.expand_discount, 0.35F);
    EXPECT_EQ(defaults.coverage_alpha, 0.5F);

    // A key that is left out or null keeps its default, here 5 and 2, and the unknown w_slug is
    // ignored. 1e39 is beyond the largest float, about 3.4e38, so it becomes infinity and not an
    // error.
    auto by_name = read_search_weights(json{{"w_name", 2}, {"w_slug", 9}, {"w_bigram", nullptr}, {"w_tags", 1e39}});
    ASSERT_TRUE(by_name && *by_name);
    const ResolvedWeights r = resolve_search_weights(*by_name);
    EXPECT_EQ(r.w_name, 2.0F);
    EXPECT_EQ(r.w_bigram, 2.0F);
    EXPECT_TRUE(std::isinf(r.w_tags));
    EXPECT_EQ(r.w_exact_name, 5.0F);

    // The null stands in w_name's place, the second, so the 3 expected below is the default and
    // not the array's third element. The 0 in the seventh place is a real value and does not fall
    // back to 0.5.
    auto by_position = read_search_weights(json::array({1, nullptr, 3, 4, 5, 0.5, 0, 8}));
    ASSERT_TRUE(by_position && *by_position);
    const ResolvedWeights p = resolve_search_weights(*by_position);
    EXPECT_EQ(p.w_exact_name, 1.0F);
    EXPECT_EQ(p.w_name, 3.0F);
    EXPECT_EQ(p.coverage_alpha, 0.0F);
    EXPECT_EQ(p.w_bigram, 8.0F);

    struct Bad {
        json value;
        std::string message;
    };
    const Bad bad[] = {
        {json::array({1, 2, 3, 4, 5, 6, 7}), "invalid length 7, expected struct SearchWeights with 8 elements"},
        {json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}), "invalid length 9, expected fewer elements in array"},
        {json{{"w_tags", "x"}}, "invalid type: string \"x\", expected f64"},
        {json("x"), "invalid type: string \"x\", expected struct SearchWeights"},
        {json(true), "invalid type: boolean `true`, expected struct SearchWeights"},
    };
    for (const auto& b : bad) {
        auto w = read_search_weights(b.value);
        ASSERT_FALSE(w) << b.value.dump();
        EXPECT_EQ(w.error(), b.message);
    }
}

// Of ten documents none holds alpha, three hold beta and nine gamma. The weight is ln(n / (df +
// 1)) with a floor of 0.1: ln(10 / 1) = 2.3026, ln(10 / 4) = 0.9163, and ln(10 / 10) = 0 is raised
// to 0.1. The added variant "alphas" is discounted by 0.35.
TEST(KnowledgeSearchScoring, IdfAndTermFrequencyGoldenValues) {
    const SearchQuery q("alpha beta gamma");
    std::vector<SearchDocStats> docs;
    for (int i = 0; i < 10; ++i) {
        std::string content = "filler";
        if (i < 3) content += " beta";
        if (i < 9) content += " gamma";
        docs.push_back(content_stats(q, content));
    }
    // Pointers are taken only once docs is full, because a later push_back could move the elements
    // and leave them dangling.
    std::vector<const SearchDocStats*> ptrs;
    for (const auto& d : docs) ptrs.push_back(&d);
    const std::vector<float> idf = compute_idf(q, ptrs, 0.35F);
    EXPECT_EQ(idf[term(q, "alpha")], 2.3025851F);
    EXPECT_EQ(idf[term(q, "beta")], 0.91629076F);
    EXPECT_EQ(idf[term(q, "gamma")], 0.1F);
    EXPECT_EQ(idf[term(q, "alphas")], 2.3025851F * 0.35F);

    // With one document even an absent term gets ln(1 / 1) = 0 and lands on the floor. The
    // discount follows the floor, so a variant may go below it: 0.1 * 0.35 = 0.035.
    const std::vector<const SearchDocStats*> one{ptrs.front()};
    const std::vector<float> single = compute_idf(q, one, 0.35F);
    EXPECT_EQ(single[term(q, "alpha")], 0.1F);
    EXPECT_EQ(single[term(q, "betas")], 0.1F * 0.35F);

    // A count tf adds (1 + ln tf) times the term's weight: 3 gives 2.0986, 1 gives just the
    // weight, and 0 adds nothing even at weight 7.
    const std::vector<std::uint32_t> tf{3, 0, 1};
    EXPECT_EQ(field_tf_score(std::span(tf).first(1), std::vector<float>{1.0F}), 2.0986123F);
    EXPECT_EQ(field_tf_score(tf, std::vector<float>{1.0F, 7.0F, 0.5F}), 2.0986123F + 0.5F);
    EXPECT_EQ(field_tf_score({}, {}), 0.0F);

    // Counting is by exact token: case folded, variants counted on their own.
    const SearchQuery tests("tests");
    // "Tests" and the first half of "tests_test" count for tests, the second half and "TEST" for
    // test, and "testing" for neither.
    const SearchDocStats s = content_stats(tests, "Tests tests_test TEST testing");
    EXPECT_EQ(s.field(kFieldContent, tests.term_count())[term(tests, "tests")], 2u);
    EXPECT_EQ(s.field(kFieldContent, tests.term_count())[term(tests, "test")], 2u);
}

TEST(KnowledgeSearchScoring, BigramsExactNameAndCoverage) {
    const SearchQuery q("state of the art");
    EXPECT_EQ(q.terms().ordered, (std::vector<std::string>{"state", "art"}));
    struct Pair {
        std::string_view field;
        std::uint32_t matches;
    };
    // Only stop words are taken out of a field, so "of" still parts state from art while "the"
    // does not. Order matters, a repeated pair counts once, and the variant "arts" makes no pair.
    const Pair pairs[] = {
        {"state of the art", 0}, {"state the art", 1}, {"art state", 0}, {"state art and state art", 1},
        {"State_Art", 1},        {"state arts", 0},    {"state", 0}};
    for (const auto& p : pairs) EXPECT_EQ(content_stats(q, p.field).bigrams[kFieldContent], p.matches) << p.field;
    // A single ordered term never pairs.
    EXPECT_EQ(content_stats(SearchQuery("state state"), "state state").bigrams[kFieldContent], 0u);

    // The bonus asks whether the lower-cased name contains the whole query text, not the reverse.
    // It is a substring test, so "ai" inside "Chain" earns it. An empty text would lie inside any
    // name and is therefore ruled out.
    EXPECT_EQ(exact_name_bonus("Knowledge Graph Basics", lower_search_text("graph"), 5.0F), 5.0F);
    EXPECT_EQ(exact_name_bonus("Graph", lower_search_text("graph theory"), 5.0F), 0.0F);
    EXPECT_EQ(exact_name_bonus("Chain of thought", lower_search_text("AI"), 5.0F), 5.0F);
    EXPECT_EQ(exact_name_bonus("\u039f\u0394\u039f\u03a3", lower_search_text("\u03bf\u03b4\u03bf\u03c2"), 2.0F), 2.0F);
    EXPECT_EQ(exact_name_bonus("Anything", "", 5.0F), 0.0F);

    // Linked to the query only by the name bonus: coverage 0 wipes it out
    // unless the factor is switched off.
    const SearchQuery ai("ai-x");
    // "ai-x" lies inside "bai-xz" as text, but the name is one token that differs from the
    // query's, so the counts stay 0.
    const SearchDocStats name_only = count_search_terms(ai, {"Bai-xz", "", "", ""});
    const std::vector<float> idf(ai.term_count(), 1.0F);
    ResolvedWeights w;
    const float bonus = exact_name_bonus("Bai-xz", "ai-x", w.w_exact_name);
    EXPECT_EQ(score_document(ai, name_only, idf, bonus, w), 0.0F);
    // pow(0, 0.5) is 0 but pow(0, 0) is 1, so the bonus of 5 now survives.
    w.coverage_alpha = 0.0F;
    EXPECT_EQ(score_document(ai, name_only, idf, bonus, w), 5.0F);

    // Half the base terms covered: the raw score times sqrt(0.5). A base
    // term's own variant covers it.
    const SearchQuery two("alpha tests");
    const std::vector<float> ones(two.term_count(), 1.0F);
    const ResolvedWeights d;
    const SearchDocStats half = content_stats(two, "alpha");
    EXPECT_EQ(score_document(two, half, ones, 0.0F, d), 1.0F * std::pow(0.5F, 0.5F));
    // "test" is the variant of tests, so 2 of 2 base terms are covered, the factor is 1 and the
    // two counts add up to 2.
    const SearchDocStats via_variant = content_stats(two, "alpha test");
    EXPECT_EQ(score_document(two, via_variant, ones, 0.0F, d), 2.0F);
    // Name 3 * 1, description 1.5 * 2, tags 1.25 * 1, content 1 + ln 2, and 2 for the one pair,
    // which the description holds: about 10.94. Keep the grouping of the sum, since float addition
    // may round differently in another order and the comparison is exact.
    const SearchDocStats fields = count_search_terms(two, {"Alpha", "alpha tests", "tests", "alpha alpha"});
    const float expected =
        (((3.0F * 1.0F + 0.0F) + 1.5F * 2.0F) + 1.25F * 1.0F) + 1.0F * (1.0F + std::log(2.0F)) + 2.0F * 1.0F;
    EXPECT_EQ(score_document(two, fields, ones, 0.0F, d), expected);
}

// --- the literal form: token lists and a scan per term and pair

float plain_tf(const std::vector<std::string>& tokens, const QueryTerms& q, const std::vector<float>& idf) {
    float sum = 0.0F;
    for (std::size_t t = 0; t < q.expanded.size(); ++t) {
        const auto tf = std::count(tokens.begin(), tokens.end(), q.expanded[t]);
        if (tf > 0) sum += (1.0F + std::log(static_cast<float>(tf))) * idf[t];
    }
    return sum;
}

float plain_bigrams(const std::vector<std::string>& tokens, const QueryTerms& q) {
    if (q.ordered.size() < 2) return 0.0F;
    std::vector<std::string> kept;
    // Short tokens such as "of" stay and keep their neighbours apart.
    for (const auto& t : tokens)
        if (!is_stop_word(t)) kept.push_back(t);
    if (kept.size() < 2) return 0.0F;
    float n = 0.0F;
    for (std::size_t i = 0; i + 1 < q.ordered.size(); ++i) {
        for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
            if (kept[j] == q.ordered[i] && kept[j + 1] == q.ordered[i + 1]) {
                n += 1.0F;
                // One occurrence settles a pair, so "state art and state art" gives 1.
                break;
            }
        }
    }
    return n;
}

// Scores `docs` against `query` both ways and expects equal bits.
void expect_literal_scores(const std::string& query, const std::vector<std::array<std::string, 4>>& fields,
                           const ResolvedWeights& w) {
    const SearchQuery sq(query);
    // The coverage below divides by the number of base terms, so the comparison needs a query that
    // has some; "the of" has none.
    if (sq.name_only()) return;
    const QueryTerms& q = sq.terms();
    std::vector<std::array<std::vector<std::string>, 4>> tokens;
    std::vector<SearchDocStats> stats;
    for (const auto& f : fields) {
        tokens.push_back({tokenize_search_text(f[0]), tokenize_search_text(f[1]), tokenize_search_text(f[2]),
                          tokenize_search_text(f[3])});
        stats.push_back(count_search_terms(sq, {f[0], f[1], f[2], f[3]}));
    }
    std::vector<const SearchDocStats*> ptrs;
    for (const auto& s : stats) ptrs.push_back(&s);
    const std::vector<float> idf = compute_idf(sq, ptrs, w.expand_discount);

    const auto n = static_cast<float>(fields.size());
    for (std::size_t t = 0; t < q.expanded.size(); ++t) {
        std::size_t df = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            bool found = false;
            for (std::size_t f = 0; f < 4; ++f) {
                const auto& list = tokens[i][f];
                const auto tf = static_cast<std::uint32_t>(std::count(list.begin(), list.end(), q.expanded[t]));
                // A failed ASSERT leaves only this helper; the calling test goes on with its next
                // texts.
                ASSERT_EQ(stats[i].field(f, q.expanded.size())[t], tf) << query << " / " << fields[i][f];
                found = found || tf > 0;
            }
            df += found ? 1 : 0;
        }
        // The floor comes before the discount. The binary search relies on the list of added terms
        // being sorted.
        float v = std::max(std::log(n / (static_cast<float>(df) + 1.0F)), 0.1F);
        if (std::binary_search(q.added.begin(), q.added.end(), q.expanded[t])) v *= w.expand_discount;
        ASSERT_EQ(idf[t], v) << query << " / " << q.expanded[t];
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& tk = tokens[i];
        // The 0.0F stands where the name bonus would be added. The parentheses matter, because
        // equality is checked to the last bit.
        const float s = (((w.w_name * plain_tf(tk[0], q, idf) + 0.0F) + w.w_description * plain_tf(tk[1], q, idf)) +
                         w.w_tags * plain_tf(tk[2], q, idf)) +
                        w.w_content * plain_tf(tk[3], q, idf);
        const float b =
            ((plain_bigrams(tk[0], q) + plain_bigrams(tk[1], q)) + plain_bigrams(tk[2], q)) + plain_bigrams(tk[3], q);
        float expected = w.w_bigram * b + s;
        std::size_t covered = 0;
        // A base term is covered once it or its variant occurs in at least one field; further hits
        // change nothing.
        for (const auto& base : q.base) {
            const auto variant = query_term_variant(base);
            bool hit = false;
            for (const auto& list : tk) {
                hit = hit || std::count(list.begin(), list.end(), base) ||
                      (variant && std::count(list.begin(), list.end(), *variant));
            }
            covered += hit ? 1 : 0;
        }
        expected *= std::pow(static_cast<float>(covered) / static_cast<float>(q.base.size()), w.coverage_alpha);
        ASSERT_EQ(score_document(sq, stats[i], idf, 0.0F, w), expected) << query << " / doc " << i;
    }
}

TEST(KnowledgeSearchScoring, CountingMatchesTheLiteralForm) {
    // Mixes letter case, singular and plural, stop words, short words, inner capitals and
    // underscores, and Greek and accented letters, so random texts meet the special cases of
    // cutting and expansion.
    const std::vector<std::string> words = {"alpha",
                                            "Alpha",
                                            "alphas",
                                            "beta",
                                            "betas",
                                            "gamma_Delta",
                                            "deltaEpsilon",
                                            "the",
                                            "and",
                                            "of",
                                            "this",
                                            "does",
                                            "doe",
                                            "state",
                                            "art",
                                            "queries",
                                            "query",
                                            "x",
                                            "ab",
                                            "ABC",
                                            "abcs",
                                            "a-b",
                                            "with",
                                            "xyz",
                                            "Tests",
                                            "test",
                                            "identifier",
                                            "IDENTIFIERS",
                                            "name",
                                            "Extraordinarily",
                                            "extraordinarilys",
                                            "longIdName",
                                            "	",
                                            "ΟΣ",
                                            "οσ",
                                            "Été",
                                            "étés"};
    // Texts at the edges of the 64-byte blocks the ASCII fields are cut in.
    const std::vector<std::string> edges = {std::string(64, 'a'),
                                            std::string(59, ' ') + "Alpha",
                                            std::string(63, 'z') + "Alpha",
                                            std::string(63, 'z') + " alpha",
                                            std::string(123, '_') + "alpha",
                                            "alpha" + std::string(59, '.') + "Beta beta",
                                            std::string(60, ' ') + "longIdName"};
    // A fixed seed and a plain remainder, in place of a library distribution, give the same texts
    // on each run.
    std::mt19937 rng(7);
    // Joins n words; n = 0 can give an empty field. One text in ten is an edge string, whatever n
    // says. Among those, 59 spaces and "Alpha" end exactly at byte 64, while 63 letters z and
    // "Alpha" put the cut before the last byte of the block.
    auto text = [&](int n, bool ascii) {
        if (rng() % 10 == 0) return edges[rng() % edges.size()];
        std::string out;
        for (int i = 0; i < n; ++i) {
            if (i) out += (rng() % 5 == 0) ? "_" : " ";
            // An ASCII round draws again until the word's first byte is ASCII. That is enough
            // because no word in the list has its first non-ASCII letter further in.
            std::string_view word = words[rng() % words.size()];
            while (ascii && static_cast<unsigned char>(word[0]) >= 0x80) word = words[rng() % words.size()];
            out += word;
        }
        return out;
    };
    ResolvedWeights w;
    w.w_bigram = 2.5F;
    for (int round = 0; round < 60; ++round) {
        const bool ascii = round % 2 == 0;
        const std::string query = text(1 + static_cast<int>(rng() % 5), ascii);
        std::vector<std::array<std::string, 4>> docs(1 + rng() % 12);
        for (auto& d : docs) {
            for (auto& f : d) f = text(static_cast<int>(rng() % 40), ascii);
        }
        expect_literal_scores(query, docs, w);
    }

    // A query too long for the one-probe table takes the sorted lookup.
    std::string many;
    std::vector<std::array<std::string, 4>> docs(3);
    // Query neighbours such as word0x and word1x go to different documents, so the contents hold
    // no pair.
    for (int i = 0; i < 90; ++i) {
        const std::string word = "word" + std::to_string(i) + "x";
        many += word + " ";
        docs[static_cast<std::size_t>(i % 3)][3] += (i % 2 ? word : "The " + word) + " ";
    }
    // The first two tokens are neighbours in the query and give the only pair; "word9xs" is the
    // variant of word9x.
    docs[0][0] = "Word7x WORD8X word9xs";
    expect_literal_scores(many, docs, w);

    // Fields holding no term in any letter case count nothing; a term in
    // another case, after a case cut or inside a longer run still counts.
    const std::vector<std::array<std::string, 4>> cased = {
        {"KERNEL", "myKernel_Turbine", "kernels kerne l", "turbin e orchid"},
        {"", "kerne", "TURBINES of the kernel", "no term here at all"},
    };
    expect_literal_scores("kernel turbine", cased, w);
    // Here the plural is the base term and "kernel" the added, discounted variant.
    expect_literal_scores("Kernels", cased, w);
}

}  // namespace
}  // namespace vantu::knowledge
