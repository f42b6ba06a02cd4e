// Replies that would not fit in one protocol line, from the real server on a
// database file: every line it writes stays within 8 MiB, measured as
// written. A write too long to show stays done with its identifiers and is
// stored whole; a read too long to show fails alone, with its size, while the
// others of its request answer; results are kept whole in order while they
// fit; and protocol errors that quote a huge argument are cut.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/folder.hpp"
#include "support/mcp_process.hpp"
#include "vantu/mcp/jsonrpc.hpp"

using nlohmann::json;
using vantu::mcp::kMaxReplyLineBytes;
using vantu::mcp::testing::McpProcess;

namespace {

// A text of `bytes` bytes with quotes, backslashes, line feeds, a control
// character and accented letters among its words: it grows at each escaping.
std::string large_reply_text(std::size_t bytes, char seed) {
    const std::string piece = std::string("word ") + seed + " \"quoted\" back\\slash caf\u00e9\n\t\x01 ";
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() + piece.size() <= bytes) text += piece;
    text.append(bytes - text.size(), seed);
    return text;
}

class LargeReplyTest : public vantu::mcp::testing::FolderTest {
public:
    LargeReplyTest() : FolderTest("large-reply") {}
    void SetUp() override {
        server_ = std::make_unique<McpProcess>(db());
        ASSERT_TRUE(server_->started());
        ASSERT_TRUE(server_->initialize());
    }

    std::filesystem::path db() const { return dir_ / "large.db"; }

    // Sends `message` (its id 7) and reads the reply line; the line's length
    // with its line feed is checked against the bound.
    json exchange(json message) {
        message["jsonrpc"] = "2.0";
        if (!message.contains("id")) message["id"] = 7;
        EXPECT_TRUE(server_->send(message));
        auto line = server_->reply_line(std::chrono::minutes(5));
        if (!line) {
            ADD_FAILURE() << "no reply";
            return json();
        }
        EXPECT_LE(line->size() + 1, kMaxReplyLineBytes);
        return json::parse(*line);
    }

    // One request of operations, shown verbosely: the reply document.
    json request(const std::string& ops) {
        json reply =
            exchange({{"method", "tools/call"},
                      {"params", {{"name", "request"}, {"arguments", {{"ops", ops}, {"presentation", "verbose"}}}}}});
        if (!reply.contains("result")) {
            ADD_FAILURE() << reply.dump().substr(0, 2000);
            return json();
        }
        return json::parse(reply["result"]["content"][0]["text"].get<std::string>());
    }
    // The same with the operations in the JSON form.
    json request(const json& ops) { return request(ops.dump()); }

    static json create_note(const std::string& name, const std::string& content) {
        return {{"tool", "create"}, {"args", {{"kind", "note"}, {"name", name}, {"content", content}}}};
    }
    static json get(const std::string& id) { return {{"tool", "get"}, {"args", {{"id", id}}}}; }

    // The first column of the rows the database file gives for `sql`, its
    // one parameter bound to `value`.
    std::vector<std::string> stored_texts(const char* sql, const std::string& value) const {
        sqlite3* handle = nullptr;
        std::vector<std::string> texts;
        EXPECT_EQ(sqlite3_open_v2(db().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
        sqlite3_bind_text(statement, 1, value.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            texts.emplace_back(text == nullptr ? "" : text,
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        sqlite3_close(handle);
        return texts;
    }

    // The content the database file holds for note `id`.
    std::string stored_content(const std::string& id) const {
        const auto texts = stored_texts("SELECT content FROM notes WHERE id = ?", id);
        return texts.empty() ? std::string() : texts[0];
    }

    std::unique_ptr<McpProcess> server_;
};

// A note of 11 MiB, and one whose read takes just under 8 MiB: its create
// stays done, with its id and its content named as left out, and the content
// is stored whole. Its get beside `stats` fails alone, giving its size, the
// room it had in the reply (less than that size) and the bound; stats
// answers.
TEST_F(LargeReplyTest, OversizedNoteIsStoredWholeAndOnlyItsReadFails) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"big", large_reply_text(std::size_t{11} << 20, 'a')},
        {"just-under", std::string(8'388'000, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& content = c.content;
        const json created = request(json::array({create_note(c.name, content)}));
        ASSERT_EQ(created["results"].size(), 1u);
        const json& entry = created["results"][0];
        ASSERT_TRUE(entry.value("ok", false)) << entry.dump().substr(0, 2000);
        const std::string id = entry["result"]["id"].get<std::string>();
        EXPECT_EQ(entry["result"]["namespace"], "local");
        EXPECT_EQ(entry["result"]["name"], c.name);
        EXPECT_FALSE(entry["result"].contains("content"));
        EXPECT_EQ(entry["left_out"]["result.content"], content.size());
        EXPECT_EQ(created["summary"], json({{"aborted", 0}, {"failed", 0}, {"succeeded", 1}, {"total", 1}}));
        EXPECT_TRUE(stored_content(id) == content) << "the stored content differs from the one sent";

        const json read = request(json::array({get(id), {{"tool", "stats"}, {"args", json::object()}}}));
        ASSERT_EQ(read["results"].size(), 2u);
        const json& failed = read["results"][0];
        EXPECT_FALSE(failed.value("ok", true));
        EXPECT_EQ(failed["tool"], "get");
        const std::string message = failed["error"]["message"].get<std::string>();
        const json& details = failed["error"]["details"];
        const std::size_t result_bytes = std::stoull(details["result_bytes"].get<std::string>());
        const std::size_t room_bytes = std::stoull(details.value("room_bytes", "0"));
        EXPECT_GT(result_bytes, content.size());
        EXPECT_GT(room_bytes, content.size() / 2);
        EXPECT_GT(result_bytes, room_bytes);
        EXPECT_LT(room_bytes, kMaxReplyLineBytes);
        EXPECT_NE(message.find(std::to_string(result_bytes) + " bytes"), std::string::npos) << message;
        EXPECT_NE(message.find(std::to_string(room_bytes) + " bytes"), std::string::npos) << message;
        EXPECT_NE(message.find("8388608"), std::string::npos) << message;
        EXPECT_NE(message.find("`limit`"), std::string::npos) << message;
        EXPECT_TRUE(read["results"][1].value("ok", false)) << read["results"][1].dump();
        EXPECT_EQ(read["summary"], json({{"aborted", 0}, {"failed", 1}, {"succeeded", 1}, {"total", 2}}));
        EXPECT_TRUE(stored_content(id) == content);
    }
}

// A concept created beside operations that echo huge verb names (an unknown
// verb of 9 MiB in a batch, the failed and the aborted step of a chain, 99
// unknown verbs of 90 KiB): the reply holds the create's entry with its id,
// and every echoed name is cut in its middle. Each concept is stored once,
// and the audit rows hold the cut names, never the whole ones.
TEST_F(LargeReplyTest, CommittedWriteKeepsItsEntryBesideHugeEchoedVerbs) {
    auto verb = [](char letter, std::size_t bytes) { return std::string(bytes, letter); };
    auto create = [](const char* name) { return std::string(R"(create(kind="concept", name=")") + name + "\")"; };
    std::string many = "[" + create("keep-4");
    for (int i = 0; i < 99; ++i) many += ", " + verb('u', 90 << 10) + "()";
    many += "]";
    const struct {
        const char* name;
        std::string ops;
        std::size_t echoes;
    } cases[] = {
        {"keep-1", "[" + create("keep-1") + ", " + verb('v', std::size_t{9} << 20) + "()]", 1},
        {"keep-2", create("keep-2") + " | " + verb('w', std::size_t{9} << 20) + "()", 1},
        {"keep-3", create("keep-3") + " | get(id=$prev.missing) | " + verb('x', std::size_t{9} << 20) + "()", 2},
        {"keep-4", many, 99},
    };
    std::vector<std::pair<std::string, std::string>> created;  // name, id
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json reply = request(c.ops);
        ASSERT_TRUE(reply.contains("results"));
        ASSERT_EQ(reply["results"].size(), c.echoes + 1);
        const json& entry = reply["results"][0];
        ASSERT_TRUE(entry.value("ok", false)) << entry.dump().substr(0, 2000);
        EXPECT_EQ(entry["result"]["name"], c.name);
        created.emplace_back(c.name, entry["result"].value("id", ""));
        for (std::size_t i = 1; i <= c.echoes; ++i) {
            const json& echo = reply["results"][i];
            EXPECT_FALSE(echo.value("ok", true));
            const std::string tool = echo.value("tool", "");
            EXPECT_LT(tool.size(), 2048u) << i;
            if (tool.size() > 100) {
                EXPECT_NE(tool.find(" bytes cut] "), std::string::npos) << i;
            }
            EXPECT_LT(echo.dump().size(), 16384u) << i;
        }
        EXPECT_EQ(reply["summary"]["succeeded"], 1);
    }

    ASSERT_EQ(server_->finish(), 0);  // every audit row written
    for (const auto& [name, id] : created)
        EXPECT_EQ(stored_texts("SELECT id FROM entities WHERE name = ?", name), std::vector<std::string>{id}) << name;
    for (const char letter : {'v', 'w', 'u'}) {
        // The audit rows' verb column and the verb their payload holds.
        const auto verbs = stored_texts(
            "SELECT verb FROM events WHERE substr(verb, 1, 3) = ?1 UNION ALL "
            "SELECT json_extract(payload, '$.verb') FROM events WHERE substr(verb, 1, 3) = ?1",
            std::string(3, letter));
        ASSERT_GE(verbs.size(), 2u) << letter;
        for (const std::string& audited : verbs) {
            EXPECT_LT(audited.size(), 2048u) << letter;
            EXPECT_NE(audited.find(" bytes cut] "), std::string::npos) << letter;
        }
    }
    // Nothing the audit stored holds a whole name.
    EXPECT_EQ(stored_texts("SELECT max(length(verb) + length(payload)) < 16384 FROM events WHERE ? = '1'", "1"),
              std::vector<std::string>{"1"});
}

// 40 notes of 300 KiB written and read in one request each (12 MB of
// results): the first results are whole and each of the rest stands in its
// place, the writes done with their ids, the reads failed; a small read after
// them still answers. Every note is stored whole.
TEST_F(LargeReplyTest, ResultsAreKeptWholeInOrderWhileTheyFit) {
    constexpr std::size_t kNotes = 40;
    std::vector<std::string> contents;
    json writes = json::array();
    for (std::size_t i = 0; i < kNotes; ++i) {
        contents.push_back(large_reply_text(300 << 10, static_cast<char>('a' + i % 26)));
        writes.push_back(create_note("n" + std::to_string(i), contents.back()));
    }
    auto whole = [&](const json& e, std::size_t i) {
        return e.value("ok", false) && e["result"].value("content", "") == contents[i];
    };
    // Checks that the entries of `reply` are whole up to some point and
    // answered by `rest` after it; that point.
    auto whole_then_rest = [&](const json& reply, auto&& rest) {
        const json& entries = reply["results"];
        EXPECT_EQ(entries.size(), kNotes + 1);
        std::size_t kept = 0;
        while (kept < kNotes && whole(entries[kept], kept)) ++kept;
        EXPECT_GE(kept, 10u);
        EXPECT_LT(kept, kNotes);
        for (std::size_t i = kept; i < kNotes; ++i) EXPECT_TRUE(rest(entries[i], i)) << i << ": " << entries[i].dump();
        EXPECT_TRUE(entries[kNotes].value("ok", false)) << entries[kNotes].dump();
        return kept;
    };

    writes.push_back({{"tool", "stats"}, {"args", json::object()}});
    const json written = request(writes);
    std::vector<std::string> ids;
    for (const json& entry : written["results"])
        if (entry["tool"] == "create") ids.push_back(entry.value("result", json::object()).value("id", ""));
    whole_then_rest(written, [&](const json& e, std::size_t i) {
        return e["ok"] == true && !e["result"].contains("content") &&
               e["left_out"]["result.content"] == contents[i].size();
    });
    EXPECT_EQ(written["summary"]["succeeded"], kNotes + 1);
    ASSERT_EQ(ids.size(), kNotes);
    for (std::size_t i = 0; i < kNotes; ++i) EXPECT_TRUE(stored_content(ids[i]) == contents[i]) << i;

    json reads = json::array();
    for (const auto& id : ids) reads.push_back(get(id));
    reads.push_back({{"tool", "stats"}, {"args", json::object()}});
    const json read = request(reads);
    const std::size_t kept = whole_then_rest(read, [&](const json& e, std::size_t) {
        return e["ok"] == false && e["error"]["message"].get<std::string>().find("left") != std::string::npos;
    });
    EXPECT_EQ(read["summary"],
              json({{"aborted", 0}, {"failed", kNotes - kept}, {"succeeded", kept + 1}, {"total", kNotes + 1}}));
}

// Protocol errors that quote a 9 MiB argument keep their code and id, the
// quoted text cut in its middle; a result too long even for the id it
// answers is refused under a null id; the answers to a huge batch are kept
// while they fit. The server serves on, and a failed operation quoting a
// huge argument is cut the same way.
TEST_F(LargeReplyTest, LinesQuotingHugeArgumentsAreCut) {
    const std::string huge = large_reply_text(std::size_t{9} << 20, 'q') + std::string(64, 'q');
    struct Case {
        const char* what;
        json message;
        int code;
        const char* starts;
        const char* ends;  // none for a message that quotes nothing
        json id;
    };
    const Case cases[] = {
        {"unknown method", {{"method", huge}}, -32601, "word q", "qqqq", 7},
        {"arguments a text",
         {{"method", "tools/call"}, {"params", {{"name", "request"}, {"arguments", huge}}}},
         -32602,
         "failed to deserialize parameters: invalid type: string \"word q",
         "qqqq\", expected struct RequestParams",
         7},
        {"presentation",
         {{"method", "tools/call"},
          {"params", {{"name", "request"}, {"arguments", {{"ops", "stats()"}, {"presentation", huge}}}}}},
         -32602,
         "unknown presentation mode \"word q",
         "qqqq\"; valid values: \"agent\", \"verbose\", \"human\"",
         7},
        {"id of a ping", {{"method", "ping"}, {"id", huge}}, -32603, "reply of ", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json reply = exchange(c.message);
        EXPECT_EQ(reply["id"], c.id);
        EXPECT_EQ(reply["error"]["code"], c.code);
        const std::string message = reply["error"]["message"].get<std::string>();
        EXPECT_LT(message.size(), 4096u);
        EXPECT_TRUE(message.starts_with(c.starts)) << message;
        if (c.ends == nullptr) continue;
        EXPECT_TRUE(message.ends_with(c.ends)) << message;
        EXPECT_NE(message.find(" bytes cut] "), std::string::npos) << message;
    }

    // A batch of 300,000 invalid members, each answered on its own: the
    // answers that fit, in order.
    std::string batch = "[";
    for (int i = 0; i < 300'000; ++i) batch += "{},";
    batch.back() = ']';
    ASSERT_TRUE(server_->send(batch));
    const auto answers = server_->reply_line(std::chrono::minutes(2));
    ASSERT_TRUE(answers.has_value());
    EXPECT_LE(answers->size() + 1, kMaxReplyLineBytes);
    const json refused = json::parse(*answers);
    ASSERT_TRUE(refused.is_array());
    EXPECT_GT(refused.size(), 10'000u);
    EXPECT_EQ(refused[0]["error"]["code"], -32600);

    // A failure quoting a 9 MiB identifier beside a read that answers.
    const json read = request(json::array({get(huge), {{"tool", "stats"}, {"args", json::object()}}}));
    const std::string error = read["results"][0].value("error", "");
    EXPECT_TRUE(error.starts_with("not found: word q")) << error.substr(0, 200);
    EXPECT_NE(error.find(" bytes cut] "), std::string::npos);
    EXPECT_LT(error.size(), 4096u);
    EXPECT_TRUE(read["results"][1].value("ok", false));
    EXPECT_EQ(read["summary"], json({{"aborted", 0}, {"failed", 1}, {"succeeded", 1}, {"total", 2}}));
}

}  // namespace
