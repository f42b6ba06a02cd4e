// The text index's excerpt function: the same text as the index's built-in
// snippet() where no two matches share a character, and an excerpt of the
// record, each part written once, where they do.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "refolded_chars.hpp"
#include "test_support.hpp"
#include "vantu/db/connection.hpp"
#include "vantu/db/fts_fold.hpp"
#include "vantu/types/text.hpp"

namespace vantu {
namespace {

// A database file with one trigram text table laid out as the stores' are
// (the body is column 3).
class SnippetFile {
public:
    SnippetFile() {
        auto opened = open_connection(dir_.file("snippets.db").string(), kWriterOpenFlags);
        EXPECT_TRUE(opened.has_value());
        conn_ = std::move(*opened);
        exec("CREATE VIRTUAL TABLE t USING fts5(subject_id, kind, title, body, tags, tokenize='trigram')");
    }

    void exec(const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(conn_.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    }

    void put(const std::vector<std::string>& bodies) {
        exec("DELETE FROM t");
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn_.get(), "INSERT INTO t (rowid, title, body) VALUES (?1, 'a title', ?2)", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i + 1));
            sqlite3_bind_text(st, 2, bodies[i].data(), static_cast<int>(bodies[i].size()), SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
    }

    // Each matching row's excerpt by `function`, in rowid order.
    std::vector<std::optional<std::string>> excerpts(const std::string& function, const std::string& match,
                                                     const std::string& args) {
        const std::string sql = "SELECT " + function + "(t, " + args + ") FROM t WHERE t MATCH ?1 ORDER BY rowid";
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(conn_.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(conn_.get());
        sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
        std::vector<std::optional<std::string>> out;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            if (text == nullptr)
                out.emplace_back();
            else
                out.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(conn_.get());
        sqlite3_finalize(st);
        return out;
    }

    sqlite3* db() const { return conn_.get(); }

private:
    testing::TempDir dir_;
    Connection conn_;
};

// Words none of which holds another or begins with its own end, so that
// their matches in a text of whole words never share a character.
const std::vector<std::string> kSnippetWords = {
    "graph", "edge",   "vertex", "query", "token", "index", "north", "wolf",  "river",   "stone",
    "lamp",  "orbit",  "quilt",  "mango", "zebra", "ivory", "jumbo", "kayak", "fjord",   "prism",
    "ΣΟΦΙΑ", "straße", "日本語", "naïve", "über",  "café",  "x-ray", "#tag",  "c++",     "a",
    "to",    "of",     "in",     "it",    "by",    "on",    ".",     ":",     ". ",      ": ",
    "\n",    "  ",     ".\n\n",  "\t",    ",",     "(ok)",  "1.5",   "2026",  "wolfram", "graphs"};

// A text of `count` random words, with the separators in the list as words.
std::string snippet_text(std::mt19937& rng, std::size_t count) {
    std::uniform_int_distribution<std::size_t> pick(0, kSnippetWords.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (!out.empty() && out.back() != ' ') out += ' ';
        out += kSnippetWords[pick(rng)];
    }
    return out;
}

TEST(FtsSnippet, OrdinaryTextsGetTheIndexsOwnSnippet) {
    SnippetFile file;
    std::mt19937 rng(20261218);
    std::vector<std::string> bodies;
    for (std::size_t n : {0, 1, 3, 8, 20, 60, 150, 400, 1200}) {
        for (int k = 0; k < 6; ++k) bodies.push_back(snippet_text(rng, n));
    }
    bodies.push_back("First sentence about the graph. Second one: a vertex and an edge.\nThird line with graph.");
    bodies.push_back(std::string(300, ' ') + "graph" + std::string(300, ' ') + ". edge");
    // The first sentence's bonus outweighs a later sentence's few more matches.
    std::string first_sentence = "A graph graph graph";
    for (int i = 0; i < 60; ++i) first_sentence += " wolf river";
    first_sentence += ". B";
    for (int i = 0; i < 18; ++i) first_sentence += " graph";
    for (int i = 0; i < 60; ++i) first_sentence += " stone lamp";
    bodies.push_back(first_sentence);
    file.put(bodies);
    // Single words, two words (all and either), phrases over two words, and
    // words in other letter cases; "graph" and "graphs" are never asked
    // together, nor "wolf" with "wolfram".
    const std::vector<std::string> matches = {"\"graph\"",
                                              "\"edge\" \"vertex\"",
                                              "\"query\" OR \"token\"",
                                              "\"north wolf\"",
                                              "\"STRASSE\" OR \"straße\"",
                                              "\"σοφια\"",
                                              "\"日本語\"",
                                              "\"x-ray\" OR \"c++\"",
                                              "\"river stone lamp\"",
                                              "\"graphs\" OR \"wolfram\"",
                                              "\"orbit\" \"mango\" \"zebra\"",
                                              "\"1.5\""};
    const std::vector<std::string> arguments = {
        "3, '', '', '...', 200", "3, '', '', '...', 16",   "3, '[', ']', '…', 5", "3, '<b>', '</b>', '...', 1",
        "3, '[', ']', '...', 2", "-1, '[', ']', '...', 7", "2, '', '', '...', 4"};
    std::size_t compared = 0;
    for (const auto& match : matches) {
        for (const auto& args : arguments) {
            const auto ours = file.excerpts("vantu_snippet", match, args);
            const auto theirs = file.excerpts("snippet", match, args);
            ASSERT_EQ(ours.size(), theirs.size()) << match;
            for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << match << " / " << args;
            compared += ours.size();
        }
    }
    EXPECT_GT(compared, 500u);  // the fixture reaches many rows, not a few
}

// The text between the leading and trailing ellipses of an excerpt.
std::string snippet_inner(std::string s) {
    if (s.rfind("...", 0) == 0) s.erase(0, 3);
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "...") == 0) s.erase(s.size() - 3);
    return s;
}

std::string snippet_repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(FtsSnippet, OverlappingMatchesGiveAnExcerptOfOrdinaryLength) {
    struct Case {
        std::string body;
        std::string match;
    };
    const std::vector<Case> cases = {
        {std::string(4096, 'c') + " tail", "\"ccc\""},
        {std::string(4096, 'c') + " tail", "\"" + std::string(20, 'c') + "\""},
        {"intro " + std::string(8000, '=') + " outro", "\"===\""},
        {snippet_repeat("ab", 2000), "\"abab\""},
        {snippet_repeat("ab", 2000), "\"aba\" OR \"bab\""},
        {std::string(64, '0'), "\"000\""},
        {"the alphabet soup", "\"alp\" \"pha\""},
        {snippet_repeat("ΣΣ", 700) + " end", "\"σσσ\""},
        {"head. " + std::string(3000, 'c') + ". tail: " + std::string(3000, 'c'), "\"ccc\" \"tail\""},
    };
    SnippetFile file;
    for (const auto& c : cases) {
        file.put({c.body});
        for (int tokens : {200, 16, 1}) {
            const auto got = file.excerpts("vantu_snippet", c.match, "3, '', '', '...', " + std::to_string(tokens));
            ASSERT_EQ(got.size(), 1u) << c.match;
            ASSERT_TRUE(got[0]);
            const std::string inner = snippet_inner(*got[0]);
            // An excerpt: one piece of the body, in its order.
            EXPECT_NE(c.body.find(inner), std::string::npos) << c.match << ": " << got[0]->substr(0, 300);
            // No longer than the window of an ordinary text: `tokens`
            // trigrams span tokens + 2 characters (of up to 4 bytes each).
            if (tokens > 1) EXPECT_LE(inner.size(), static_cast<std::size_t>(tokens + 2) * 4) << c.match;
        }
    }
}

TEST(FtsSnippet, ARunOfOneCharacterGivesItsWindowOnce) {
    SnippetFile file;
    file.put({std::string(4096, 'c') + " tail"});
    const auto got = file.excerpts("vantu_snippet", "\"ccc\"", "3, '', '', '...', 200");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(202, 'c') + "...");
    const auto marked = file.excerpts("vantu_snippet", "\"ccc\"", "3, '[', ']', '...', 3");
    EXPECT_EQ(marked[0], "[ccc][c][c]...");
}

std::string snippet_replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A character whose folded form has another length is never cut, wherever it
// stands: before a window, at its edges, inside a match or beside one. Each
// record is compared with its twin that holds "Q" in the character's place,
// excerpted by the index's own snippet(): the window depends on token
// positions only, so the excerpt is the twin's with the character back in.
// (A twin's matches that share characters are excerpted by vantu_snippet,
// which writes them once where snippet() writes them again.)
TEST(FtsSnippet, CharactersFoldedToAnotherLengthAreNeverCut) {
    std::vector<std::string> units = testing::refolded_chars();
    const auto longer = std::ranges::count_if(
        units, [](const std::string& c) { return fts_index_fold("x" + c + "x").size() > c.size() + 2; });
    ASSERT_GT(longer, 0);
    ASSERT_GT(units.size(), static_cast<std::size_t>(longer));
    // Bytes that are no UTF-8 and that the tokenizer reads as one character
    // of another folded length: a lone continuation byte, a lead byte
    // without its continuation, and a lead byte of no UTF-8 with four.
    for (const char* odd : {"\x80", "\xC3", "\xF8\x88\x80\x80\x80"}) units.emplace_back(odd);

    std::vector<std::string> twins = {"abc plain note", "QQQQ", std::string(250, 'x') + "QQQQ",
                                      "xabcQQ yQ. Q abc: QQQ"};
    std::string divider = "divider xxxxxx";
    for (int i = 0; i < 60; ++i) divider += " R" + std::to_string(i) + " is " + std::to_string(i) + " kQ,";
    twins.push_back(divider);
    for (std::size_t window : {16u, 200u}) {
        // The character in each of the three characters of the window's
        // last token, and just before and after it.
        for (std::size_t at = window - 2; at <= window + 2; ++at)
            twins.push_back("abc" + std::string(at - 3, 'x') + "Qéa" + std::string(30, 'z'));
        // The window starting at the character or just after it.
        for (std::size_t start = 0; start < 3; ++start)
            twins.push_back("Q" + std::string((window - 1) / 2 + start - 1, 'x') + "abc" +
                            std::string(window + 30, 'z'));
    }
    const std::vector<std::string> arguments = {"3, '', '', '...', 200", "3, '[', ']', '...', 16",
                                                "3, '[', ']', '...', 3"};
    SnippetFile file, twin_file;
    twin_file.put(twins);
    for (const std::string& c : units) {
        SCOPED_TRACE(::testing::PrintToString(c));
        std::vector<std::string> bodies;
        for (const auto& twin : twins) bodies.push_back(snippet_replaced(twin, "Q", c));
        file.put(bodies);
        const std::vector<std::array<std::string, 3>> queries = {{"\"abc\"", "\"abc\"", "snippet"},
                                                                 {"\"divider\"", "\"divider\"", "snippet"},
                                                                 {"\"" + c + c + c + "\"", "\"QQQ\"", "vantu_snippet"}};
        for (const auto& [match, twin_match, twin_function] : queries) {
            for (const auto& args : arguments) {
                const auto ours = file.excerpts("vantu_snippet", match, args);
                const auto theirs = twin_file.excerpts(twin_function, twin_match, args);
                ASSERT_EQ(ours.size(), theirs.size()) << match << " / " << args;
                for (std::size_t i = 0; i < ours.size(); ++i) {
                    ASSERT_TRUE(ours[i] && theirs[i]);
                    EXPECT_EQ(*ours[i], snippet_replaced(*theirs[i], "Q", c)) << match << " / " << args;
                    if (is_valid_utf8(c)) EXPECT_TRUE(is_valid_utf8(*ours[i])) << *ours[i];
                }
            }
        }
    }
}

// The trigram tokenizer with every token's offsets moved by `shift` bytes:
// what an index out of step with its rows would report.
struct SnippetShiftedTokenizer {
    fts5_tokenizer trigram{};
    void* trigram_context = nullptr;
    Fts5Tokenizer* inner = nullptr;
    int shift = 0;

    static int create(void* self, const char**, int, Fts5Tokenizer** out) {
        auto* t = static_cast<SnippetShiftedTokenizer*>(self);
        if (int rc = t->trigram.xCreate(t->trigram_context, nullptr, 0, &t->inner); rc != SQLITE_OK) return rc;
        *out = reinterpret_cast<Fts5Tokenizer*>(t);
        return SQLITE_OK;
    }
    static void destroy(Fts5Tokenizer* self) {
        auto* t = reinterpret_cast<SnippetShiftedTokenizer*>(self);
        t->trigram.xDelete(t->inner);
    }
    using Token = int (*)(void*, int, const char*, int, int, int);
    static int tokenize(Fts5Tokenizer* self, void* ctx, int flags, const char* text, int size, Token token) {
        auto* t = reinterpret_cast<SnippetShiftedTokenizer*>(self);
        struct Pass {
            void* ctx;
            Token token;
            int shift;
        } pass{ctx, token, t->shift};
        return t->trigram.xTokenize(t->inner, &pass, flags, text, size,
                                    [](void* c, int f, const char* bytes, int n, int start, int end) {
                                        auto* p = static_cast<Pass*>(c);
                                        return p->token(p->ctx, f, bytes, n, start + p->shift, end + p->shift);
                                    });
    }
};

// Token starts that fall outside the row, or inside a character of the
// excerpt, fail the statement, and the connection answers the next one.
TEST(FtsSnippet, OffsetsThatDoNotFitTheRowFailOnlyTheirStatement) {
    SnippetFile file;
    fts5_api* api = nullptr;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(file.db(), "SELECT fts5(?1)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    ASSERT_NE(api, nullptr);
    SnippetShiftedTokenizer shifted;
    ASSERT_EQ(api->xFindTokenizer(api, "trigram", &shifted.trigram_context, &shifted.trigram), SQLITE_OK);
    fts5_tokenizer methods{&SnippetShiftedTokenizer::create, &SnippetShiftedTokenizer::destroy,
                           &SnippetShiftedTokenizer::tokenize};
    ASSERT_EQ(api->xCreateTokenizer(api, "shifted", &shifted, &methods, nullptr), SQLITE_OK);
    file.exec("CREATE VIRTUAL TABLE s USING fts5(body, tokenize='shifted')");
    file.exec("INSERT INTO s VALUES ('\u023A\u023A\u023A\u023A abc and more')");

    auto run = [&](const char* sql) {
        sqlite3_stmt* q = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(file.db(), sql, -1, &q, nullptr), SQLITE_OK);
        const int rc = sqlite3_step(q);
        const int code = rc == SQLITE_ROW ? rc : sqlite3_extended_errcode(file.db());
        sqlite3_finalize(q);
        return code;
    };
    for (int shift : {1000, -1000, 1}) {
        SCOPED_TRACE(shift);
        shifted.shift = shift;
        EXPECT_EQ(run("SELECT vantu_snippet(s, 0, '[', ']', '...', 8) FROM s WHERE s MATCH 'abc'"),
                  SQLITE_CORRUPT_VTAB);
        EXPECT_EQ(run("SELECT count(*) FROM s WHERE s MATCH 'abc'"), SQLITE_ROW);
    }
}

}  // namespace
}  // namespace vantu
