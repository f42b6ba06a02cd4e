// What the text store answers for a table of queries on a small fixture, in
// every match mode and every way of gathering: ordinary queries keep their
// exact answers (ids, order, scores, snippets and term counts) as the store
// gave them before long words were looked up by their first characters; and
// long or repeated queries are answered whole, as the index would match them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "search_fixture.hpp"
#include "vantu/db/sqlite_fts_store.hpp"

namespace vantu {
namespace {

using namespace std::chrono_literals;

// Opens a trigram text store on the database of the base fixture and turns its answers into plain
// text. A test fills the store with put or put_fixture, and then either renders searches with
// answers, which gives scores and snippets, or reads the hits itself when only the ids matter.
class TextQueryAnswersTest : public search_test::SearchDb {
protected:
    // The base set-up has to run first, as the store is created on its backend_. A fatal failure
    // here keeps the test body from running, so store_ is set whenever a test uses it.
    void SetUp() override {
        SearchDb::SetUp();
        // The trigram tokenizer indexes runs of three characters. That is why parts of words are
        // found, and why a two-letter word such as "ab" has no entry of its own and needs separate
        // treatment in the store.
        auto opened = SqliteFtsStore::create(backend_, "notes_local", "trigram");
        ASSERT_TRUE(opened) << opened.error().to_string();
        store_ = *opened;
    }

    // The number comes back as the last byte of the hit's id, which is what the tests print and
    // compare, so numbers have to stay below 256. Without other arguments the document has no
    // title and no tags and lies in the namespace that the searches filter on.
    void put(int n, std::string body, std::optional<std::string> title = std::nullopt, std::string ns = "local",
             std::vector<std::string> tags = {}) {
        // A failure here leaves only this helper: the test is marked failed but goes on without
        // the document.
        ASSERT_TRUE(store_->fts_upsert(text_doc(n, std::move(ns), std::move(body), std::move(title), std::move(tags))));
    }

    // The fixture's documents, numbered as their ids.
    void put_fixture() {
        // The one document that has "river stone" as a phrase; the words are next to each other
        // the other way round in document 12 only.
        put(1, "The river stone lies under amber light", "River notes");
        // Both words, but never side by side, and river a second time in capitals: found by the
        // word modes and not by the phrase.
        put(2, "stone walls and a river bend; the RIVER runs", "Walls");
        // Words with signs inside them, which a search must take as text and not as query syntax
        // or as breaks between words.
        put(3, "write-ahead logging in c++ with v1.2 of alice's tool", "Logging");
        // The body ends the Greek word with a final sigma and the title with an ordinary one, and
        // the capital query finds the document. The query without the accent does not, nor does
        // STRASSE find Straße.
        put(4, "Ein λόγος und die Straße", "Λόγοσ");
        // One word of 34 letters. The queries hold it whole and cut to 32, which puts a longer and
        // a shorter word side by side.
        put(5, "supercalifragilisticexpialidocious words in a song", "Song");
        // Holds river and stone inside an address, so it also matches the plain queries for those
        // words. It is the fifth match for "river", one more than the limit lets through.
        put(6, "see https://example.org/river/stone/path for the map", "Link");
        put(7, "tea tea tea and more tea", "Tea");
        // Has "ab" as a word of its own, which is how two-letter words match: "ri" finds nothing
        // although river is in several documents.
        put(8, "ab cd ef short words only", "Short");
        // Lies in another namespace, so it must not show up in an answer or in the totals: twelve
        // documents are stored, and the statistics say 11.
        put(9, "river in another namespace", "Away", "team");
        put(10, "an extraordinarily-long-hyphenated-identifier-name appears", "Ident");
        // Shows how tags count. The query "mineral" finds nothing, while "ab" finds this document
        // through its tag alone, since neither the body nor a title contains it.
        put(11, "amber river amber stone amber", std::nullopt, "local", {"mineral", "ab"});
        // Words and signs that mean something in the full-text query language; they have to be
        // matched as ordinary text.
        put(12, "(NEAR stone river) AND OR NOT \"quoted\"", "Operators");
    }

    // One line per answer: the ids in order with their scores, and the
    // snippets when asked for.
    static std::string hits_line(const std::vector<TextHit>& hits) {
        std::string out;
        for (const auto& h : hits) {
            if (!out.empty()) out += ' ';
            // Scores are fixed-point numbers with 32 fractional bits: a stored 4294967296 is
            // printed as 1.0000. Four decimals keep the text stable, but smaller changes in a
            // score go unseen.
            out += fmt::format("{}:{:.4f}", h.subject_id.bytes[15], static_cast<double>(h.score) / 4294967296.0);
            // A hit may lack a snippet even when one was asked for, as in the answers for "ab",
            // and then only the id and score are printed.
            if (h.snippet) out += fmt::format("[{}]", *h.snippet);
        }
        return out;
    }

    // Runs one query in four ways and gives one line for each, in the order that the expected text
    // has them. The request is shared between the runs, so the order of the changes to it matters.
    std::string answers(const std::string& query, TextMatchMode mode) {
        TextSearchRequest r;
        r.query = query;
        // Kept below the number of matches so that the choice of rows is tested too. "river"
        // matches 1, 2, 6, 11 and 12: the ranked answer leaves out 6 and the unranked one leaves
        // out 12.
        r.limit = 4;
        r.match_mode = mode;
        r.filter = TextFilter{{}, {}, {"local"}};
        // An error becomes part of the line, so a search that fails shows up as a difference in
        // the final comparison and its result is not read.
        auto line = [](const auto& hits) { return hits ? hits_line(*hits) : "error: " + hits.error().to_string(); };
        std::string out;
        out += "  ranked " + line(store_->fts_search(r)) + "\n";
        // Four trigrams that each start one character later cover six characters, hence snippets
        // such as "river " or "ver st" that can begin in the middle of a word.
        r.snippet_tokens = 4;
        out += "  snippets " + line(store_->fts_search(r)) + "\n";
        // The cap of 2 is below the limit of 4, and still four rows are expected. They are the
        // rows of the unranked answer, ranked among themselves: for "river" 1, 2, 11 and 6, with
        // 11 at 0.6210 instead of 0.5368 because the scores are spread over a different set.
        out += "  capped " + line(store_->fts_search_rank_within_cap(r, {2u, TextGatherMode::RankWithinCap})) + "\n";
        // Snippets are switched off again, as the unranked line is expected to hold ids and scores
        // only.
        r.snippet_tokens = 0;
        // Without ranking, the rows are expected in ascending id order with a score of 1.0000
        // each; the limit still applies.
        out += "  unranked " + line(store_->fts_search_rank_within_cap(r, {std::nullopt, TextGatherMode::Unranked})) +
               "\n";
        return out;
    }

    std::shared_ptr<TextSearch> store_;
};

// The order is part of the test, because the answers are joined into one text and compared with
// kExpectedAnswers. A query added here needs its three blocks and its statistics line at the
// matching places there.
const std::vector<std::string> kOrdinaryQueries = {
    "river",
    "River stone",
    "stone river",
    "ri",
    "ab river",
    "ab",
    "c++",
    "write-ahead",
    "alice's",
    "v1.2",
    "ΛΌΓΟΣ",
    "λογος",
    "STRASSE",
    "straße",
    "river river river",
    "stone, river: (amber)",
    "\"quoted\" NEAR(stone)",
    "supercalifragilisticexpialidocio",
    "supercalifragilisticexpialidocious",
    "https://example.org/river/stone/path",
    "extraordinarily-long-hyphenated-identifier-name",
    "river extraordinarily-long-hyphenated-identifier-name",
    "tea tea",
    "mineral",
    "nothing here",
};

// The answers of the store before long words were looked up by their first
// characters, but for the snippets of the queries with a word longer than
// that: a snippet now shows where the word's first characters are.
const std::string kExpectedAnswers = R"ANS(river / all
  ranked 1:1.0000 2:1.0000 11:0.5368 12:0.0500
  snippets 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.5368[...river ...] 12:0.0500[...river)...]
  capped 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.6210[...river ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
river / any
  ranked 1:1.0000 2:1.0000 11:0.5368 12:0.0500
  snippets 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.5368[...river ...] 12:0.0500[...river)...]
  capped 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.6210[...river ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
river / phrase
  ranked 1:1.0000 2:1.0000 11:0.5368 12:0.0500
  snippets 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.5368[...river ...] 12:0.0500[...river)...]
  capped 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.6210[...river ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
River stone / all
  ranked 11:1.0000 12:0.1387 1:0.0500 2:0.0500
  snippets 11:1.0000[...river ...] 12:0.1387[...stone ...] 1:0.0500[...river ...] 2:0.0500[stone ...]
  capped 11:1.0000[...river ...] 1:0.2692[...river ...] 2:0.2692[stone ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
River stone / any
  ranked 11:1.0000 12:0.1387 1:0.0500 2:0.0500
  snippets 11:1.0000[...river ...] 12:0.1387[...stone ...] 1:0.0500[...river ...] 2:0.0500[stone ...]
  capped 11:1.0000[...river ...] 1:0.2692[...river ...] 2:0.2692[stone ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
River stone / phrase
  ranked 1:1.0000
  snippets 1:1.0000[...ver st...]
  capped 1:1.0000[...ver st...]
  unranked 1:1.0000
stone river / all
  ranked 11:1.0000 12:0.1387 1:0.0500 2:0.0500
  snippets 11:1.0000[...river ...] 12:0.1387[...stone ...] 1:0.0500[...river ...] 2:0.0500[stone ...]
  capped 11:1.0000[...river ...] 1:0.2692[...river ...] 2:0.2692[stone ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
stone river / any
  ranked 11:1.0000 12:0.1387 1:0.0500 2:0.0500
  snippets 11:1.0000[...river ...] 12:0.1387[...stone ...] 1:0.0500[...river ...] 2:0.0500[stone ...]
  capped 11:1.0000[...river ...] 1:0.2692[...river ...] 2:0.2692[stone ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
stone river / phrase
  ranked 12:1.0000
  snippets 12:1.0000[...one ri...]
  capped 12:1.0000[...one ri...]
  unranked 12:1.0000
ri / all
  ranked 
  snippets 
  capped 
  unranked 
ri / any
  ranked 
  snippets 
  capped 
  unranked 
ri / phrase
  ranked 
  snippets 
  capped 
  unranked 
ab river / all
  ranked 11:1.0000
  snippets 11:1.0000[...river ...]
  capped 11:1.0000[...river ...]
  unranked 11:1.0000
ab river / any
  ranked 1:1.0000 2:1.0000 11:0.5368 12:0.0500
  snippets 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.5368[...river ...] 12:0.0500[...river)...]
  capped 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.6210[...river ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
ab river / phrase
  ranked 
  snippets 
  capped 
  unranked 
ab / all
  ranked 11:1.0000 8:0.0500
  snippets 11:1.0000 8:0.0500
  capped 11:1.0000 8:0.0500
  unranked 8:1.0000 11:1.0000
ab / any
  ranked 11:1.0000 8:0.0500
  snippets 11:1.0000 8:0.0500
  capped 11:1.0000 8:0.0500
  unranked 8:1.0000 11:1.0000
ab / phrase
  ranked 11:1.0000 8:0.0500
  snippets 11:1.0000 8:0.0500
  capped 11:1.0000 8:0.0500
  unranked 8:1.0000 11:1.0000
c++ / all
  ranked 3:1.0000
  snippets 3:1.0000[... c++ w...]
  capped 3:1.0000[... c++ w...]
  unranked 3:1.0000
c++ / any
  ranked 3:1.0000
  snippets 3:1.0000[... c++ w...]
  capped 3:1.0000[... c++ w...]
  unranked 3:1.0000
c++ / phrase
  ranked 3:1.0000
  snippets 3:1.0000[... c++ w...]
  capped 3:1.0000[... c++ w...]
  unranked 3:1.0000
write-ahead / all
  ranked 3:1.0000
  snippets 3:1.0000[...ite-ah...]
  capped 3:1.0000[...ite-ah...]
  unranked 3:1.0000
write-ahead / any
  ranked 3:1.0000
  snippets 3:1.0000[...ite-ah...]
  capped 3:1.0000[...ite-ah...]
  unranked 3:1.0000
write-ahead / phrase
  ranked 3:1.0000
  snippets 3:1.0000[...ite-ah...]
  capped 3:1.0000[...ite-ah...]
  unranked 3:1.0000
alice's / all
  ranked 3:1.0000
  snippets 3:1.0000[...alice'...]
  capped 3:1.0000[...alice'...]
  unranked 3:1.0000
alice's / any
  ranked 3:1.0000
  snippets 3:1.0000[...alice'...]
  capped 3:1.0000[...alice'...]
  unranked 3:1.0000
alice's / phrase
  ranked 3:1.0000
  snippets 3:1.0000[...alice'...]
  capped 3:1.0000[...alice'...]
  unranked 3:1.0000
v1.2 / all
  ranked 3:1.0000
  snippets 3:1.0000[... v1.2 ...]
  capped 3:1.0000[... v1.2 ...]
  unranked 3:1.0000
v1.2 / any
  ranked 3:1.0000
  snippets 3:1.0000[... v1.2 ...]
  capped 3:1.0000[... v1.2 ...]
  unranked 3:1.0000
v1.2 / phrase
  ranked 3:1.0000
  snippets 3:1.0000[... v1.2 ...]
  capped 3:1.0000[... v1.2 ...]
  unranked 3:1.0000
ΛΌΓΟΣ / all
  ranked 4:1.0000
  snippets 4:1.0000[...λόγος ...]
  capped 4:1.0000[...λόγος ...]
  unranked 4:1.0000
ΛΌΓΟΣ / any
  ranked 4:1.0000
  snippets 4:1.0000[...λόγος ...]
  capped 4:1.0000[...λόγος ...]
  unranked 4:1.0000
ΛΌΓΟΣ / phrase
  ranked 4:1.0000
  snippets 4:1.0000[...λόγος ...]
  capped 4:1.0000[...λόγος ...]
  unranked 4:1.0000
λογος / all
  ranked 
  snippets 
  capped 
  unranked 
λογος / any
  ranked 
  snippets 
  capped 
  unranked 
λογος / phrase
  ranked 
  snippets 
  capped 
  unranked 
STRASSE / all
  ranked 
  snippets 
  capped 
  unranked 
STRASSE / any
  ranked 
  snippets 
  capped 
  unranked 
STRASSE / phrase
  ranked 
  snippets 
  capped 
  unranked 
straße / all
  ranked 4:1.0000
  snippets 4:1.0000[...Straße]
  capped 4:1.0000[...Straße]
  unranked 4:1.0000
straße / any
  ranked 4:1.0000
  snippets 4:1.0000[...Straße]
  capped 4:1.0000[...Straße]
  unranked 4:1.0000
straße / phrase
  ranked 4:1.0000
  snippets 4:1.0000[...Straße]
  capped 4:1.0000[...Straße]
  unranked 4:1.0000
river river river / all
  ranked 1:1.0000 2:1.0000 11:0.5368 12:0.0500
  snippets 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.5368[...river ...] 12:0.0500[...river)...]
  capped 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.6210[...river ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
river river river / any
  ranked 1:1.0000 2:1.0000 11:0.5368 12:0.0500
  snippets 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.5368[...river ...] 12:0.0500[...river)...]
  capped 1:1.0000[...river ...] 2:1.0000[...river ...] 11:0.6210[...river ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
river river river / phrase
  ranked 
  snippets 
  capped 
  unranked 
stone, river: (amber) / all
  ranked 11:1.0000 1:0.0500
  snippets 11:1.0000[amber ...] 1:0.0500[...river ...]
  capped 11:1.0000[amber ...] 1:0.0500[...river ...]
  unranked 1:1.0000 11:1.0000
stone, river: (amber) / any
  ranked 11:1.0000 1:0.5703 12:0.0522 2:0.0500
  snippets 11:1.0000[amber ...] 1:0.5703[...river ...] 12:0.0522[...stone ...] 2:0.0500[stone ...]
  capped 11:1.0000[amber ...] 1:0.5736[...river ...] 2:0.0571[stone ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 11:1.0000
stone, river: (amber) / phrase
  ranked 
  snippets 
  capped 
  unranked 
"quoted" NEAR(stone) / all
  ranked 
  snippets 
  capped 
  unranked 
"quoted" NEAR(stone) / any
  ranked 12:1.0000
  snippets 12:1.0000[...quoted...]
  capped 12:1.0000[...quoted...]
  unranked 12:1.0000
"quoted" NEAR(stone) / phrase
  ranked 
  snippets 
  capped 
  unranked 
supercalifragilisticexpialidocio / all
  ranked 5:1.0000
  snippets 5:1.0000[...ilisti...]
  capped 5:1.0000[...ilisti...]
  unranked 5:1.0000
supercalifragilisticexpialidocio / any
  ranked 5:1.0000
  snippets 5:1.0000[...ilisti...]
  capped 5:1.0000[...ilisti...]
  unranked 5:1.0000
supercalifragilisticexpialidocio / phrase
  ranked 5:1.0000
  snippets 5:1.0000[...ilisti...]
  capped 5:1.0000[...ilisti...]
  unranked 5:1.0000
supercalifragilisticexpialidocious / all
  ranked 5:1.0000
  snippets 5:1.0000[...ragili...]
  capped 5:1.0000[...ragili...]
  unranked 5:1.0000
supercalifragilisticexpialidocious / any
  ranked 5:1.0000
  snippets 5:1.0000[...ragili...]
  capped 5:1.0000[...ragili...]
  unranked 5:1.0000
supercalifragilisticexpialidocious / phrase
  ranked 5:1.0000
  snippets 5:1.0000[...ragili...]
  capped 5:1.0000[...ragili...]
  unranked 5:1.0000
https://example.org/river/stone/path / all
  ranked 6:1.0000
  snippets 6:1.0000[...le.org...]
  capped 6:1.0000[...le.org...]
  unranked 6:1.0000
https://example.org/river/stone/path / any
  ranked 6:1.0000
  snippets 6:1.0000[...le.org...]
  capped 6:1.0000[...le.org...]
  unranked 6:1.0000
https://example.org/river/stone/path / phrase
  ranked 6:1.0000
  snippets 6:1.0000[...le.org...]
  capped 6:1.0000[...le.org...]
  unranked 6:1.0000
extraordinarily-long-hyphenated-identifier-name / all
  ranked 10:1.0000
  snippets 10:1.0000[an ext...]
  capped 10:1.0000[an ext...]
  unranked 10:1.0000
extraordinarily-long-hyphenated-identifier-name / any
  ranked 10:1.0000
  snippets 10:1.0000[an ext...]
  capped 10:1.0000[an ext...]
  unranked 10:1.0000
extraordinarily-long-hyphenated-identifier-name / phrase
  ranked 10:1.0000
  snippets 10:1.0000[an ext...]
  capped 10:1.0000[an ext...]
  unranked 10:1.0000
river extraordinarily-long-hyphenated-identifier-name / all
  ranked 
  snippets 
  capped 
  unranked 
river extraordinarily-long-hyphenated-identifier-name / any
  ranked 10:1.0000 1:0.0500 2:0.0500 11:0.0500
  snippets 10:1.0000[an ext...] 1:0.0500[...river ...] 2:0.0500[...river ...] 11:0.0500[...river ...]
  capped 10:1.0000[an ext...] 1:0.0500[...river ...] 2:0.0500[...river ...] 6:0.0500[...river/...]
  unranked 1:1.0000 2:1.0000 6:1.0000 10:1.0000
river extraordinarily-long-hyphenated-identifier-name / phrase
  ranked 
  snippets 
  capped 
  unranked 
tea tea / all
  ranked 7:1.0000
  snippets 7:1.0000[tea te...]
  capped 7:1.0000[tea te...]
  unranked 7:1.0000
tea tea / any
  ranked 7:1.0000
  snippets 7:1.0000[tea te...]
  capped 7:1.0000[tea te...]
  unranked 7:1.0000
tea tea / phrase
  ranked 7:1.0000
  snippets 7:1.0000[tea te...]
  capped 7:1.0000[tea te...]
  unranked 7:1.0000
mineral / all
  ranked 
  snippets 
  capped 
  unranked 
mineral / any
  ranked 
  snippets 
  capped 
  unranked 
mineral / phrase
  ranked 
  snippets 
  capped 
  unranked 
nothing here / all
  ranked 
  snippets 
  capped 
  unranked 
nothing here / any
  ranked 
  snippets 
  capped 
  unranked 
nothing here / phrase
  ranked 
  snippets 
  capped 
  unranked 
stats river => river 5/11
stats River stone => River stone 5/11
stats stone river => stone river 5/11
stats ri => ri 0/11
stats ab river => ab river 5/11
stats ab => ab 0/11
stats c++ => c 0/11
stats write-ahead => writeahead 0/11
stats alice's => alices 0/11
stats v1.2 => v12 0/11
stats ΛΌΓΟΣ => ΛΌΓΟΣ 1/11
stats λογος => λογος 0/11
stats STRASSE => STRASSE 0/11
stats straße => straße 1/11
stats river river river => river river river 5/11
stats stone, river: (amber) => stone river amber 2/11
stats "quoted" NEAR(stone) => quoted NEAR stone 1/11
stats supercalifragilisticexpialidocio => supercalifragilisticexpialidocio 1/11
stats supercalifragilisticexpialidocious => supercalifragilisticexpialidocious 1/11
stats https://example.org/river/stone/path => https //exampleorg/river/stone/path 0/11
stats extraordinarily-long-hyphenated-identifier-name => extraordinarilylonghyphenatedidentifiername 0/11
stats river extraordinarily-long-hyphenated-identifier-name => river extraordinarilylonghyphenatedidentifiername 0/11
stats tea tea => tea tea 1/11
stats mineral => mineral 0/11
stats nothing here => nothing here 0/11
)ANS";

// Collects the answers for the whole table first and compares once, so a failure shows each line
// that changed and not just the first.
TEST_F(TextQueryAnswersTest, OrdinaryQueriesKeepTheirAnswers) {
    put_fixture();
    std::string got;
    for (const auto& q : kOrdinaryQueries) {
        // The names go into the heading of a block, as in "river / all", and have to match the
        // expected text.
        for (auto [mode, name] : {std::pair{TextMatchMode::AllTerms, "all"}, std::pair{TextMatchMode::AnyTerm, "any"},
                                  std::pair{TextMatchMode::Phrase, "phrase"}})
            got += fmt::format("{} / {}\n", q, name) + answers(q, mode);
    }
    // Term statistics treat a query differently from a search. "c++" is reduced to "c" and counts
    // 0 of 11, although the search finds document 3. Several words count the documents that have
    // all of them: "stone, river: (amber)" gives 2, for documents 1 and 11.
    auto stats = store_->fts_term_stats(kOrdinaryQueries, TextFilter{{}, {}, {"local"}});
    ASSERT_TRUE(stats) << stats.error().to_string();
    for (const auto& s : *stats)
        got += fmt::format("stats {} => {} {}/{}\n", s.term, s.match_text, s.doc_freq, s.total_docs);
    // With this variable set, the text is printed as it was built, which helps when an intended
    // change means updating the expected answers.
    if (std::getenv("VANTU_PRINT_ANSWERS")) fmt::print("{}", got);
    // The comparison is exact to the blank. An empty answer still leaves the space after its
    // label, as in "ranked ", so an editor that strips trailing spaces from the expected text
    // breaks this test.
    EXPECT_EQ(got, kExpectedAnswers);
}

// Looking up a long word by its first characters brings in rows that merely start alike, so the
// documents here include such near misses. Only the ids are compared, as this test is about which
// rows match and not how they rank.
TEST_F(TextQueryAnswersTest, LongQueriesFindTheRowsThatHoldThemWhole) {
    // A single word of 4096 characters. The pair string below reaches the same length with 2048
    // repeats of two letters.
    const std::string cees(4096, 'c');
    std::string abs;
    for (int i = 0; i < 2048; ++i) abs += "ab";
    // The index folds a final sigma as a sigma, and does not fold Osage
    // capitals to their small letters: the check after the look-up agrees.
    std::string logos, logos_upper, osage_small, osage_capital;
    // Eight repeats make one word of 40 letters. Lowering the capitals gives an ordinary sigma at
    // the places where the document has a final one, so a check that compared plain lower-case
    // text would lose the row.
    for (int i = 0; i < 8; ++i) {
        logos += "λόγος";
        logos_upper += "ΛΌΓΟΣ";
    }
    // Each of these letters takes four bytes in UTF-8, so 40 of them are 160 bytes: a length
    // counted in characters and one counted in bytes differ here.
    for (int i = 0; i < 40; ++i) {
        osage_small += "\U000104D8";
        osage_capital += "\U000104B0";
    }
    // Longer than the query: the 4096 letters only have to occur inside the word.
    put(1, std::string(5000, 'c'));
    put(2, std::string(36, 'c'));  // the first characters of the long queries only
    // Capitals between two other words, so the check of the whole word has to ignore case and look
    // beyond the start of the text.
    put(3, "x " + std::string(4100, 'C') + " y");
    put(4, abs + "ab");
    // The only document with both long words, and with one space between them as in the query, so
    // it is also the only match for the phrase.
    put(5, cees + " " + abs);
    put(6, "", cees);  // in the title
    // Would match the long queries if the namespace filter were lost on the way through the
    // look-up.
    put(7, cees, std::nullopt, "team");
    put(8, "ὁ " + logos + " ὁ");
    put(9, osage_small);
    std::string rivers;
    // 700 repeats are enough to hold the 680 of the query in a row.
    for (int i = 0; i < 700; ++i) rivers += "river ";
    put(10, rivers);
    // Has river once and a run of 40 letters. It therefore matches the repeated river query when
    // all terms are asked for, since one occurrence serves for each repeat, but not as a phrase.
    put(11, "river stone " + cees.substr(0, 40));

    std::string river_query;
    for (int i = 0; i < 680; ++i) river_query += "river ";
    struct Case {
        std::string query;
        TextMatchMode mode;
        std::vector<int> ids;  // ascending
    };
    using M = TextMatchMode;
    // For the 4096-letter word the rows are 1, 3, 5 and 6: row 2 stops at 36 letters, row 11 at
    // 40, and row 7 is in another namespace. Cut to 40 letters, the word also finds row 11, while
    // row 2 only comes in through the 32-letter word.
    const std::vector<Case> cases = {
        {cees, M::AllTerms, {1, 3, 5, 6}},
        {cees, M::AnyTerm, {1, 3, 5, 6}},
        {cees, M::Phrase, {1, 3, 5, 6}},
        {abs, M::AllTerms, {4, 5}},
        {cees + " " + abs, M::AllTerms, {5}},
        {cees + " " + abs, M::AnyTerm, {1, 3, 4, 5, 6}},
        {cees + " " + abs, M::Phrase, {5}},
        // A long word and a word that is its first characters: either one.
        {cees.substr(0, 40) + " " + cees.substr(0, 32), M::AnyTerm, {1, 2, 3, 5, 6, 11}},
        {cees.substr(0, 40) + " " + cees.substr(0, 32), M::AllTerms, {1, 3, 5, 6, 11}},
        {"stone " + cees.substr(0, 40), M::AllTerms, {11}},
        {"stone " + cees.substr(0, 40), M::AnyTerm, {1, 3, 5, 6, 11}},
        {river_query, M::AllTerms, {10, 11}},
        {river_query, M::Phrase, {10}},
        {logos_upper, M::AllTerms, {8}},
        {osage_capital, M::AllTerms, {}},
        {osage_small, M::Phrase, {9}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message by the start of its query, as the whole text can run
        // to thousands of characters.
        SCOPED_TRACE(c.query.substr(0, 50) + "... mode " + std::to_string(static_cast<int>(c.mode)));
        TextSearchRequest r;
        r.query = c.query;
        // More than the eleven documents stored, so no expected row can be lost to the limit.
        r.limit = 20;
        r.match_mode = c.mode;
        r.filter = TextFilter{{}, {}, {"local"}};
        // Sorts the ids because the ways of searching return them in different orders. A failed
        // search is reported as a failure of its own, so the empty list it returns cannot pass for
        // the case that expects no rows.
        auto sorted_ids = [](const std::expected<std::vector<TextHit>, StorageError>& hits) {
            std::vector<int> out;
            if (!hits) {
                ADD_FAILURE() << hits.error().to_string();
                return out;
            }
            for (const auto& h : *hits) out.push_back(h.subject_id.bytes[15]);
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(sorted_ids(store_->fts_search(r)), c.ids);
        EXPECT_EQ(sorted_ids(store_->fts_search_rank_within_cap(r, {std::nullopt, TextGatherMode::Unranked})), c.ids);
        // The cap of 40 is above the number of documents, so capping must not drop a match here.
        EXPECT_EQ(sorted_ids(store_->fts_search_rank_within_cap(r, {40u, TextGatherMode::RankWithinCap})), c.ids);
        // Asking for snippets must not change which rows are found, so the same search is repeated
        // with them switched on.
        r.snippet_tokens = 8;
        EXPECT_EQ(sorted_ids(store_->fts_search(r)), c.ids);
    }
    // The counts have to agree with the searches above: rows 1, 3, 5 and 6 for the first word, 4
    // and 5 for the second, 8 for the Greek one. The 40-letter word adds row 11 and makes 5; row 2
    // with its 36 letters must not be counted.
    auto stats = store_->fts_term_stats({cees, abs, logos_upper, cees.substr(0, 40)}, TextFilter{{}, {}, {"local"}});
    ASSERT_TRUE(stats) << stats.error().to_string();
    std::vector<std::uint64_t> counts;
    // The counts are compared in the order in which the terms were passed.
    for (const auto& s : *stats) counts.push_back(s.doc_freq);
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{4, 2, 1, 5}));
}

}  // namespace
}  // namespace vantu
