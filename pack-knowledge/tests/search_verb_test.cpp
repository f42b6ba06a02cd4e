/*
 * Runs the search and suggest verbs on stored atoms without an embedding model and compares hits,
 * scores and error texts. A test stores its atoms through the upsert verbs, sets a status by SQL
 * where it needs one, and then asks through a verb or runs the term pass alone. Candidates come
 * from the text index or, when that finds nothing, from the newest atoms. They get a raw score,
 * which the status step of knowledge.search squeezes into the range 0 to 1 and weighs by status;
 * boosted() repeats that step where a test compares raw with final scores.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "knowledge_fixture.hpp"
#include "vantu/pack_knowledge/search.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

// The search and suggest helpers check the answer's status and count before they hand out the
// results, so a test can look at the hits alone.
class KnowledgeSearchTest : public KnowledgeTest {
public:
    // Members of extra are merged over the three given here. A new atom is a draft, which costs
    // its final score a factor of 0.8.
    void put(const std::string& slug, const std::string& name, const std::string& content,
             json extra = json::object()) {
        json a = {{"slug", slug}, {"name", name}, {"content", content}};
        a.update(extra);
        ok("knowledge.upsert_atoms", json{{"atoms", {a}}});
    }
    // Writes to the table directly, past the verbs. It reaches a domain too, through the atom row
    // that mirrors it under the same slug.
    void set_status(const std::string& slug, const std::string& status) {
        exec("UPDATE knowledge_atoms SET status = '" + status + "' WHERE slug = '" + slug + "'");
    }
    json search(json params) {
        auto r = ok("knowledge.search", std::move(params));
        EXPECT_EQ(r["status"], "ok");
        EXPECT_EQ(r["data"]["count"], r["data"]["results"].size());
        return r["data"]["results"];
    }
    std::vector<std::string> slugs(json params) {
        std::vector<std::string> out;
        for (const auto& h : search(std::move(params))) out.push_back(h["slug"]);
        return out;
    }
    json suggest(json params) {
        auto r = ok("knowledge.suggest", std::move(params));
        EXPECT_EQ(r["status"], "ok");
        EXPECT_EQ(r["data"]["count"], r["data"]["results"].size());
        return r["data"]["results"];
    }
    // The term pass on its own, over the local namespace.
    std::vector<KnowledgeHit> pass(std::string_view query, SearchPassConfig config = {}) {
        // Overrides whatever namespace the caller's config names. If the pass fails, the test is
        // marked as failed and an empty list comes back, so the missing value is not read.
        config.namespace_ = "local";
        auto hits = search_pass(*rt_, config, query);
        EXPECT_TRUE(hits) << hits.error().to_string();
        return hits ? *hits : std::vector<KnowledgeHit>{};
    }
};

// A raw score of 5 becomes 5 / 6, and a draft's factor of 0.8 makes that 0.667. The limits of 0
// and 1 are not applied here, so use it for scores from 0 up and factors up to 1.
float boosted(float s, float factor) { return s / (s + 1.0F) * factor; }

TEST_F(KnowledgeSearchTest, EnvelopeLimitsAndParameterErrors) {
    // Together with "tagged" these are thirteen matches, more than the default limit of 10.
    for (int i = 0; i < 12; ++i) put("n" + std::to_string(100 + i), "Note", "a common needle text");
    put("tagged", "Tagged", "needle", {{"tags", {"x", "type:y"}}, {"description", "about it"}});

    const json all = search(json{{"query", " needle\t"}});
    ASSERT_EQ(all.size(), 10u);
    const std::set<std::string> keys = {"description", "finalized", "id",     "kind", "name",
                                        "score",       "slug",      "status", "tags"};
    for (const auto& h : all) {
        std::set<std::string> got;
        for (const auto& [k, v] : h.items()) got.insert(k);
        EXPECT_EQ(got, keys);
        EXPECT_EQ(h["kind"], "atom");
        EXPECT_EQ(h["status"], "draft");
        EXPECT_FALSE(h["finalized"].get<bool>());
        EXPECT_GT(h["score"].get<double>(), 0.0);
        // s / (s + 1) stays below 1 and a draft keeps 0.8 of it, which gives this upper bound.
        EXPECT_LT(h["score"].get<double>(), 0.8);
    }
    const json tagged = search(json{{"query", "needle"}, {"limit", 100}});
    ASSERT_EQ(tagged.size(), 13u);
    for (const auto& h : tagged) {
        if (h["slug"] != "tagged") continue;
        EXPECT_EQ(h["tags"], "x type:y");
        EXPECT_EQ(h["description"], "about it");
    }
    // All thirteen tie, so slug order puts "tagged" beyond the default limit. The second hit has
    // no description, which shows as null and not as an empty string.
    EXPECT_EQ(search(json{{"query", "needle"}})[1]["description"], nullptr);
    // A limit of 0 is raised to 1.
    EXPECT_EQ(search(json{{"query", "needle"}, {"limit", 0}}).size(), 1u);
    EXPECT_EQ(search(json{{"query", "needle"}, {"limit", 500}}).size(), 13u);
    // In the array form the limit is the sixth parameter, and nulls leave the ones between at
    // their defaults.
    EXPECT_EQ(search(json::array({"needle", nullptr, nullptr, nullptr, nullptr, 2})).size(), 2u);
    // A finite final score is at most 1, so this threshold removes all hits. In the next call the
    // scan still finds atoms, with score 0, and the small threshold is what drops them.
    EXPECT_TRUE(search(json{{"query", "needle"}, {"min_score", 1e9}}).empty());
    EXPECT_TRUE(search(json{{"query", "absent-word-xyz"}, {"min_score", 1e-3}}).empty());

    // JSON text cannot express infinity or NaN, but a json value built in memory carries them as
    // far as the checks.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Bad {
        json params;
        std::string message;
    };
    // Several cases break two rules at once and so fix the order of the checks: empty query,
    // min_score, intersection_bonus, rerank_alpha, then the weights by position, w_tags before
    // w_bigram. Weights of the wrong type are reported even before the missing query.
    const Bad bad[] = {
        {json{{"query", " \t\u3000"}, {"min_score", inf}}, "query must not be empty"},
        {json::object(), "bad params: missing field `query`"},
        {json{{"query", "x"}, {"limit", -1}}, "bad params: invalid value: integer `-1`, expected u64"},
        {json{{"query", "x"}, {"limit", 1.5}}, "bad params: invalid type: floating point `1.5`, expected u64"},
        {json{{"query", "x"}, {"min_score", "high"}}, "bad params: invalid type: string \"high\", expected f64"},
        {json{{"query", "x"}, {"weights", json::array({1, 2, 3, 4, 5, 6, 7})}},
         "bad params: invalid length 7, expected struct SearchWeights with 8 elements"},
        {json{{"query", "x"}, {"weights", {{"w_tags", "x"}}}}, "bad params: invalid type: string \"x\", expected f64"},
        {json{{"weights", 3}}, "bad params: invalid type: integer `3`, expected struct SearchWeights"},
        {json{{"query", "x"}, {"min_score", inf}, {"rerank_alpha", nan}}, "min_score must be a finite number"},
        {json{{"query", "x"}, {"intersection_bonus", -inf}, {"rerank_alpha", nan}},
         "intersection_bonus must be a finite number"},
        {json{{"query", "x"}, {"rerank_alpha", nan}, {"weights", {{"w_name", inf}}}},
         "rerank_alpha must be a finite number"},
        {json{{"query", "x"}, {"weights", {{"w_bigram", nan}, {"w_tags", inf}}}},
         "weights.w_tags must be a finite number"},
        {json{{"query", "x"}, {"weights", json::array({nullptr, nan, 1, 1, 1, 1, 1, inf})}},
         "weights.w_name must be a finite number"},
    };
    for (const auto& b : bad) EXPECT_EQ(fail("knowledge.search", b.params), "invalid input: " + b.message) << b.params;
    // Finite overrides beyond the float range are taken as infinite weights;
    // a score that is not finite shows as null.
    EXPECT_EQ(search(json{{"query", "needle"}, {"weights", {{"w_content", 1e39}, {"w_slug", 1}}}})[0]["score"],
              nullptr);
}

TEST_F(KnowledgeSearchTest, PassFallbacksQuotesAndDeprecatedMatches) {
    put("ai-chain", "Chain of thought", "reasoning steps");
    put("other", "Other", "plain words");
    // Below three characters the text index finds nothing: the newest atoms
    // are scored by the name bonus alone.
    const json short_query = search(json{{"query", "AI"}});
    // The scan asks for no match, so both atoms come back. "AI" lies inside "Chain" and earns the
    // name bonus of 5; "Other" earns nothing and is still listed, with 0.
    ASSERT_EQ(short_query.size(), 2u);
    EXPECT_EQ(short_query[0]["slug"], "ai-chain");
    EXPECT_EQ(short_query[0]["score"], static_cast<double>(boosted(5.0F, 0.8F)));
    EXPECT_EQ(short_query[1]["score"], 0.0);

    put("quoted", "Quoted", R"(he said "stop now" twice)");
    EXPECT_EQ(slugs(json{{"query", R"("stop now")"}}), std::vector<std::string>{"quoted"});
    // Quotes and OR are text to look for, not search syntax. Neither query finds anything through
    // the index, so the scan returns the three atoms stored so far.
    EXPECT_EQ(search(json{{"query", R"(")"}}).size(), 3u);
    EXPECT_EQ(search(json{{"query", R"(a" OR "b)"}}).size(), 3u);

    // Found only through tags: the text index misses it, the scan scores it.
    put("striped", "Striped", "", {{"tags", {"zebra"}}});
    EXPECT_EQ(slugs(json{{"query", "zebra"}, {"limit", 1}}), std::vector<std::string>{"striped"});
    // A role made of blanks counts as no role.
    EXPECT_EQ(search(json{{"query", "zebra"}, {"role", "  "}}), search(json{{"query", "zebra"}}));

    // The role takes part in scoring only.
    put("r-a", "Ra", "marker reasoning");
    put("r-b", "Rb", "marker marker");
    // Two occurrences of marker beat one. With the role, "reasoning" becomes a second term and
    // lifts r-a, while r-b, which lacks that word, remains a candidate.
    EXPECT_EQ(slugs(json{{"query", "marker"}}), (std::vector<std::string>{"r-b", "r-a"}));
    EXPECT_EQ(slugs(json{{"query", "marker"}, {"role", " reasoning "}}), (std::vector<std::string>{"r-a", "r-b"}));

    // Matches that are all deprecated: nothing, and no scan of the others.
    put("old", "Old", "obsoletium");
    set_status("old", "deprecated");
    EXPECT_TRUE(search(json{{"query", "obsoletium"}}).empty());
    // Excluding another status does not let deprecated atoms in. They come back only when status
    // names them, and then their factor of 0 makes the score 0.
    EXPECT_TRUE(search(json{{"query", "obsoletium"}, {"exclude_status", "draft"}}).empty());
    const json kept = search(json{{"query", "obsoletium"}, {"status", {"reviewed", "deprecated"}}});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["score"], 0.0);
    EXPECT_EQ(search(json{{"query", "obsoletium"}, {"status", "deprecated"}}).size(), 1u);

    // Soft-deleted atoms are never candidates.
    put("gone", "Gone", "vanishing");
    ok("knowledge.delete_atoms", json{{"ids", {"gone"}}});
    // The high limit lists the whole scan, so the atom cannot be absent merely because of its
    // rank.
    for (const auto& h : search(json{{"query", "vanishing"}, {"limit", 100}})) EXPECT_NE(h["slug"], "gone");

    // Equal scores come in slug order.
    for (const char* s : {"t-c", "t-a", "t-b"}) put(s, "Tie", "tiebreak words");
    EXPECT_EQ(slugs(json{{"query", "tiebreak"}}), (std::vector<std::string>{"t-a", "t-b", "t-c"}));
}

TEST_F(KnowledgeSearchTest, TypeFilterOnBothCandidatePaths) {
    put("plain", "Plain", "orbital mechanics");
    // A domain is mirrored as an atom row, which is why an untyped search finds it beside plain
    // atoms.
    ok("knowledge.upsert_domains",
       json{{"domains", {{{"slug", "space"}, {"name", "Orbital space"}, {"description", "orbital things"}}}}});
    auto sorted = [this](json params) {
        auto s = slugs(std::move(params));
        std::sort(s.begin(), s.end());
        return s;
    };
    using S = std::vector<std::string>;
    // Through the text index.
    EXPECT_EQ(sorted(json{{"query", "orbital"}}), (S{"plain", "space"}));
    EXPECT_EQ(sorted(json{{"query", "orbital"}, {"type", "domain"}}), S{"space"});
    EXPECT_EQ(sorted(json{{"query", "orbital"}, {"type", "atom"}}), S{"plain"});
    // On this path a type that is neither "domain" nor "atom" filters nothing; the scan below
    // treats the same value differently.
    EXPECT_EQ(sorted(json{{"query", "orbital"}, {"type", "Domain"}}), (S{"plain", "space"}));
    EXPECT_EQ(search(json{{"query", "orbital"}, {"type", "domain"}})[0]["kind"], "domain");
    // Through the scan of the newest atoms: any type but "domain" means atoms.
    EXPECT_EQ(sorted(json{{"query", "zq"}}), (S{"plain", "space"}));
    // "zq" is shorter than three characters, so the text index yields nothing and the scan takes
    // over.
    EXPECT_EQ(sorted(json{{"query", "zq"}, {"type", "domain"}}), S{"space"});
    EXPECT_EQ(sorted(json{{"query", "zq"}, {"type", "Domain"}}), S{"plain"});
}

TEST_F(KnowledgeSearchTest, StatusBoostAndCandidatesWithoutModel) {
    auto hit = [](std::string slug, float score, std::optional<std::string> status) {
        KnowledgeHit h;
        // The id is copied first, because the next line moves the string away.
        h.id = slug;
        h.slug = std::move(slug);
        h.score = score;
        h.status = std::move(status);
        return h;
    };
    std::vector<KnowledgeHit> hits = {hit("v", 1.0F, "verified"),   hit("d", 1.0F, "draft"),
                                      hit("n", 1.0F, {}),           hit("cap", 9.0F, "verified"),
                                      hit("x", 5.0F, "deprecated"), hit("r", 1.0F, "disputed"),
                                      hit("neg", -0.5F, "reviewed")};
    // The status step changes, drops and sorts the hits in place, so the second run needs its own
    // copy.
    std::vector<KnowledgeHit> keep = hits;
    // Worked through: cap 9 / 10 * 1.2 = 1.08, cut to 1; v 1 / 2 * 1.2 = 0.6; d 1 / 2 * 0.8 = 0.4;
    // neg -0.5 / 0.5 = -1, raised to 0. A missing status and disputed both have factor 1, so n and
    // r tie and come in slug order.
    apply_status_boost(hits, false);
    std::vector<std::pair<std::string, float>> got;
    for (const auto& h : hits) got.emplace_back(h.slug, h.score);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{
                       {"cap", 1.0F}, {"v", 0.6F}, {"n", 0.5F}, {"r", 0.5F}, {"d", 0.4F}, {"neg", 0.0F}}));
    // With true the deprecated hit stays, at factor 0. It ties with neg, and slug order puts x
    // last although it stood before neg in the input.
    apply_status_boost(keep, true);
    EXPECT_EQ(keep.size(), 7u);
    EXPECT_EQ(keep.back().slug, "x");
    EXPECT_EQ(keep.back().score, 0.0F);

    // Without a model the passes hand back `limit` hits: a verified atom
    // that ties on terms but loses on slug is cut before the boost.
    put("a", "A", "boosted words");
    put("b", "B", "boosted words");
    set_status("b", "verified");
    EXPECT_EQ(slugs(json{{"query", "boosted"}, {"limit", 1}}), std::vector<std::string>{"a"});
    // With room for both, factor 1.2 for b against 0.8 for a turns the order round.
    EXPECT_EQ(slugs(json{{"query", "boosted"}, {"limit", 2}}), (std::vector<std::string>{"b", "a"}));
    const float term = pass("boosted")[0].score;
    EXPECT_EQ(search(json{{"query", "boosted"}, {"limit", 1}})[0]["score"], static_cast<double>(boosted(term, 0.8F)));
}

TEST_F(KnowledgeSearchTest, DecompositionMergesHalves) {
    // Stop words and short words are dropped before the split, and letter case is kept. With an
    // odd number the second half gets one more: five words give two and three, and a single word
    // leaves the first half empty.
    EXPECT_EQ(split_query_halves("the alpha of beta gamma delta"),
              (std::pair<std::string, std::string>{"alpha beta", "gamma delta"}));
    EXPECT_EQ(split_query_halves("One TWO three four FIVE AND"),
              (std::pair<std::string, std::string>{"One TWO", "three four FIVE"}));
    EXPECT_EQ(split_query_halves("solo"), (std::pair<std::string, std::string>{"", "solo"}));

    put("full", "Full", "alpha beta gamma delta");
    put("front", "Front", "alpha beta");
    put("back", "Back", "gamma delta");
    put("both", "Both", "alpha beta and then gamma delta");
    put("none", "None", "unrelated words");
    // Reviewed has factor 1, so the final score is the squeezed raw score alone.
    for (const char* s : {"full", "front", "back", "both", "none"}) set_status(s, "reviewed");

    const std::string query = "alpha beta gamma delta";
    SearchPassConfig sub;
    sub.candidate_count = 10;
    const auto whole = pass(query, sub);
    // Only "full" holds the four words side by side; the halves also reach the others.
    ASSERT_EQ(whole.size(), 1u);
    const auto first = pass("alpha beta", sub);
    const auto second = pass("gamma delta", sub);
    // Raw score of a slug within one pass. A slug that is missing fails the test, and the 0
    // returned lets it run to its end.
    auto score_in = [](const std::vector<KnowledgeHit>& hits, const std::string& slug) {
        for (const auto& h : hits)
            if (h.slug == slug) return h.score;
        ADD_FAILURE() << slug;
        return 0.0F;
    };
    // A hit of the whole query keeps that score, and one found only through a half gets 0.3 of the
    // half's score. Being in both halves multiplies by 1 plus the bonus, 1.25 by default. "none"
    // is in no pass and must not turn up.
    std::map<std::string, float> expected = {
        {"full", whole[0].score * 1.25F},
        {"front", 0.3F * score_in(first, "front")},
        {"back", 0.3F * score_in(second, "back")},
        {"both", 0.3F * score_in(first, "both") * 1.25F},
    };
    const json found = search(json{{"query", query}, {"decompose", true}, {"limit", 20}});
    std::map<std::string, float> got;
    for (const auto& h : found) got[h["slug"]] = h["score"].get<float>();
    std::map<std::string, float> want;
    for (const auto& [slug, s] : expected) want[slug] = boosted(s, 1.0F);
    EXPECT_EQ(got, want);

    // A larger bonus; a threshold above the content terms: one pass only.
    const json bonus = search(json{{"query", query}, {"decompose", true}, {"intersection_bonus", 1.0}});
    EXPECT_EQ(bonus[0]["slug"], "full");
    // The bonus of 1.0 makes the factor 1 + 1.0 = 2.
    EXPECT_EQ(bonus[0]["score"].get<float>(), boosted(whole[0].score * 2.0F, 1.0F));
    // By default four content terms are enough to split a query and three are not; a threshold of
    // 5 leaves these four whole.
    EXPECT_EQ(search(json{{"query", query}, {"decompose", true}, {"decompose_threshold", 5}}),
              search(json{{"query", query}}));
    EXPECT_EQ(search(json{{"query", "alpha beta gamma"}, {"decompose", true}}),
              search(json{{"query", "alpha beta gamma"}}));
}

TEST_F(KnowledgeSearchTest, AnnOnlyHitsPassTheTermFilters) {
    auto hit = [](std::string id, bool domain, std::optional<std::string> status) {
        KnowledgeHit h;
        h.id = id;
        h.slug = std::move(id);
        h.is_domain = domain;
        h.status = std::move(status);
        return h;
    };
    const std::vector<KnowledgeHit> hits = {hit("term", false, "deprecated"), hit("atom", false, "draft"),
                                            hit("dom", true, "draft"),        hit("old", false, "deprecated"),
                                            hit("bare", true, std::nullopt),  hit("ver", false, "verified")};
    // "term" is deprecated on purpose: a hit the term pass has already delivered is not filtered
    // again, so it survives each filter below.
    const std::unordered_set<std::string> term_ids = {"term"};
    // Each call filters a fresh copy, because the function removes hits from the list it is given.
    auto kept = [&](HitFilter f) {
        auto list = hits;
        filter_ann_only_hits(list, term_ids, f);
        std::vector<std::string> ids;
        for (const auto& h : list) ids.push_back(h.id);
        return ids;
    };
    using S = std::vector<std::string>;
    // Without a filter only deprecated hits go; "bare", which has no status, stays.
    EXPECT_EQ(kept({}), (S{"term", "atom", "dom", "bare", "ver"}));
    EXPECT_EQ(kept({"domain", {}, {}}), (S{"term", "dom", "bare"}));
    EXPECT_EQ(kept({"atom", {}, {}}), (S{"term", "atom", "ver"}));
    // "Domain" is again no type filter. A list of wanted statuses also drops "bare", since it has
    // none to match.
    EXPECT_EQ(kept({"Domain", {"verified"}, {}}), (S{"term", "ver"}));
    // A status to exclude is trimmed and takes the place of the default exclusion, so "old" passes
    // here; dropping deprecated hits is then left to the status step. A blank one, as in the next
    // line, counts as not given.
    EXPECT_EQ(kept({{}, {}, " draft "}), (S{"term", "old", "bare", "ver"}));
    EXPECT_EQ(kept({{}, {}, "  "}), (S{"term", "atom", "dom", "bare", "ver"}));
}

TEST_F(KnowledgeSearchTest, LongAndRepeatedQueriesStayBounded) {
    // The content is a single token of 30000 letters, so the shorter queries below can match it
    // only as a substring.
    put("cees", "Cees", std::string(30000, 'c'));
    put("few-cees", "Few", std::string(100, 'C'));  // holds the start of the long query, not all of it
    std::string teas;
    for (int i = 0; i < 5000; ++i) teas += "tea ";
    // The tag type:domain makes this atom a domain for knowledge.suggest, which the check further
    // down relies on.
    put("teas", "Teas", teas, json{{"tags", {"type:domain"}}});
    // Over the limit: refused before any search, with a short text.
    const std::string long_query(65536, 'c');
    for (const char* verb : {"knowledge.search", "knowledge.suggest"})
        EXPECT_EQ(fail(verb, json{{"query", long_query}}),
                  "invalid input: query is 65536 characters long; the maximum is 4096")
            << verb;
    // Compose shares the limit and the wording of the message.
    EXPECT_EQ(fail("knowledge.compose", json{{"query", long_query}, {"atom_ids", {"cees"}}}),
              "invalid input: query is 65536 characters long; the maximum is 4096");
    // At the limit: answered, whatever the query repeats.
    EXPECT_EQ(slugs(json{{"query", std::string(4096, 'c')}}), std::vector<std::string>{"cees"});
    // Both atoms hold 90 letters in a row, but neither has the query as a token or in its name, so
    // both score 0 and slug order decides.
    EXPECT_EQ(slugs(json{{"query", std::string(90, 'c')}}), (std::vector<std::string>{"cees", "few-cees"}));
    std::string repeated;
    // 1024 times four characters is exactly the limit of 4096.
    for (int i = 0; i < 1024; ++i) repeated += "tea ";
    EXPECT_EQ(slugs(json{{"query", repeated}}), std::vector<std::string>{"teas"});
    auto domains = suggest(json{{"query", repeated}});
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(domains[0]["name"], "Teas");
    // The whole long query is checked with case folded as the index folds it,
    // which takes a final sigma for a sigma.
    std::string logos, logos_upper;
    // The result is 40 characters long, more than the 32 looked up first, so the whole text has to
    // be checked. Inside the stored run each word keeps its final sigma, where lower-casing the
    // joined capitals would give the ordinary one.
    for (int i = 0; i < 8; ++i) {
        logos += "λόγος";
        logos_upper += "ΛΌΓΟΣ";
    }
    put("logos", "Logos", "ὁ " + logos + " ὁ");
    EXPECT_EQ(slugs(json{{"query", logos_upper}}), std::vector<std::string>{"logos"});
}

// A long query is looked up by its first characters; the pass's bound counts
// only the atoms that hold the whole query, however many hold its beginning
// before, among and after them (with a bound of 8 here).
TEST_F(KnowledgeSearchTest, LongQueryBoundCountsTheAtomsHoldingIt) {
    const std::string start = "0123456789abcdefghijklmnopqrstuv";  // the part looked up
    const std::string query = start + "-WHOLE-word";
    // Stores atoms that hold the looked-up beginning but go on differently, as one batch.
    auto sharing = [&](int from, int to) {
        json atoms = json::array();
        for (int i = from; i < to; ++i)
            atoms.push_back({{"slug", "share-" + std::to_string(i)},
                             {"name", "Sharing " + std::to_string(i)},
                             {"content", "text " + start + "-other-" + std::to_string(i)}});
        ok("knowledge.upsert_atoms", json{{"atoms", atoms}});
    };
    auto domain = [&](const std::string& slug, const std::string& description) {
        ok("knowledge.upsert_domains",
           json{{"domains", {{{"slug", slug}, {"name", "Domain " + slug}, {"description", description}}}}});
    };
    // The storing order matters: a domain, 60 sharers, the four holders, 20 more sharers, another
    // domain. A bound of 8 that counted sharers would be used up before it reached a holder, from
    // whichever end the rows are read.
    domain("early", "about " + start + " and more");
    sharing(0, 60);
    // The holders: one in its content, one in its name, one in its
    // description, in other cases than the query's.
    put("hold-content", "Content holder", "x " + start + "-whole-WORD y");
    put("hold-name", start + "-Whole-Word", "plain");
    put("hold-description", "Description holder", "plain", {{"description", "(" + start + "-whole-word)"}});
    domain("holding", "the " + start + "-whole-word domain");
    sharing(60, 80);
    domain("late", "about " + start + " and less");

    auto pass_slugs = [&](std::optional<std::string> type) {
        SearchPassConfig config;
        // Only the bound is tight. Twenty results leave room beyond the four expected, so a
        // wrongly admitted atom would show.
        config.candidate_limit = 8;
        config.candidate_count = 20;
        config.type = std::move(type);
        std::vector<std::string> out;
        for (const KnowledgeHit& h : pass(query, config)) out.push_back(h.slug);
        std::sort(out.begin(), out.end());
        return out;
    };
    using S = std::vector<std::string>;
    // The passes of knowledge.search (any type, and atoms) and of
    // knowledge.suggest (domains).
    EXPECT_EQ(pass_slugs(std::nullopt), (S{"hold-content", "hold-description", "hold-name", "holding"}));
    EXPECT_EQ(pass_slugs("atom"), (S{"hold-content", "hold-description", "hold-name"}));
    EXPECT_EQ(pass_slugs("domain"), S{"holding"});
    // The verbs, at their own bound.
    S found = slugs(json{{"query", query}, {"type", "atom"}});
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (S{"hold-content", "hold-description", "hold-name"}));
    const json domains = suggest(json{{"query", query}});
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(domains[0]["name"], "Domain holding");
}

TEST_F(KnowledgeSearchTest, SuggestReturnsDomainsOnly) {
    EXPECT_EQ(ok("knowledge.suggest", json{{"query", "anything"}}),
              (json{{"data", {{"count", 0}, {"results", json::array()}}}, {"status", "ok"}}));
    EXPECT_EQ(fail("knowledge.suggest", json{{"query", " \t "}}), "invalid input: query must not be empty");
    EXPECT_EQ(fail("knowledge.suggest", json{{"limit", 2}}), "invalid input: bad params: missing field `query`");
    EXPECT_EQ(fail("knowledge.suggest", json{{"query", "x"}, {"limit", -2}}),
              "invalid input: bad params: invalid value: integer `-2`, expected u64");

    json domains = json::array();
    // 105 domains exceed the cap of 100 checked below. The five atoms repeat the word more often,
    // so they would compete for the top places if the pass did not hold to domains.
    for (int i = 0; i < 105; ++i) {
        domains.push_back({{"slug", "d" + std::to_string(100 + i)},
                           {"name", "Topic " + std::to_string(i)},
                           {"description", "shared topic words"}});
    }
    ok("knowledge.upsert_domains", json{{"domains", domains}});
    for (int i = 0; i < 5; ++i) put("atom" + std::to_string(i), "Topic atom", "topic topic topic");

    const json eight = suggest(json{{"query", "topic"}});
    ASSERT_EQ(eight.size(), 8u);
    for (const auto& r : eight) {
        EXPECT_EQ(r.size(), 3u);
        // The id must lead to a row of the domains table whose slug starts with d, which the plain
        // atoms' slugs do not.
        const std::string slug = text("SELECT slug FROM knowledge_domains WHERE id = ?1", {SqlValue::text(r["id"])});
        EXPECT_EQ(slug.substr(0, 1), "d") << r;
    }
    // The limit is held between 1 and 100; in the array form it is the third parameter.
    EXPECT_EQ(suggest(json{{"query", "topic"}, {"limit", 0}}).size(), 1u);
    EXPECT_EQ(suggest(json{{"query", "topic"}, {"limit", 1000}}).size(), 100u);
    EXPECT_EQ(suggest(json::array({"topic", nullptr, 3})).size(), 3u);

    // A deprecated mirror is no candidate.
    set_status("d100", "deprecated");
    const std::string dep_id = atom_column("d100", "id");
    // The domains tie on "shared", and slug order would put d100 first, so the limit of 100 cannot
    // be what hides it.
    for (const auto& r : suggest(json{{"query", "shared"}, {"limit", 100}})) EXPECT_NE(r["id"], dep_id);

    // Scores without a model are the pass's, best first; the role scores too.
    ok("knowledge.upsert_domains",
       json{{"domains",
             {{{"slug", "a-ml"}, {"name", "ML"}, {"description", "learning models"}},
              {{"slug", "b-cook"}, {"name", "Cook"}, {"description", "recipes learning"}}}}});
    const json plain = suggest(json{{"query", "learning"}});
    // Both descriptions hold "learning" once, so the scores are equal and a-ml leads by slug.
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0]["name"], "ML");
    EXPECT_EQ(plain[0]["score"], plain[1]["score"]);
    // The role word occurs only in Cook's description and breaks the tie.
    const json role = suggest(json{{"query", "learning"}, {"role", "recipes"}});
    EXPECT_EQ(role[0]["name"], "Cook");
    EXPECT_GT(role[0]["score"].get<double>(), role[1]["score"].get<double>());
}

TEST_F(KnowledgeSearchTest, PlantedNeedlesRankFirst) {
    const std::vector<std::string> vocabulary = {
        "system", "data",  "model",   "network", "process", "signal", "memory", "graph",  "vector", "clock",
        "order",  "event", "storage", "query",   "index",   "cache",  "thread", "buffer", "stream", "packet"};
    // The fixed seed gives the same filler texts on each run.
    std::mt19937 rng(11);
    json atoms = json::array();
    for (int i = 0; i < 400; ++i) {
        std::string content = "system ";
        for (int w = 0; w < 60; ++w) content += vocabulary[rng() % vocabulary.size()] + " ";
        // 134 of the 400 fillers hold the phrase three times, as rivals to the atom that has it in
        // its name.
        if (i % 3 == 0) content += "vector clock ordering vector clock ordering vector clock ordering";
        atoms.push_back(
            {{"slug", "f" + std::to_string(1000 + i)}, {"name", "Note " + std::to_string(i)}, {"content", content}});
        // Both planted atoms are stored in mid-list, so being first or newest cannot help them.
        if (i == 200) {
            atoms.push_back({{"slug", "needle"}, {"name", "Note needle"}, {"content", "data xylophonic model"}});
            atoms.push_back({{"slug", "named"}, {"name", "Vector Clock Ordering"}, {"content", "data model"}});
        }
    }
    ok("knowledge.upsert_atoms", json{{"atoms", atoms}});

    // A rare term with a common one: the phrase matches nothing, so every
    // atom is scored and the rare term's weight decides.
    EXPECT_EQ(slugs(json{{"query", "system xylophonic"}, {"limit", 3}})[0], "needle");
    // This phrase is found, so only the atoms holding it compete. They all have the same two
    // pairs, and the name bonus of 5 outweighs the fillers' repeated words.
    EXPECT_EQ(slugs(json{{"query", "Vector Clock Ordering"}, {"limit", 3}})[0], "named");
}

}  // namespace
}  // namespace vantu::knowledge
