/*
 * Covers the stages that turn raw search results into ranked hits. fuse_ann_hits merges term hits
 * with ANN hits by rank and leaves placeholders for ids known only from the ANN list;
 * load_hit_rows then fills those from the store and removes the ones it cannot fill.
 * embedding_rerank blends existing scores with cosines from embed_similarities, and
 * cut_for_embedding limits the length of embedded text. The fusion and cutting tests need no
 * store, while the others run on the knowledge fixture.
 */
#include <gtest/gtest.h>

#include "knowledge_fixture.hpp"
#include "vantu/pack_knowledge/hits.hpp"

namespace vantu::knowledge {
namespace {

using nlohmann::json;

// The score of 3 lies outside the fused range of 0 to 1, so a score that fusion failed to replace
// would stand out.
KnowledgeHit term_hit(const std::string& id, const std::string& slug) {
    KnowledgeHit h;
    h.id = id;
    h.slug = slug;
    h.name = "Name " + slug;
    h.status = "draft";
    h.score = 3.0F;
    return h;
}

// The id must be valid UUID text because the parse result is dereferenced unchecked. All ANN hits
// carry the same 0.5, so only their position in the list can rank them.
KnowledgeAnnHit ann_hit(const std::string& id) { return KnowledgeAnnHit{*parse_uuid(id), 0.5F}; }

// Placeholders have no slug, so they are identified by their id instead.
std::vector<std::pair<std::string, float>> scored(const std::vector<KnowledgeHit>& hits) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& h : hits) out.emplace_back(h.slug.empty() ? h.id : h.slug, h.score);
    return out;
}

// The ids ascend from A to C, which settles the order wherever fused scores are equal.
constexpr const char* kIdA = "0a000000-0000-4000-8000-000000000001";
constexpr const char* kIdB = "0b000000-0000-4000-8000-000000000002";
constexpr const char* kIdC = "0c000000-0000-4000-8000-000000000003";

// The size assertion leaves this helper before the loop could index past the end of want. Scores
// are compared with a small tolerance because they result from float divisions.
void expect_scores(const std::vector<KnowledgeHit>& hits, const std::vector<std::pair<std::string, float>>& want) {
    auto got = scored(hits);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_FLOAT_EQ(got[i].second, want[i].second) << i;
    }
}

TEST(KnowledgeFusionTest, ReciprocalRanksNormalisedToFirstInEveryList) {
    struct Case {
        const char* name;
        std::vector<KnowledgeHit> hits;
        std::vector<KnowledgeAnnHit> ann;
        float min_score;
        std::vector<std::pair<std::string, float>> want;
    };
    // An id at rank r, counted from 1, earns 1/(60 + r) in each list. The sum is divided by what
    // first place in every non-empty list would earn. With one list, second place gives (1/62) /
    // (1/61) = 61/62. With two lists the divisor is 2/61, so first place in one of them gives 0.5
    // and second place 61/124. min_score is compared with this normalised value and is inclusive.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, 0.0F, {}},
        {"ann only: first 1, second 61/62",
         {},
         {ann_hit(kIdA), ann_hit(kIdB)},
         0.0F,
         {{kIdA, 1.0F}, {kIdB, 61.0F / 62}}},
        {"a repeat counts once and keeps the numbering",
         {},
         {ann_hit(kIdA), ann_hit(kIdA), ann_hit(kIdB)},
         0.0F,
         {{kIdA, 1.0F}, {kIdB, 61.0F / 63}}},
        {"terms only keep their fields",
         {term_hit(kIdB, "b"), term_hit(kIdA, "a")},
         {},
         0.0F,
         {{"b", 1.0F}, {"a", 61.0F / 62}}},
        {"first in both lists", {term_hit(kIdB, "b")}, {ann_hit(kIdB)}, 0.0F, {{"b", 1.0F}}},
        {"first in one list each: 0.5, equal sums by id",
         {term_hit(kIdB, "b")},
         {ann_hit(kIdA)},
         0.0F,
         {{kIdA, 0.5F}, {"b", 0.5F}}},
        {"min_score 0.5 keeps 0.5 and drops 61/124",
         {term_hit(kIdB, "b"), term_hit(kIdC, "c")},
         {ann_hit(kIdA)},
         0.5F,
         {{kIdA, 0.5F}, {"b", 0.5F}}},
        {"without min_score 61/124 stays",
         {term_hit(kIdB, "b"), term_hit(kIdC, "c")},
         {ann_hit(kIdA)},
         0.0F,
         {{kIdA, 0.5F}, {"b", 0.5F}, {"c", 61.0F / 124}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fusion rewrites the vector in place, so each case works on a copy of its constant input.
        auto hits = c.hits;
        fuse_ann_hits(hits, c.ann, c.min_score);
        expect_scores(hits, c.want);
    }

    // A term hit keeps every field; an ANN-only id becomes a placeholder.
    std::vector<KnowledgeHit> hits = {term_hit(kIdB, "b")};
    // The ANN id is given in upper case but must come out in the lower-case form of kIdA. Both
    // hits score 0.5, so the smaller id puts the placeholder first.
    fuse_ann_hits(hits, std::vector<KnowledgeAnnHit>{ann_hit("0A000000-0000-4000-8000-000000000001")}, 0.0F);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, kIdA);
    EXPECT_EQ(hits[0].slug, "");
    EXPECT_EQ(hits[0].name, "");
    EXPECT_FALSE(hits[0].status || hits[0].description || hits[0].tags || hits[0].finalized || hits[0].is_domain);
    EXPECT_EQ(hits[1].name, "Name b");
    EXPECT_EQ(hits[1].status, "draft");
}

TEST(KnowledgeFusionTest, CutForEmbeddingEndsOnACharacterBoundary) {
    const std::string a32766(32766, 'a');
    const std::string a32767(32767, 'a');
    const std::string a32768(32768, 'a');
    struct Case {
        std::string text;
        std::size_t want;
    };
    // The limit is 32768 bytes. A character that would cross it is dropped whole, so the result
    // may fall up to three bytes short: four bytes starting after 32765 would end at 32769, and
    // the cut goes back to 32765.
    const std::vector<Case> cases = {
        {"short", 5},
        {a32768, 32768},
        {a32768 + "b", 32768},
        {a32767 + "\xC3\xA9", 32767},                           // é would end at byte 32769
        {a32766 + "\xC3\xA9" + "x", 32768},                     // é ends at byte 32768
        {a32766 + "\xE2\x82\xAC", 32766},                       // €
        {std::string(32765, 'a') + "\xF0\x9F\x98\x80", 32765},  // a four-byte character
    };
    for (const auto& c : cases) EXPECT_EQ(cut_for_embedding(c.text).size(), c.want) << c.text.size();
}

class KnowledgeHitRowsTest : public KnowledgeTest {};

TEST_F(KnowledgeHitRowsTest, PlaceholdersFilledFromAtomsThenDomainsOthersRemoved) {
    ok("knowledge.upsert_atoms",
       json{{"atoms",
             {atom("plain", {{"description", "About plain"}, {"tags", {"x"}}}),
              atom("tagged", {{"tags", {"type:domain"}}}), atom("badtags"), atom("zero"), atom("two"), atom("gone")}}});
    // This atom lives in another namespace, so a load for "local" must not find it even though its
    // id exists.
    ok("knowledge.upsert_atoms", json{{"atoms", {atom("elsewhere")}}}, "other");
    ok("knowledge.upsert_domains",
       json{{"domains", {{{"slug", "dom"}, {"name", "Dom"}, {"description", "A domain"}, {"tags", {"t"}}}}}});
    exec("UPDATE knowledge_atoms SET finalized = 1 WHERE slug = 'plain'");
    // Only the value 1 counts as finalized; 2 must read as false, just like 0.
    exec("UPDATE knowledge_atoms SET finalized = 2 WHERE slug = 'two'");
    exec("UPDATE knowledge_atoms SET tags = 'not json' WHERE slug = 'badtags'");
    exec("UPDATE knowledge_atoms SET deleted_at = 1 WHERE slug = 'gone'");
    const std::string dom_id = text("SELECT id FROM knowledge_domains WHERE slug = 'dom'");
    // With no atom row under this id, the hit can only be filled from knowledge_domains.
    exec("DELETE FROM knowledge_atoms WHERE id = '" + dom_id + "'");  // the domain row alone

    // Sets just the id and score, the state in which fusion leaves an id that had no term hit.
    auto placeholder = [](const std::string& id) {
        KnowledgeHit h;
        h.id = id;
        h.score = 0.25F;
        return h;
    };
    std::vector<KnowledgeHit> hits;
    hits.push_back(placeholder(atom_column("gone", "id")));
    // No row has this id, yet the hit must survive because its fields are already filled.
    hits.push_back(term_hit(kIdA, "kept"));
    for (const char* slug : {"plain", "tagged", "badtags", "zero", "two"})
        hits.push_back(placeholder(atom_column(slug, "id")));
    hits.push_back(placeholder(dom_id));
    hits.push_back(placeholder(atom_column("elsewhere", "id", "other")));
    hits.push_back(placeholder(kIdC));

    // Ten hits go in. The deleted atom, the one from the other namespace and the unknown id are
    // removed, and the remaining seven keep their relative order, which the indexes below rely on.
    load_hit_rows(*rt_, "local", hits);
    std::vector<std::string> slugs;
    for (const auto& h : hits) slugs.push_back(h.slug);
    EXPECT_EQ(slugs, (std::vector<std::string>{"kept", "plain", "tagged", "badtags", "zero", "two", "dom"}));
    ASSERT_EQ(hits.size(), 7u);
    EXPECT_EQ(hits[0].name, "Name kept");  // a hit with a row is left alone
    EXPECT_EQ(hits[0].score, 3.0F);

    const KnowledgeHit& plain = hits[1];
    EXPECT_EQ(plain.name, "Name plain");
    EXPECT_EQ(plain.description, "About plain");
    // Tags stay as the stored JSON text and are not parsed into a list.
    EXPECT_EQ(plain.tags, R"(["x"])");
    EXPECT_EQ(plain.status, "draft");
    // Loading fills in the row's fields but leaves the score from the earlier stage untouched.
    EXPECT_EQ(plain.score, 0.25F);
    EXPECT_TRUE(plain.finalized);
    EXPECT_FALSE(plain.is_domain);
    // An atom counts as a domain when its tags contain "type:domain".
    EXPECT_TRUE(hits[2].is_domain);
    // Tags that are not valid JSON do not fail the load: the text is passed on unchanged and the
    // hit is not taken for a domain.
    EXPECT_FALSE(hits[3].is_domain);
    EXPECT_EQ(hits[3].tags, "not json");
    EXPECT_FALSE(hits[3].description);
    EXPECT_FALSE(hits[4].finalized);
    EXPECT_FALSE(hits[5].finalized);

    const KnowledgeHit& dom = hits[6];
    EXPECT_EQ(dom.id, dom_id);
    EXPECT_EQ(dom.name, "Dom");
    EXPECT_EQ(dom.description, "A domain");
    // The domain's own tag is joined by "type:domain". A domain hit has no status and is not
    // finalized.
    EXPECT_EQ(dom.tags, R"(["t","type:domain"])");
    EXPECT_FALSE(dom.status);
    EXPECT_FALSE(dom.finalized);
    EXPECT_TRUE(dom.is_domain);
}

KnowledgeHit named_hit(const std::string& slug, std::optional<std::string> description, float score) {
    KnowledgeHit h;
    h.id = slug;
    h.slug = slug;
    h.name = slug;
    h.description = std::move(description);
    h.score = score;
    return h;
}

TEST_F(KnowledgeHitRowsTest, RerankBlendsScaledScoresWithPositiveCosines) {
    std::vector<KnowledgeHit> plain = {named_hit("a", "da", 2.0F), named_hit("b", std::nullopt, 1.0F)};
    auto unchanged = plain;
    // Without a model, reranking leaves scores and order as they were, and embed_similarities
    // returns no value at all instead of zeros.
    embedding_rerank(*rt_, "q", unchanged, 0.5F);  // no model: nothing changes
    expect_scores(unchanged, scored(plain));
    EXPECT_FALSE(embed_similarities(*rt_, "q", std::vector<std::string>{"x"}));

    // The keys combine name and description as they are embedded, separated by one blank. The
    // vectors have unit length, so the first component of each is its cosine with "q".
    auto table = std::make_shared<testing::HashEmbedderTable>();
    (*table)["q"] = {1, 0};
    (*table)["a da"] = {1, 0};      // cosine 1
    (*table)["b "] = {0.8F, 0.6F};  // a hit without description embeds as "name "
    (*table)["c dc"] = {0.6F, 0.8F};
    (*table)["d dd"] = {-1, 0};  // negative: contributes nothing
    open_with_hash_model(table);

    std::vector<KnowledgeHit> zero = {named_hit("d", "dd", 0), named_hit("c", "dc", 0), named_hit("b", std::nullopt, 0),
                                      named_hit("a", "da", 0)};
    // The weight 0.7 belongs to the existing scores and the remaining 0.3 to the cosine. All
    // existing scores are 0, so only the cosine part is left: b gets 0.3 * 0.8 = 0.24, and d with
    // its negative cosine gets 0.
    embedding_rerank(*rt_, "q", zero, 0.7F);
    expect_scores(zero, {{"a", 0.3F}, {"b", 0.3F * 0.8F}, {"c", 0.3F * 0.6F}, {"d", 0.0F}});

    std::vector<KnowledgeHit> mixed = {named_hit("d", "dd", 4.0F), named_hit("c", "dc", 2.0F), named_hit("a", "da", 0)};
    // Existing scores are scaled so that the top score 4 becomes 1. That gives c 0.5 * 0.5 + 0.5 *
    // 0.6 = 0.55, while a gets 0.5 from its cosine alone and d gets 0.5 from its score alone.
    embedding_rerank(*rt_, "q", mixed, 0.5F);
    expect_scores(mixed, {{"c", 0.25F + 0.3F}, {"a", 0.5F}, {"d", 0.5F}});  // equal scores by slug

    // Texts over the embedder's limit are cut, not refused.
    auto cosines = embed_similarities(*rt_, "q", std::vector<std::string>{std::string(40000, 'z'), "a da"});
    ASSERT_TRUE(cosines);
    ASSERT_EQ(cosines->size(), 2u);
    EXPECT_FLOAT_EQ((*cosines)[1], 1.0F);
    // An empty list gives no value even though a model is open.
    EXPECT_FALSE(embed_similarities(*rt_, "q", std::vector<std::string>{}));
}

}  // namespace
}  // namespace vantu::knowledge
