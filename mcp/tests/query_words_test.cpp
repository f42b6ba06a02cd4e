// Query words as the text index tells them apart, run by the real server on a
// database file: the index folds case one character at a time, so "straße"
// and "STRASSE" are two words (where full case folding would make both
// "strasse"), and a search for both must look for both.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mcp_session.hpp"

using nlohmann::json;
using vantu::mcp::testing::McpProcessOptions;
using vantu::mcp::testing::McpSession;

namespace {

class QueryWordsTest : public ::testing::Test {
public:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vantu-query-words-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        McpProcessOptions options{
            .args = {"--db", (dir_ / "words.db").string(), "--no-embed", "--pack", "kg", "--pack", "memory"}};
        server_ = std::make_unique<McpSession>(options);
        ASSERT_TRUE(server_->started());
    }
    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // One operation's result; a failure fails the test.
    json ok(const std::string& tool, const json& args) {
        json entries = server_->request(json::array({{{"tool", tool}, {"args", args}}}).dump());
        EXPECT_TRUE(entries.is_array() && !entries.empty() && entries[0].value("ok", false))
            << tool << ": " << entries.dump();
        return entries.is_array() && !entries.empty() ? entries[0].value("result", json()) : json();
    }

    // The values under `key` of the hits, sorted.
    static std::vector<std::string> texts_of(const json& hits, const char* key) {
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.value(key, ""));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::filesystem::path dir_;
    std::unique_ptr<McpSession> server_;
};

TEST_F(QueryWordsTest, WordsTheIndexFoldsApartAreLookedForEach) {
    for (const char* body : {"row A straße", "row B STRASSE"}) {
        ok("create", {{"kind", "note"}, {"name", body}, {"content", body}});
        ok("memory.remember", {{"content", body}});
    }
    using Texts = std::vector<std::string>;
    auto note_titles = [&](const std::string& query) {
        return texts_of(ok("search", {{"kind", "note"}, {"query", query}, {"note_kind", "observation"}}), "title");
    };
    // All terms: no note holds both words, whichever comes first.
    EXPECT_EQ(note_titles("straße STRASSE"), Texts{});
    EXPECT_EQ(note_titles("STRASSE straße"), Texts{});
    // Each word finds its own note; case folds as the index folds it.
    EXPECT_EQ(note_titles("STRAßE"), Texts{"row A straße"});
    EXPECT_EQ(note_titles("strasse Strasse"), Texts{"row B STRASSE"});
    // Any term: the memories of either word.
    EXPECT_EQ(texts_of(ok("memory.recall", {{"query", "straße STRASSE"}}), "content"),
              (Texts{"row A straße", "row B STRASSE"}));
}

}  // namespace
