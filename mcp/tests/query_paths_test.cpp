// Every verb that hands a query to the text index, run by the real server on
// a database file: the answers of ordinary queries stay what they were before
// long words were looked up by their first characters (a table of queries by
// verbs, compared with the answers the server gave then), and queries at the
// length limit that repeat one token are answered, and answered right; query
// words are told apart as the index tells them, and snippets are excerpts of
// their records however their matches overlap and whatever the folded length
// of their characters.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../../db/tests/refolded_chars.hpp"
#include "support/folder.hpp"
#include "support/mcp_session.hpp"
#include "vantu/db/fts_fold.hpp"
#include "vantu/types/text.hpp"

using nlohmann::json;
using vantu::mcp::testing::McpProcessOptions;
using vantu::mcp::testing::McpSession;

namespace {

// Fixture shared by the tests below. FolderTest supplies `dir_`, and the sessions a test opens run
// on one database file in it, so what one server stores the next one finds. The static helpers are
// public because free functions such as `path_answers` and `expect_whole_hits` call them from
// outside the class. They take the session as an argument and keep no state of their own, so they
// work with whichever server is open.
class QueryPathsTest : public vantu::mcp::testing::FolderTest {
public:
    QueryPathsTest() : FolderTest("query-paths") {}

    // Starts a server on `paths.db` with the same arguments each time; only the environment
    // differs, which is how the recall settings are varied. The path is fixed, so a second call
    // within a test reopens the first one's data instead of starting empty. The caller owns the
    // session, and the tests that open several let each go out of scope before starting the next.
    std::unique_ptr<McpSession> server(std::map<std::string, std::optional<std::string>> env = {}) {
        McpProcessOptions options{.args = {"--db", (dir_ / "paths.db").string(), "--no-embed", "--pack", "kg", "--pack",
                                           "memory", "--pack", "knowledge"},
                                  .env = std::move(env)};
        return vantu::mcp::testing::started_session(options);
    }

    // One operation in the JSON form: its result, or its error as {"error": text}.
    static json call(McpSession& s, const std::string& tool, const json& args) {
        // `json::array` makes the outer braces an array whatever they hold, and the inner pairs
        // become an object because each begins with a string. The request is thus a batch of
        // exactly one operation, and its answer is entry 0 of the reply.
        json entries = s.request(json::array({{{"tool", tool}, {"args", args}}}).dump());
        // A reply that is no list, or an empty one, is turned into an error object here, because
        // indexing entry 0 below needs an element to be there.
        if (!entries.is_array() || entries.empty()) return json{{"error", "no reply"}};
        const json& entry = entries[0];
        // An entry without `ok` counts as failed. A success without a `result` yields null, not an
        // error, and a failure without a text yields an empty error string, so callers can tell
        // the cases apart by the presence of the `error` key alone.
        return entry.value("ok", false) ? entry.value("result", json()) : json{{"error", entry.value("error", "")}};
    }

    // Like `call`, for operations that must succeed. The expectation is not fatal: a failure is
    // recorded with the verb and the whole reply, and the reply is still returned, so the caller
    // runs on with an error object in hand. It is used for loading records and for searches whose
    // failure should be named where it happens.
    static json ok(McpSession& s, const std::string& tool, const json& args) {
        json r = call(s, tool, args);
        // `call` reports failure only through an `error` key, so a result that carried a key of
        // that name at its top level would count as failed too.
        EXPECT_FALSE(r.is_object() && r.contains("error")) << tool << ": " << r.dump();
        return r;
    }

    // The fixture: entities, concepts, notes, memories and atoms whose texts
    // the queries below meet in several ways.
    static void put_fixture(McpSession& s) {
        // The expected answers depend on these titles, bodies and their order. "river", for
        // example, occurs in the first text, in the second also as "RIVER", and inside the address
        // of the sixth. Each text is stored as two notes (note and memory) and two concepts, so
        // both the note search and the entity search for "river" list 3 * 2 = 6 hits. Changing a
        // word here changes the table further down.
        const std::vector<std::pair<std::string, std::string>> texts = {
            {"River stone", "The river stone lies under amber light"},
            {"Walls", "stone walls and a river bend; the RIVER runs"},
            {"Logging", "write-ahead logging in c++ with v1.2 of alice's tool"},
            {"Λόγοσ", "Ein λόγος und die Straße"},
            {"Song", "supercalifragilisticexpialidocious words in a song"},
            {"Link", "see https://example.org/river/stone/path for the map"},
            {"Tea", "tea tea tea and more tea"},
            {"Short", "ab cd ef short words only"},
        };
        // One text becomes four records under names that stay distinguishable in the answers: the
        // note and the concept carry the title, the learned concept the title with " idea" after
        // it, and the memory has the title in front of its content. Entity searches list both
        // concepts, for example "River stone" and "River stone idea".
        for (const auto& [title, body] : texts) {
            ok(s, "create", {{"kind", "note"}, {"name", title}, {"content", body}});
            ok(s, "create", {{"kind", "concept"}, {"name", title}, {"description", body}, {"skip_dedup_check", true}});
            ok(s, "knowledge.learn", {{"name", title + " idea"}, {"description", body}});
            ok(s, "memory.remember", {{"content", title + ": " + body}});
        }
        json atoms = json::array();
        json members = json::array();
        // The index gives the slug, so the slugs run from `atom-0` to `atom-7` in the order of the
        // texts. The expected answers name atoms by these slugs: "Link", the sixth text, is
        // `atom-5`.
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string slug = "atom-" + std::to_string(i);
            atoms.push_back({{"slug", slug}, {"name", texts[i].first}, {"content", texts[i].second}});
            members.push_back(slug);
        }
        // The atoms go in before the domain, since the domain's member list refers to them by
        // slug. Together they make the nine records, eight atoms and one domain, that
        // `knowledge.search` lists for queries such as "nothing here", with a score of 0 each.
        ok(s, "knowledge.upsert_atoms", {{"atoms", atoms}});
        ok(s, "knowledge.upsert_domains",
           {{"domains",
             {{{"slug", "waters"}, {"name", "Waters"}, {"description", "river and stone"}, {"members", members}}}}});
    }

    // A reply without what changes from run to run: ids, times and, for
    // memories (whose scores decay with age), scores. Numbers are rounded.
    static json stable(const json& v, bool drop_scores) {
        // Objects are rebuilt key by key, so a key is dropped at whatever depth it occurs, for
        // instance inside `data.results` of the knowledge verbs. The default json object keeps its
        // keys sorted, which makes the dump of the copy the same from run to run.
        if (v.is_object()) {
            json out = json::object();
            for (const auto& [key, value] : v.items()) {
                // Besides the exact names, endings are tested, so any key ending in `_id`, `_ids`
                // or `_at` disappears without being listed. A new reply field whose value varies
                // between runs has to be covered here, or the comparison with the fixed table
                // fails at random.
                if (key == "id" || key.ends_with("_id") || key.ends_with("_ids") || key.ends_with("_at") ||
                    key == "created" || key == "updated" || key == "timing" || key == "elapsed_ms")
                    continue;
                // "score" is looked for anywhere in the key, while the other three must match
                // whole. That is why `decay_factor` and `salience` stay in the expected recall
                // lines although `decay` is dropped.
                if (drop_scores && (key.find("score") != std::string::npos || key == "relevance" || key == "decay" ||
                                    key == "breakdown"))
                    continue;
                out[key] = stable(value, drop_scores);
            }
            return out;
        }
        if (v.is_array()) {
            json out = json::array();
            for (const auto& e : v) out.push_back(stable(e, drop_scores));
            return out;
        }
        // Four decimals are kept, which hides differences in the last bits of a double: 1/11 =
        // 0.090909... becomes round(909.09) / 10000 = 0.0909. Integers are not floats in the json
        // type and pass through unchanged, so counts are compared exactly.
        if (v.is_number_float()) return std::round(v.get<double>() * 1e4) / 1e4;
        return v;
    }
};

// The queries, in the order in which their lines stand in the expected text; adding, removing or
// moving one means changing the table in each of its parts. They cover a word in mixed case, two
// words, a query of two characters, a Greek word without the accent its record has, punctuation, a
// repeated word, a long word, an address and words no text holds. Some expected answers are empty
// lists or errors on purpose: "c++" has a single letter, and recall refuses it.
const std::vector<std::string> kPathQueries = {
    "river",
    "River stone",
    "ri",
    "amber light",
    "λογος",
    "c++",
    "write-ahead",
    "tea tea tea",
    "supercalifragilisticexpialidocious",
    "https://example.org/river/stone/path",
    "nothing here",
};

// A list's entries in the order of their texts. The order of memories of
// equal relevance follows their ages at the time of the call.
json sorted_list(json v) {
    // A refused query comes back as an error object, not a list. It is passed through as it is, so
    // the refusal itself becomes part of the compared text.
    if (!v.is_array()) return v;
    // Comparing whole dumps gives a total order over what is visible. `content` is the first key
    // of a stabilised memory, so in effect the memories are sorted by their text, and entries with
    // equal dumps are interchangeable.
    std::sort(v.begin(), v.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return v;
}

// The answers of every verb for every query, one line each.
std::string path_answers(McpSession& s, const std::string& label) {
    // Collects the lines in one string, so the test can compare everything at once. Eleven queries
    // times six verbs give 66 lines, grouped by query and not by verb. Nothing here creates
    // records, so the order of the calls is only the order of the table.
    std::string out;
    for (const auto& q : kPathQueries) {
        // Memories (whose scores decay with age) without scores, sorted.
        auto line = [&](const std::string& name, const json& reply, bool memories = false) {
            // Only memories lose their scores and their order. For the other verbs both are kept,
            // so a change in ranking shows up in the comparison as well as a change in the set of
            // hits.
            const json shown =
                memories ? sorted_list(QueryPathsTest::stable(reply, true)) : QueryPathsTest::stable(reply, false);
            out += label + " " + name + " " + q + " => " + shown.dump() + "\n";
        };
        line("search-note", QueryPathsTest::call(s, "search", {{"kind", "note"}, {"query", q}}));
        line("search-entity", QueryPathsTest::call(s, "search", {{"kind", "entity"}, {"query", q}}));
        // `call` and not `ok` is used throughout, because a refusal is a legitimate answer here:
        // recall turns down "c++" and the table holds the text of that error.
        line("recall", QueryPathsTest::call(s, "memory.recall", {{"query", q}}), true);
        line("knowledge-search", QueryPathsTest::call(s, "knowledge.search", {{"query", q}}));
        line("knowledge-suggest", QueryPathsTest::call(s, "knowledge.suggest", {{"query", q}}));
        line("knowledge-topic", QueryPathsTest::call(s, "knowledge.topic", {{"query", q}}));
    }
    return out;
}

// Declared ahead so that the test can stand before the long table; `extern` is what lets a
// constant be declared without its value. The table has 99 lines ending in a newline: 66 from
// `path_answers`, 11 for each of the two recall settings and 11 for create. Its text has to equal
// the collected string byte for byte.
extern const char* const kExpectedPathAnswers;

TEST_F(QueryPathsTest, OrdinaryQueriesKeepTheirAnswersOnEveryVerb) {
    // The three parts append to this string in the order of the table. Each part runs in a block
    // of its own, so its server is gone before the next one opens the same file.
    std::string got;
    {
        auto s = server();
        // The fixture is stored once only. The later servers of this test find it in the database
        // file, and storing it again would double the records and so the hits.
        put_fixture(*s);
        got += path_answers(*s, "default");
    }
    // The two gather settings must give the same memories as the default server: apart from the
    // label, their lines in the table are those of the default recall. Environment variables are
    // given to a server at its start, so each setting needs a fresh one.
    for (const char* gather : {"rank_subset", "unranked"}) {
        auto s = server({{"VANTU_RECALL_FTS_GATHER", gather}, {"VANTU_RECALL_FTS_SELECTION", "highest_idf"}});
        for (const auto& q : kPathQueries)
            got += std::string(gather) + " recall " + q + " => " +
                   sorted_list(stable(call(*s, "memory.recall", {{"query", q}}), true)).dump() + "\n";
    }
    // The duplicate check of create, last: each create adds an entity.
    {
        auto s = server();
        // The order of the queries matters more here than above, since each create leaves an
        // entity behind that the next one can meet. In the table "River stone" alone reports an
        // existing entity, with a score of 0.5833; "river", created just before it, is not listed.
        for (const auto& q : kPathQueries) {
            json made = ok(*s, "create", {{"kind", "concept"}, {"name", q}});
            // `similar_existing` is missing when nothing similar was found, and the null given as
            // default then prints as "null". Most lines of this part look like that, so a check
            // that begins to report too much is noticed as well as one that reports too little.
            got += "create " + q + " => " + stable(made.value("similar_existing", json()), false).dump() + "\n";
        }
    }
    // Setting this variable, to whatever value, writes the collected answers to standard output in
    // the very form of the table, which allows comparing them with an ordinary diff tool. `fputs`
    // is used because the text is data and must not be read as a format.
    if (std::getenv("VANTU_PRINT_ANSWERS")) std::fputs(got.c_str(), stdout);
    // One comparison covers all the lines, so a single run reports each line that differs and not
    // just the first.
    EXPECT_EQ(got, kExpectedPathAnswers);
}

// The answers of the server before long words were looked up by their first
// characters.
const char* const kExpectedPathAnswers =
    R"ANS(default search-note river => [{"note_kind":"observation","score":0.0123,"snippet":"River stone The river stone lies under amber light","title":"River stone"},{"note_kind":"memory","score":0.0121,"snippet":"River stone: The river stone lies under amber light","title":"[memory]"},{"note_kind":"memory","score":0.0119,"snippet":"Walls: stone walls and a river bend; the RIVER runs","title":"[memory]"},{"note_kind":"observation","score":0.0117,"snippet":"Walls stone walls and a river bend; the RIVER runs","title":"Walls"},{"note_kind":"memory","score":0.0115,"snippet":"Link: see https://example.org/river/stone/path for the map","title":"[memory]"},{"note_kind":"observation","score":0.0114,"snippet":"Link see https://example.org/river/stone/path for the map","title":"Link"}]
default search-entity river => [{"entity_kind":"concept","score":0.0909,"snippet":"River stone The river stone lies under amber light","title":"River stone"},{"entity_kind":"concept","score":0.0833,"snippet":"River stone idea The river stone lies under amber light","title":"River stone idea"},{"entity_kind":"concept","score":0.0769,"snippet":"Walls stone walls and a river bend; the RIVER runs","title":"Walls"},{"entity_kind":"concept","score":0.0714,"snippet":"Walls idea stone walls and a river bend; the RIVER runs","title":"Walls idea"},{"entity_kind":"concept","score":0.0667,"snippet":"Link see https://example.org/river/stone/path for the map","title":"Link"},{"entity_kind":"concept","score":0.0625,"snippet":"Link idea see https://example.org/river/stone/path for the map","title":"Link idea"}]
default recall river => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"Walls: stone walls and a river bend; the RIVER runs","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
default knowledge-search river => {"data":{"count":4,"results":[{"description":null,"finalized":false,"kind":"atom","name":"River stone","score":0.675,"slug":"atom-0","status":"draft","tags":""},{"description":"river and stone","finalized":true,"kind":"domain","name":"Waters","score":0.1304,"slug":"waters","status":"reviewed","tags":"type:domain"},{"description":null,"finalized":false,"kind":"atom","name":"Walls","score":0.1158,"slug":"atom-1","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Link","score":0.0,"slug":"atom-5","status":"draft","tags":""}]},"status":"ok"}
default knowledge-suggest river => {"data":{"count":1,"results":[{"name":"Waters","score":0.15}]},"status":"ok"}
default knowledge-topic river => {"items":[{"description":"The river stone lies under amber light","name":"River stone","score":0.0909,"snippet":"River stone The river stone lies under amber light","tags":[]},{"description":"The river stone lies under amber light","name":"River stone idea","score":0.0833,"snippet":"River stone idea The river stone lies under amber light","tags":[]},{"description":"stone walls and a river bend; the RIVER runs","name":"Walls","score":0.0769,"snippet":"Walls stone walls and a river bend; the RIVER runs","tags":[]},{"description":"stone walls and a river bend; the RIVER runs","name":"Walls idea","score":0.0714,"snippet":"Walls idea stone walls and a river bend; the RIVER runs","tags":[]},{"description":"see https://example.org/river/stone/path for the map","name":"Link","score":0.0667,"snippet":"Link see https://example.org/river/stone/path for the map","tags":[]},{"description":"see https://example.org/river/stone/path for the map","name":"Link idea","score":0.0625,"snippet":"Link idea see https://example.org/river/stone/path for the map","tags":[]}],"total":6}
default search-note River stone => [{"note_kind":"observation","score":0.0123,"snippet":"River stone The river stone lies under amber light","title":"River stone"},{"note_kind":"memory","score":0.0121,"snippet":"River stone: The river stone lies under amber light","title":"[memory]"},{"note_kind":"memory","score":0.0119,"snippet":"Walls: stone walls and a river bend; the RIVER runs","title":"[memory]"},{"note_kind":"observation","score":0.0117,"snippet":"Walls stone walls and a river bend; the RIVER runs","title":"Walls"},{"note_kind":"memory","score":0.0115,"snippet":"Link: see https://example.org/river/stone/path for the map","title":"[memory]"},{"note_kind":"observation","score":0.0114,"snippet":"Link see https://example.org/river/stone/path for the map","title":"Link"}]
default search-entity River stone => [{"entity_kind":"concept","score":0.5909,"snippet":"River stone The river stone lies under amber light","title":"River stone"},{"entity_kind":"concept","score":0.0833,"snippet":"River stone idea The river stone lies under amber light","title":"River stone idea"},{"entity_kind":"concept","score":0.0769,"snippet":"Walls stone walls and a river bend; the RIVER runs","title":"Walls"},{"entity_kind":"concept","score":0.0714,"snippet":"Walls idea stone walls and a river bend; the RIVER runs","title":"Walls idea"},{"entity_kind":"concept","score":0.0667,"snippet":"Link see https://example.org/river/stone/path for the map","title":"Link"},{"entity_kind":"concept","score":0.0625,"snippet":"Link idea see https://example.org/river/stone/path for the map","title":"Link idea"}]
default recall River stone => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"Walls: stone walls and a river bend; the RIVER runs","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
default knowledge-search River stone => {"data":{"count":1,"results":[{"description":null,"finalized":false,"kind":"atom","name":"River stone","score":0.7259,"slug":"atom-0","status":"draft","tags":""}]},"status":"ok"}
default knowledge-suggest River stone => {"data":{"count":0,"results":[]},"status":"ok"}
default knowledge-topic River stone => {"items":[{"description":"The river stone lies under amber light","name":"River stone","score":0.5909,"snippet":"River stone The river stone lies under amber light","tags":[]},{"description":"The river stone lies under amber light","name":"River stone idea","score":0.0833,"snippet":"River stone idea The river stone lies under amber light","tags":[]},{"description":"stone walls and a river bend; the RIVER runs","name":"Walls","score":0.0769,"snippet":"Walls stone walls and a river bend; the RIVER runs","tags":[]},{"description":"stone walls and a river bend; the RIVER runs","name":"Walls idea","score":0.0714,"snippet":"Walls idea stone walls and a river bend; the RIVER runs","tags":[]},{"description":"see https://example.org/river/stone/path for the map","name":"Link","score":0.0667,"snippet":"Link see https://example.org/river/stone/path for the map","tags":[]},{"description":"see https://example.org/river/stone/path for the map","name":"Link idea","score":0.0625,"snippet":"Link idea see https://example.org/river/stone/path for the map","tags":[]}],"total":6}
default search-note ri => []
default search-entity ri => []
default recall ri => []
default knowledge-search ri => {"data":{"count":9,"results":[{"description":null,"finalized":false,"kind":"atom","name":"River stone","score":0.6667,"slug":"atom-0","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Walls","score":0.0,"slug":"atom-1","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Logging","score":0.0,"slug":"atom-2","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Λόγοσ","score":0.0,"slug":"atom-3","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Song","score":0.0,"slug":"atom-4","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Link","score":0.0,"slug":"atom-5","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Tea","score":0.0,"slug":"atom-6","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Short","score":0.0,"slug":"atom-7","status":"draft","tags":""},{"description":"river and stone","finalized":true,"kind":"domain","name":"Waters","score":0.0,"slug":"waters","status":"reviewed","tags":"type:domain"}]},"status":"ok"}
default knowledge-suggest ri => {"data":{"count":1,"results":[{"name":"Waters","score":0.0}]},"status":"ok"}
default knowledge-topic ri => {"items":[],"total":0}
default search-note amber light => [{"note_kind":"memory","score":0.0123,"snippet":"River stone: The river stone lies under amber light","title":"[memory]"},{"note_kind":"observation","score":0.0121,"snippet":"River stone The river stone lies under amber light","title":"River stone"}]
default search-entity amber light => [{"entity_kind":"concept","score":0.0909,"snippet":"River stone The river stone lies under amber light","title":"River stone"},{"entity_kind":"concept","score":0.0833,"snippet":"River stone idea The river stone lies under amber light","title":"River stone idea"}]
default recall amber light => [{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
default knowledge-search amber light => {"data":{"count":1,"results":[{"description":null,"finalized":false,"kind":"atom","name":"River stone","score":0.55,"slug":"atom-0","status":"draft","tags":""}]},"status":"ok"}
default knowledge-suggest amber light => {"data":{"count":0,"results":[]},"status":"ok"}
default knowledge-topic amber light => {"items":[{"description":"The river stone lies under amber light","name":"River stone","score":0.0909,"snippet":"River stone The river stone lies under amber light","tags":[]},{"description":"The river stone lies under amber light","name":"River stone idea","score":0.0833,"snippet":"River stone idea The river stone lies under amber light","tags":[]}],"total":2}
default search-note λογος => []
default search-entity λογος => []
default recall λογος => []
default knowledge-search λογος => {"data":{"count":9,"results":[{"description":null,"finalized":false,"kind":"atom","name":"River stone","score":0.0,"slug":"atom-0","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Walls","score":0.0,"slug":"atom-1","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Logging","score":0.0,"slug":"atom-2","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Λόγοσ","score":0.0,"slug":"atom-3","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Song","score":0.0,"slug":"atom-4","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Link","score":0.0,"slug":"atom-5","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Tea","score":0.0,"slug":"atom-6","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Short","score":0.0,"slug":"atom-7","status":"draft","tags":""},{"description":"river and stone","finalized":true,"kind":"domain","name":"Waters","score":0.0,"slug":"waters","status":"reviewed","tags":"type:domain"}]},"status":"ok"}
default knowledge-suggest λογος => {"data":{"count":1,"results":[{"name":"Waters","score":0.0}]},"status":"ok"}
default knowledge-topic λογος => {"items":[],"total":0}
default search-note c++ => [{"note_kind":"memory","score":0.0123,"snippet":"Logging: write-ahead logging in c++ with v1.2 of alice's tool","title":"[memory]"},{"note_kind":"observation","score":0.0121,"snippet":"Logging write-ahead logging in c++ with v1.2 of alice's tool","title":"Logging"}]
default search-entity c++ => [{"entity_kind":"concept","score":0.0909,"snippet":"Logging write-ahead logging in c++ with v1.2 of alice's tool","title":"Logging"},{"entity_kind":"concept","score":0.0833,"snippet":"Logging idea write-ahead logging in c++ with v1.2 of alice's tool","title":"Logging idea"}]
default recall c++ => {"error":"invalid input: query \"c++\" does not contain enough meaningful content (must have at least 2 alphabetic or CJK characters and not consist of repeated characters)"}
default knowledge-search c++ => {"data":{"count":1,"results":[{"description":null,"finalized":false,"kind":"atom","name":"Logging","score":0.0727,"slug":"atom-2","status":"draft","tags":""}]},"status":"ok"}
default knowledge-suggest c++ => {"data":{"count":0,"results":[]},"status":"ok"}
default knowledge-topic c++ => {"items":[{"description":"write-ahead logging in c++ with v1.2 of alice's tool","name":"Logging","score":0.0909,"snippet":"Logging write-ahead logging in c++ with v1.2 of alice's tool","tags":[]},{"description":"write-ahead logging in c++ with v1.2 of alice's tool","name":"Logging idea","score":0.0833,"snippet":"Logging idea write-ahead logging in c++ with v1.2 of alice's tool","tags":[]}],"total":2}
default search-note write-ahead => [{"note_kind":"memory","score":0.0123,"snippet":"Logging: write-ahead logging in c++ with v1.2 of alice's tool","title":"[memory]"},{"note_kind":"observation","score":0.0121,"snippet":"Logging write-ahead logging in c++ with v1.2 of alice's tool","title":"Logging"}]
default search-entity write-ahead => [{"entity_kind":"concept","score":0.0909,"snippet":"Logging write-ahead logging in c++ with v1.2 of alice's tool","title":"Logging"},{"entity_kind":"concept","score":0.0833,"snippet":"Logging idea write-ahead logging in c++ with v1.2 of alice's tool","title":"Logging idea"}]
default recall write-ahead => [{"content":"Logging: write-ahead logging in c++ with v1.2 of alice's tool","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
default knowledge-search write-ahead => {"data":{"count":1,"results":[{"description":null,"finalized":false,"kind":"atom","name":"Logging","score":0.0727,"slug":"atom-2","status":"draft","tags":""}]},"status":"ok"}
default knowledge-suggest write-ahead => {"data":{"count":0,"results":[]},"status":"ok"}
default knowledge-topic write-ahead => {"items":[{"description":"write-ahead logging in c++ with v1.2 of alice's tool","name":"Logging","score":0.0909,"snippet":"Logging write-ahead logging in c++ with v1.2 of alice's tool","tags":[]},{"description":"write-ahead logging in c++ with v1.2 of alice's tool","name":"Logging idea","score":0.0833,"snippet":"Logging idea write-ahead logging in c++ with v1.2 of alice's tool","tags":[]}],"total":2}
default search-note tea tea tea => [{"note_kind":"observation","score":0.0123,"snippet":"Tea tea tea tea and more tea","title":"Tea"},{"note_kind":"memory","score":0.0121,"snippet":"Tea: tea tea tea and more tea","title":"[memory]"}]
default search-entity tea tea tea => [{"entity_kind":"concept","score":0.0909,"snippet":"Tea tea tea tea and more tea","title":"Tea"},{"entity_kind":"concept","score":0.0833,"snippet":"Tea idea tea tea tea and more tea","title":"Tea idea"}]
default recall tea tea tea => [{"content":"Tea: tea tea tea and more tea","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
default knowledge-search tea tea tea => {"data":{"count":1,"results":[{"description":null,"finalized":false,"kind":"atom","name":"Tea","score":0.2801,"slug":"atom-6","status":"draft","tags":""}]},"status":"ok"}
default knowledge-suggest tea tea tea => {"data":{"count":0,"results":[]},"status":"ok"}
default knowledge-topic tea tea tea => {"items":[{"description":"tea tea tea and more tea","name":"Tea","score":0.0909,"snippet":"Tea tea tea tea and more tea","tags":[]},{"description":"tea tea tea and more tea","name":"Tea idea","score":0.0833,"snippet":"Tea idea tea tea tea and more tea","tags":[]}],"total":2}
default search-note supercalifragilisticexpialidocious => [{"note_kind":"memory","score":0.0123,"snippet":"Song: supercalifragilisticexpialidocious words in a song","title":"[memory]"},{"note_kind":"observation","score":0.0121,"snippet":"Song supercalifragilisticexpialidocious words in a song","title":"Song"}]
default search-entity supercalifragilisticexpialidocious => [{"entity_kind":"concept","score":0.0909,"snippet":"Song supercalifragilisticexpialidocious words in a song","title":"Song"},{"entity_kind":"concept","score":0.0833,"snippet":"Song idea supercalifragilisticexpialidocious words in a song","title":"Song idea"}]
default recall supercalifragilisticexpialidocious => [{"content":"Song: supercalifragilisticexpialidocious words in a song","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
default knowledge-search supercalifragilisticexpialidocious => {"data":{"count":1,"results":[{"description":null,"finalized":false,"kind":"atom","name":"Song","score":0.0727,"slug":"atom-4","status":"draft","tags":""}]},"status":"ok"}
default knowledge-suggest supercalifragilisticexpialidocious => {"data":{"count":0,"results":[]},"status":"ok"}
default knowledge-topic supercalifragilisticexpialidocious => {"items":[{"description":"supercalifragilisticexpialidocious words in a song","name":"Song","score":0.0909,"snippet":"Song supercalifragilisticexpialidocious words in a song","tags":[]},{"description":"supercalifragilisticexpialidocious words in a song","name":"Song idea","score":0.0833,"snippet":"Song idea supercalifragilisticexpialidocious words in a song","tags":[]}],"total":2}
default search-note https://example.org/river/stone/path => [{"note_kind":"memory","score":0.0123,"snippet":"Link: see https://example.org/river/stone/path for the map","title":"[memory]"},{"note_kind":"observation","score":0.0121,"snippet":"Link see https://example.org/river/stone/path for the map","title":"Link"}]
default search-entity https://example.org/river/stone/path => [{"entity_kind":"concept","score":0.0909,"snippet":"Link see https://example.org/river/stone/path for the map","title":"Link"},{"entity_kind":"concept","score":0.0833,"snippet":"Link idea see https://example.org/river/stone/path for the map","title":"Link idea"}]
default recall https://example.org/river/stone/path => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
default knowledge-search https://example.org/river/stone/path => {"data":{"count":1,"results":[{"description":null,"finalized":false,"kind":"atom","name":"Link","score":0.0727,"slug":"atom-5","status":"draft","tags":""}]},"status":"ok"}
default knowledge-suggest https://example.org/river/stone/path => {"data":{"count":0,"results":[]},"status":"ok"}
default knowledge-topic https://example.org/river/stone/path => {"items":[{"description":"see https://example.org/river/stone/path for the map","name":"Link","score":0.0909,"snippet":"Link see https://example.org/river/stone/path for the map","tags":[]},{"description":"see https://example.org/river/stone/path for the map","name":"Link idea","score":0.0833,"snippet":"Link idea see https://example.org/river/stone/path for the map","tags":[]}],"total":2}
default search-note nothing here => []
default search-entity nothing here => []
default recall nothing here => []
default knowledge-search nothing here => {"data":{"count":9,"results":[{"description":null,"finalized":false,"kind":"atom","name":"River stone","score":0.0,"slug":"atom-0","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Walls","score":0.0,"slug":"atom-1","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Logging","score":0.0,"slug":"atom-2","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Λόγοσ","score":0.0,"slug":"atom-3","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Song","score":0.0,"slug":"atom-4","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Link","score":0.0,"slug":"atom-5","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Tea","score":0.0,"slug":"atom-6","status":"draft","tags":""},{"description":null,"finalized":false,"kind":"atom","name":"Short","score":0.0,"slug":"atom-7","status":"draft","tags":""},{"description":"river and stone","finalized":true,"kind":"domain","name":"Waters","score":0.0,"slug":"waters","status":"reviewed","tags":"type:domain"}]},"status":"ok"}
default knowledge-suggest nothing here => {"data":{"count":1,"results":[{"name":"Waters","score":0.0}]},"status":"ok"}
default knowledge-topic nothing here => {"items":[],"total":0}
rank_subset recall river => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"Walls: stone walls and a river bend; the RIVER runs","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
rank_subset recall River stone => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"Walls: stone walls and a river bend; the RIVER runs","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
rank_subset recall ri => []
rank_subset recall amber light => [{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
rank_subset recall λογος => []
rank_subset recall c++ => {"error":"invalid input: query \"c++\" does not contain enough meaningful content (must have at least 2 alphabetic or CJK characters and not consist of repeated characters)"}
rank_subset recall write-ahead => [{"content":"Logging: write-ahead logging in c++ with v1.2 of alice's tool","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
rank_subset recall tea tea tea => [{"content":"Tea: tea tea tea and more tea","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
rank_subset recall supercalifragilisticexpialidocious => [{"content":"Song: supercalifragilisticexpialidocious words in a song","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
rank_subset recall https://example.org/river/stone/path => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
rank_subset recall nothing here => []
unranked recall river => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"Walls: stone walls and a river bend; the RIVER runs","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
unranked recall River stone => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5},{"content":"Walls: stone walls and a river bend; the RIVER runs","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
unranked recall ri => []
unranked recall amber light => [{"content":"River stone: The river stone lies under amber light","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
unranked recall λογος => []
unranked recall c++ => {"error":"invalid input: query \"c++\" does not contain enough meaningful content (must have at least 2 alphabetic or CJK characters and not consist of repeated characters)"}
unranked recall write-ahead => [{"content":"Logging: write-ahead logging in c++ with v1.2 of alice's tool","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
unranked recall tea tea tea => [{"content":"Tea: tea tea tea and more tea","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
unranked recall supercalifragilisticexpialidocious => [{"content":"Song: supercalifragilisticexpialidocious words in a song","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
unranked recall https://example.org/river/stone/path => [{"content":"Link: see https://example.org/river/stone/path for the map","decay_factor":0.01,"memory_type":"episodic","salience":0.5}]
unranked recall nothing here => []
create river => null
create River stone => [{"name":"River stone","score":0.5833}]
create ri => null
create amber light => null
create λογος => null
create c++ => null
create write-ahead => null
create tea tea tea => null
create supercalifragilisticexpialidocious => null
create https://example.org/river/stone/path => null
create nothing here => null
)ANS";

TEST_F(QueryPathsTest, LongRepeatedQueriesAreAnsweredWholeOnEveryVerb) {
    auto s = server();
    // Both long queries are exactly 4096 bytes: 4096 times "c", and 2048 times "ab". The first
    // repeats one character, the second has a period of two, so pieces of either word occur in the
    // records at a great many overlapping places.
    const std::string cees(4096, 'c');
    std::string abs;
    for (int i = 0; i < 2048; ++i) abs += "ab";
    // "whole" holds the long query; "start" only its first characters; "ab"
    // the other query. Each as a note, a memory, a concept and an atom.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"whole", "x " + std::string(5000, 'C') + " y"}, {"start", std::string(100, 'c')}, {"ab", abs + "ab"}};
    // The atoms are collected first and stored in one call after the loop. Their slug is the
    // record's name, so the checks below can compare `slug` with the same word they expect from
    // the other verbs.
    json atoms = json::array();
    // The record "start" is the trap: it holds 100 times "c" and thus agrees with the long query
    // in its first characters only. A lookup that stopped at those characters would return it
    // beside "whole". The text of "whole" is in capitals and 5000 long, so finding it also needs
    // case folding and a match inside a longer word.
    for (const auto& [name, text] : texts) {
        ok(*s, "create", {{"kind", "note"}, {"name", name}, {"content", text}});
        ok(*s, "knowledge.learn", {{"name", name}, {"description", text}});
        ok(*s, "memory.remember", {{"content", name + " " + text}});
        atoms.push_back({{"slug", name}, {"name", name}, {"content", text}});
    }
    ok(*s, "knowledge.upsert_atoms", {{"atoms", atoms}});

    // The first words of the hits' texts under `key`, sorted; the reply
    // itself when it is no list.
    auto names = [](const json& hits, const char* key) {
        // Reduces hits to comparable words. A memory's content begins with the record's name, so
        // "whole x CCC..." gives "whole"; a value without a space, such as "[memory]", is kept
        // entire because `find` then returns `npos`. A reply that is no list yields one string of
        // at most 200 characters, so the failed comparison shows the server's error without
        // printing kilobytes.
        std::vector<std::string> out;
        if (!hits.is_array()) return std::vector<std::string>{hits.dump().substr(0, 200)};
        for (const auto& h : hits) {
            std::string v = h.value(key, "");
            out.push_back(v.substr(0, v.find(' ')));
        }
        // Ranking is not what this test is about, so the names are put in byte order. "[" comes
        // before the small letters, which is why "[memory]" stands first in the expected note
        // lists for both "whole" and "ab".
        std::sort(out.begin(), out.end());
        return out;
    };
    using Names = std::vector<std::string>;
    for (const auto& [query, want] : {std::pair{cees, std::string("whole")}, std::pair{abs, std::string("ab")}}) {
        // The trace names the expected record instead of the query, which would add 4096
        // characters to each failure message.
        SCOPED_TRACE(want);
        // Memories are notes too, titled by their kind.
        EXPECT_EQ(names(call(*s, "search", {{"kind", "note"}, {"query", query}}), "title"), (Names{"[memory]", want}));
        EXPECT_EQ(names(call(*s, "search", {{"kind", "entity"}, {"query", query}}), "title"), Names{want});
        // Indexing a reply object that lacks the key gives null, which `names` turns into the
        // single word "null". An error reply therefore fails the comparison instead of ending the
        // test with an exception.
        EXPECT_EQ(names(call(*s, "knowledge.topic", {{"query", query}})["items"], "name"), Names{want});
        EXPECT_EQ(names(call(*s, "knowledge.search", {{"query", query}})["data"]["results"], "slug"), Names{want});
    }
    // Recall refuses a query that only repeats itself before any search; a
    // short word beside the long one lets it search.
    EXPECT_NE(call(*s, "memory.recall", {{"query", cees}}).value("error", "").find("meaningful content"),
              std::string::npos);
    // Three characters are cut from the long word to make room for "xy ", so the query is again 3
    // + 4093 = 4096 bytes long.
    EXPECT_EQ(names(call(*s, "memory.recall", {{"query", "xy " + cees.substr(3)}}), "content"), Names{"whole"});
    // Cutting three characters from "abab..." leaves a word that begins with "b". It is still
    // contained in the record "ab", which holds 4098 characters of the same pattern, so the match
    // starts inside the stored word and not at its beginning.
    EXPECT_EQ(names(call(*s, "memory.recall", {{"query", "xy " + abs.substr(3)}}), "content"), Names{"ab"});
    // The duplicate check of create: a second entity of the same long name
    // is told about the first.
    const std::string first = ok(*s, "create", {{"kind", "concept"}, {"name", cees}}).value("id", "");
    // The second name is the first in capitals, so the two are equal only after case folding. The
    // check is not skipped here, and it reports the earlier entity without refusing the new one:
    // `ok` still expects the create to succeed.
    const json second = ok(*s, "create", {{"kind", "concept"}, {"name", std::string(4096, 'C')}});
    // This has to be fatal: `second` is constant, and reading a missing key from a constant json
    // object is not defined. The dump is cut to 300 characters because the reply may contain the
    // long name.
    ASSERT_TRUE(second.contains("similar_existing")) << second.dump().substr(0, 300);
    EXPECT_EQ(second["similar_existing"][0].value("id", ""), first);
}

// A hit's snippet is an excerpt of its record, each part written once and no
// longer than an ordinary text's, however its matches overlap: runs of one
// character and periodic texts under the 8 KiB snippet limit, through note
// and entity search; an ordinary text keeps the snippet it had.
TEST_F(QueryPathsTest, SnippetsAreExcerptsOfTheirRecords) {
    auto s = server();
    auto repeated = [](std::string_view unit, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += unit;
        return out;
    };
    // A record and the queries that must find it and nothing else. The texts are chosen so that no
    // query of one record matches another, which the check for exactly one hit per kind relies on.
    struct Record {
        std::string name, content;
        std::vector<std::string> queries;
    };
    // Each of the first four records is full of overlapping matches: in 4096 times "c", the query
    // "ccc" matches at 4094 places. "rule" is the longest, 5 + 6 + 8000 + 6 = 8017 bytes with its
    // name in front, just below the 8192 of the snippet limit. The last record is ordinary text
    // for comparison.
    const std::vector<Record> records = {
        {"cees", std::string(4096, 'c') + " tail", {"ccc", std::string(40, 'c')}},
        {"rule", "intro " + std::string(8000, '=') + " outro", {"==="}},
        {"abab", repeated("ab", 2000), {"abab", repeated("ab", 30)}},
        {"zeros", std::string(64, '0'), {"000"}},
        {"River stone", "The river stone lies under amber light", {"amber light"}},
    };
    // Everything is stored before the first search, so each query runs with the other records
    // present and a stray match would show up as a second hit.
    for (const auto& r : records) {
        ok(*s, "create", {{"kind", "note"}, {"name", r.name}, {"content", r.content}});
        ok(*s, "create",
           {{"kind", "concept"}, {"name", r.name}, {"description", r.content}, {"skip_dedup_check", true}});
    }
    for (const auto& r : records) {
        // Snippets are taken from the name and the content joined by a space, as the expected
        // answers above show for notes and concepts alike. An excerpt may therefore begin in the
        // name and run on into the content.
        const std::string text = r.name + " " + r.content;
        for (const auto& query : r.queries) {
            for (const char* kind : {"note", "entity"}) {
                SCOPED_TRACE(std::string(kind) + " " + query.substr(0, 12));
                const json hits = call(*s, "search", {{"kind", kind}, {"query", query}});
                // Fatal, because the next lines read hit 0. One hit is also the right count for
                // notes, since this test stores no memories that would appear as a second note.
                ASSERT_TRUE(hits.is_array() && hits.size() == 1u) << hits.dump().substr(0, 300);
                std::string snippet = hits[0].value("snippet", "");
                ASSERT_FALSE(snippet.empty());
                // This text has 50 characters with its name, fewer than a snippet holds, so it
                // must come back whole and without dots at either end.
                if (r.name == "River stone") EXPECT_EQ(snippet, text);
                // The dots mark where text was left out and are not part of the record, so they
                // are removed before the search for the excerpt. What remains must occur in the
                // record in one piece: a snippet stitched together from parts of a periodic text
                // with joins out of step would not be found.
                if (snippet.starts_with("...")) snippet.erase(0, 3);
                if (snippet.ends_with("...")) snippet.erase(snippet.size() - 3);
                EXPECT_NE(text.find(snippet), std::string::npos) << snippet.substr(0, 300);
                // The search above cannot notice a run written several times, since 300 times "c"
                // is still an excerpt of 4096 times "c"; the length can. A window of 200 tokens of
                // three characters covers 200 + 2 = 202 characters, which are as many bytes in
                // these texts, and 210 leaves a little room.
                EXPECT_LE(snippet.size(), 210u);
            }
        }
    }
    // Topics over concepts named by runs show the same excerpts.
    for (int i = 0; i < 4; ++i)
        ok(*s, "create", {{"kind", "concept"}, {"name", std::string(4000, 'c') + std::to_string(i)}});
    // Twenty times "c" matches the four concepts just created and the concept "cees" from above,
    // which makes the five items asked for below.
    const json topic = call(*s, "knowledge.topic", {{"query", std::string(20, 'c')}});
    ASSERT_TRUE(topic.contains("items") && topic["items"].size() >= 5u) << topic.dump().substr(0, 300);
    // The dots are not removed here, and the bound still holds: 202 characters and two groups of
    // three dots are 208 bytes.
    for (const auto& item : topic["items"])
        EXPECT_LE(item.value("snippet", "").size(), 210u) << item.value("name", "").substr(0, 20);
}

// The index folds case one character at a time, so "straße" and "STRASSE"
// are two words (where full case folding would make both "strasse"), and a
// search for both must look for both.
TEST_F(QueryPathsTest, WordsTheIndexFoldsApartAreLookedForEach) {
    auto s = server();
    // The body serves as name and content of the note, so a title in the results tells which
    // record was found. The same text is kept as a memory for the recall at the end.
    for (const char* body : {"row A straße", "row B STRASSE"}) {
        ok(*s, "create", {{"kind", "note"}, {"name", body}, {"content", body}});
        ok(*s, "memory.remember", {{"content", body}});
    }
    using Texts = std::vector<std::string>;
    // Takes one field of each hit and sorts the values, so the comparisons are about which records
    // were found and not about their ranking.
    auto texts_of = [](const json& hits, const char* key) {
        Texts out;
        for (const auto& h : hits) out.push_back(h.value(key, ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto note_titles = [&](const std::string& query) {
        // Memories are listed as notes too, with the title "[memory]". The `note_kind` filter
        // leaves the plain notes, so each expected list names only the records created as such.
        return texts_of(ok(*s, "search", {{"kind", "note"}, {"query", query}, {"note_kind", "observation"}}), "title");
    };
    // All terms: no note holds both words, whichever comes first.
    EXPECT_EQ(note_titles("straße STRASSE"), Texts{});
    EXPECT_EQ(note_titles("STRASSE straße"), Texts{});
    // Each word finds its own note; case folds as the index folds it.
    EXPECT_EQ(note_titles("STRAßE"), Texts{"row A straße"});
    // The opposite case: these two words differ in case only, so they are one word to the index,
    // and asking for it twice still finds the one note that has it. Row A must stay out, since "ß"
    // is not folded to "ss".
    EXPECT_EQ(note_titles("strasse Strasse"), Texts{"row B STRASSE"});
    // Any term: the memories of either word.
    EXPECT_EQ(texts_of(ok(*s, "memory.recall", {{"query", "straße STRASSE"}}), "content"),
              (Texts{"row A straße", "row B STRASSE"}));
}

// Stores each text as a note (its content) and as a concept (its name), in
// requests of at most 50 operations.
void put_notes_and_concepts(McpSession& s, const std::vector<std::string>& texts) {
    // Operations not sent yet. Each text adds two, so a full batch of 50 holds 25 texts, and the
    // list is emptied after each successful send.
    json ops = json::array();
    // ASSERT needs a function without a result and returns from that function only, here the
    // lambda. A failure is recorded for the test, but it does not stop the loop that called it.
    auto send = [&] {
        const json entries = s.request(ops.dump());
        // The reply must have one entry per operation. Comparing the sizes first keeps a shortened
        // reply from passing because the entries it does have are all good.
        ASSERT_TRUE(entries.is_array() && entries.size() == ops.size());
        for (const auto& e : entries) ASSERT_TRUE(e.value("ok", false)) << e.dump().substr(0, 300);
        ops = json::array();
    };
    for (const auto& text : texts) {
        ops.push_back({{"tool", "create"}, {"args", {{"kind", "note"}, {"content", text}}}});
        ops.push_back(
            {{"tool", "create"}, {"args", {{"kind", "concept"}, {"name", text}, {"skip_dedup_check", true}}}});
        if (ops.size() >= 50) send();
    }
    // Sends what is left below 50: six texts, for example, make 12 operations and go out here in
    // one request. Nothing is sent when the last batch was exactly full.
    if (!ops.empty()) send();
}

// The hits of a query of notes, of entities and of knowledge.topic: each
// verb answers with `count` hits, every snippet valid UTF-8 and an excerpt of
// one of `texts`.
void expect_whole_hits(McpSession& s, const std::string& query, std::size_t count,
                       const std::vector<std::string>& texts) {
    // The three searches run first and their replies are then checked by the same loop. The limit
    // of 50 is well above the counts the callers expect, 11 at most, so a surplus hit is seen and
    // not cut off. A topic reply without `items` gives null and fails the check for a list.
    const json replies[] = {QueryPathsTest::call(s, "search", {{"kind", "note"}, {"query", query}, {"limit", 50}}),
                            QueryPathsTest::call(s, "search", {{"kind", "entity"}, {"query", query}, {"limit", 50}}),
                            QueryPathsTest::call(s, "knowledge.topic", {{"query", query}, {"limit", 50}})["items"]};
    for (const json& hits : replies) {
        // Leaves this function only, so a caller goes on with its next query after the failure is
        // recorded. The count below is not fatal, and the snippets are looked at even when there
        // are too many or too few.
        ASSERT_TRUE(hits.is_array()) << query << ": " << hits.dump().substr(0, 300);
        EXPECT_EQ(hits.size(), count) << query;
        for (const auto& hit : hits) {
            std::string snippet = hit.value("snippet", "");
            // Tested before the dots are removed; they are plain ASCII and change nothing about
            // validity. A window whose ends were computed from folded lengths could cut a
            // character of the original text in two, and this is where that would show.
            EXPECT_TRUE(vantu::is_valid_utf8(snippet)) << json(snippet).dump();
            // As in the snippet test above, the dots stand for omitted text and do not occur in
            // the record, so the search for the excerpt has to be made without them.
            if (snippet.starts_with("...")) snippet.erase(0, 3);
            if (snippet.ends_with("...")) snippet.erase(snippet.size() - 3);
            EXPECT_TRUE(std::ranges::any_of(texts, [&](const std::string& t) { return t.find(snippet) != t.npos; }))
                << query << ": " << snippet;
        }
    }
}

// Records holding characters whose folded form has another byte length:
// runs of U+023A, searched as written and folded; the Kelvin sign at the end
// of a window; the Ohm sign all through a text beside a plain note.
TEST_F(QueryPathsTest, RecordsOfCharactersFoldedToAnotherLengthAreFound) {
    auto s = server();
    std::string divider = "divider xxxxxx";
    // The Ohm sign takes three bytes and its folded form, the small omega, two, so byte positions
    // in the folded text fall one further behind with each of the 60 entries. The match is at the
    // start, and the text is far longer than one window, so the snippet has to end somewhere among
    // these characters.
    for (int i = 0; i < 60; ++i) divider += " R" + std::to_string(i) + " is " + std::to_string(i) + " k\u2126,";
    // U+023A takes two bytes and folds to U+2C65 with three; the Kelvin sign takes three and folds
    // to "k" with one, so lengths change in both directions. In the third text the Kelvin sign is
    // character 3 + 196 = 199 and is followed by "é" and "a", so these three are the last token of
    // a window that starts at character 0. "abc plain note" and "a plain divider note" are the
    // ordinary records found by the same queries.
    const std::vector<std::string> texts = {"\u023A\u023A\u023A\u023A",
                                            std::string(250, 'x') + "\u023A\u023A\u023A\u023A",
                                            "abc" + std::string(196, 'x') + "\u212A\u00E9a" + std::string(30, 'z'),
                                            "abc plain note",
                                            divider,
                                            "a plain divider note"};
    put_notes_and_concepts(*s, texts);
    // Each query has two records: the first two texts for both spellings of U+023A, the third and
    // fourth for "abc", and the last two for "divider". The first pair is written with its type so
    // that the plain braces after it are read as the same type.
    for (const auto& [query, count] : {std::pair<std::string, std::size_t>{"\u023A\u023A\u023A", 2},
                                       {"\u2C65\u2C65\u2C65", 2},
                                       {"abc", 2},
                                       {"divider", 2}})
        expect_whole_hits(*s, query, count, texts);
    // The windows are those of the same texts with plain letters.
    auto note_snippets = [&](const std::string& query) {
        // Returns the snippets with their dots, unlike `expect_whole_hits`, because the exact
        // edges of the window are compared. An error reply becomes a single string and so appears
        // in the failed comparison.
        const json hits = call(*s, "search", {{"kind", "note"}, {"query", query}});
        if (!hits.is_array()) return std::vector<std::string>{hits.dump()};
        std::vector<std::string> out;
        for (const auto& hit : hits) out.push_back(hit.value("snippet", ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    using Snippets = std::vector<std::string>;
    // The second text has 254 characters and its matches lie at the end, so the window is the last
    // 202 of them: 198 times "x" and the four special characters, with dots in front only. Sorted
    // by bytes, the snippet that begins with a dot comes before the one that begins with U+023A.
    EXPECT_EQ(note_snippets("\u023A\u023A\u023A"),
              (Snippets{"..." + std::string(198, 'x') + "\u023A\u023A\u023A\u023A", "\u023A\u023A\u023A\u023A"}));
    // The window starts with the text and ends after 3 + 196 + 3 = 202 characters, right behind
    // the "a" that follows the Kelvin sign and "é". The 30 times "z" are left out, which the dots
    // at the end tell. The space after "abc" puts the plain note first.
    EXPECT_EQ(note_snippets("abc"), (Snippets{"abc plain note", "abc" + std::string(196, 'x') + "\u212A\u00E9a..."}));
}

// Every character whose folded form has another byte length, found from the
// index's own folding, before a snippet's window, at each character of its
// last token and just past it, and inside matches, in notes and concepts
// beside a plain record: every hit of note, entity and topic searches comes
// with a snippet that is valid UTF-8 and an excerpt of its record.
TEST_F(QueryPathsTest, EveryCharacterFoldedToAnotherLengthLeavesSearchesWhole) {
    const std::vector<std::string> chars = vantu::testing::refolded_chars();
    // With an empty list the loops below would check nothing and the test would pass, so this ends
    // it instead.
    ASSERT_FALSE(chars.empty());
    auto s = server();
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> keyed;  // each character with the word of its records
    for (const auto& c : chars) {
        std::size_t at = 0;
        // The code point as six hexadecimal digits after a "u", for U+023A "u00023a". The width is
        // fixed, so each key has seven characters and none is contained in another; a search for
        // it finds the records of its character only, and the failure trace can print it.
        const std::string key = fmt::format("u{:06x}", static_cast<std::uint32_t>(vantu::decode_utf8(c, at)));
        keyed.emplace_back(c, key);
        texts.push_back(key + " plain note");
        // Snippets of 200 tokens: a window from the key (7 characters, 5
        // tokens) holds characters 0 to 201, its last token 199 to 201.
        for (std::size_t place = 198; place <= 202; ++place)
            texts.push_back(key + std::string(place - key.size(), 'x') + c + "\u00E9a" + std::string(30, 'z'));
        // A window centred on a key at character 97 + n starts at token n.
        for (std::size_t n = 0; n < 3; ++n) texts.push_back(c + std::string(96 + n, 'x') + key + std::string(230, 'z'));
        // Four in a row hold two overlapping matches of the three-character queries below. This
        // record is short enough to be shown whole; the next one has the same run behind 250 times
        // "x", so its window must lie at the end for those queries and at the start for the key.
        texts.push_back(key + " " + c + c + c + c);
        texts.push_back(key + std::string(250, 'x') + c + c + c + c);
    }
    // All records of all characters are stored before the first query, so each search also shows
    // that the records of the other characters stay out of its hits.
    put_notes_and_concepts(*s, texts);
    for (const auto& [c, key] : keyed) {
        SCOPED_TRACE(key);
        // The key stands in each of its character's records: 1 plain, 5 around the end of the
        // window, 3 around its start and 2 with the run, which makes 11. Changing one of the loops
        // above means changing this number.
        expect_whole_hits(*s, key, 11, texts);
        // Only the two records with a run have the character three times in a row; in the others
        // it occurs at most once.
        expect_whole_hits(*s, c + c + c, 2, texts);
        // The folded spelling has to find the same two records as the original one, although the
        // query now has another length in bytes than the text it matches.
        expect_whole_hits(*s, vantu::fts_index_fold(c + c + c), 2, texts);
    }
}

}  // namespace
