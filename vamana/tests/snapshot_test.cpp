/*
 * Takes a graph index to its JSON snapshot and back, and pins the exact refusals along the way.
 * One path runs from a built index to a snapshot value, to text, back to a value and then to a
 * searchable index, whose answers are compared with the first one's. Most other tests start from a
 * valid ring of ten nodes, damage a fresh copy for each case and compare the error text. Reading
 * reports syntax and field types, restoring reports parts that disagree with each other. Since
 * messages are matched exactly, rewording one or reordering the checks behind them breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_vectors.hpp"
#include "vantu/vamana/index.hpp"
#include "vantu/vamana/snapshot.hpp"

namespace vantu {
namespace {

using vamana_test::random_vectors;

// Takes graph, vectors and settings from index_snapshot() and fills in the rest. The fingerprint
// repeats the index's own counts, and row i gets the id "id-i", so the id count equals num_vectors
// as from_snapshot requires. format and version keep their defaults, which the text check in the
// round trip relies on.
VamanaSnapshot snapshot_of(const VamanaIndex& index) {
    VamanaSnapshot s;
    s.namespace_ = "local";
    s.model = "bge-small-en-v1.5";
    s.fingerprint = {index.num_vectors(), static_cast<std::uint32_t>(index.dimensions())};
    s.index = index.index_snapshot();
    for (std::size_t i = 0; i < index.num_vectors(); ++i) s.external_ids.push_back("id-" + std::to_string(i));
    return s;
}

// Ten nodes on a ring, each linked to its two neighbours.
VamanaSnapshot ring() {
    VamanaSnapshot s;
    s.namespace_ = "ns";
    s.model = "m";
    s.fingerprint = {10, 2};
    auto& ix = s.index;
    ix.num_vectors = 10;
    ix.dimensions = 2;
    // The settings must pass validation by themselves (list size at least max_degree, alpha at
    // least 1.0), so that a case fails only for what it edits.
    ix.max_degree = 64;
    ix.search_list_size = 128;
    ix.alpha = 1.2;
    ix.medoid = 0;
    for (std::uint32_t v = 0; v < 10; ++v) {
        // Adding 9 rather than subtracting 1 keeps the unsigned arithmetic from wrapping below
        // zero: node 0 gets {9, 1} and node 9 gets {8, 0}.
        ix.adjacency.push_back({(v + 9) % 10, (v + 1) % 10});
        // Node v sits v tenths of a turn round the unit circle, so node 0 is exactly (1, 0). Rows
        // are stored flat, giving 10 * 2 = 20 floats.
        ix.vectors.push_back(static_cast<float>(std::cos(v * 0.628318)));
        ix.vectors.push_back(static_cast<float>(std::sin(v * 0.628318)));
        s.external_ids.push_back(std::to_string(v));
    }
    return s;
}

// Folds success and failure into one string, so a table of cases can compare either outcome with
// plain text.
std::string restore_error(const VamanaSnapshot& s) {
    auto restored = VamanaIndex::from_snapshot(s);
    return restored ? std::string("restored") : restored.error().to_string();
}

TEST(VamanaSnapshot, RoundTripThroughJsonTextSearchesAlike) {
    const std::size_t dims = 24;
    auto vectors = random_vectors(600, dims, 5);
    // Values that are easy to lose in text: a fraction with no exact binary form, a negative zero,
    // the smallest subnormal and the largest finite float.
    vectors[3] = 0.1f;
    vectors[4] = -0.0f;
    vectors[5] = std::numeric_limits<float>::denorm_min();
    vectors[6] = 3.4028235e38f;
    // 2^24 + 1 has no float of its own and rounds to 16777216 here, before the index sees it;
    // hence that number in the expected text.
    vectors[7] = 16777217.0f;
    auto built = VamanaIndex::build(vectors, {dims, 12, 24, 1.2});
    ASSERT_TRUE(built);
    const VamanaSnapshot snapshot = snapshot_of(*built);

    const std::string text = vamana_snapshot_text(snapshot);
    // Fields in their fixed order, floats in their short form.
    EXPECT_EQ(text.rfind("{\"format\":\"vantu-vamana-index\",\"version\":1,\"namespace\":\"local\",\"model\":", 0), 0u);
    EXPECT_NE(text.find("\"fingerprint\":{\"vector_count\":600,\"dimensions\":24},\"index\":{\"num_vectors\":600,"
                        "\"dimensions\":24,\"max_degree\":12,\"search_list_size\":24,\"alpha\":1.2,\"medoid\":"),
              std::string::npos);
    // Entries 3 to 7 in a row. The sign of -0.0 and the ".0" on whole numbers have to be written
    // out.
    EXPECT_NE(text.find(",0.1,-0.0,1e-45,3.4028235e+38,16777216.0,"), std::string::npos);

    auto read = parse_vamana_snapshot(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == snapshot);
    // Compares bits, because == treats -0.0 and 0.0 as equal and would let a lost sign through.
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        ASSERT_EQ(std::memcmp(&read->index.vectors[i], &vectors[i], sizeof(float)), 0) << i;
    }

    auto restored = VamanaIndex::from_snapshot(*read);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_TRUE(restored->graph() == built->graph());
    EXPECT_EQ(restored->params(), built->params());
    EXPECT_EQ(restored->num_vectors(), 600u);
    const auto queries = random_vectors(20, dims, 9);
    // With the same graph, vectors and settings, both indexes must give equal results for every
    // query, order included.
    for (std::size_t q = 0; q < 20; ++q) {
        const std::span<const float> query(queries.data() + q * dims, dims);
        EXPECT_EQ(restored->search(query, 7).value(), built->search(query, 7).value());
    }
}

// Covers 2800 * 384 = 1,075,200 floats. Only writing and reading are exercised, so empty neighbour
// lists and repeated ids do no harm.
TEST(VamanaSnapshot, LargeFloatListRoundTrips) {
    // Enough floats that the text is written in pieces.
    VamanaSnapshot s = ring();
    const std::size_t n = 2800, dims = 384;
    s.fingerprint = {n, dims};
    s.index.num_vectors = n;
    s.index.dimensions = dims;
    s.index.vectors = random_vectors(n, dims, 17);
    // Known first and last values let the text be checked at both ends of the list; the last one
    // also shows that vectors closes the index object, right before external_ids.
    s.index.vectors[0] = 2.0f;
    s.index.vectors[n * dims - 1] = -0.5f;
    s.index.adjacency.assign(n, {});
    s.external_ids.assign(n, "x");
    const std::string text = vamana_snapshot_text(s);
    EXPECT_NE(text.find("\"vectors\":[2.0,"), std::string::npos);
    EXPECT_NE(text.find(",-0.5]},\"external_ids\""), std::string::npos);
    auto back = parse_vamana_snapshot(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == s);
}

TEST(VamanaSnapshot, RestoreKeepsListOrder) {
    VamanaSnapshot s = ring();
    // Deliberately unsorted: a restore that sorted neighbours would turn this into {3, 5, 8}.
    s.index.adjacency[4] = {5, 3, 8};
    const VamanaSnapshot before = s;
    auto restored = VamanaIndex::from_snapshot(s);
    // Restoring must leave its input as it was.
    EXPECT_EQ(s, before);
    ASSERT_TRUE(restored) << restored.error().to_string();
    EXPECT_EQ(restored->graph().adjacency[4], (std::vector<std::uint32_t>{5, 3, 8}));
    EXPECT_EQ(restored->graph().adjacency[0], (std::vector<std::uint32_t>{9, 1}));
    // The query is node 0's own position, so id 0 has to come first.
    auto found = restored->search(std::vector<float>{1.0f, 0.0f}, 3);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->front().id, 0u);
}

TEST(VamanaSnapshot, RestoreChecksInOrder) {
    using Edit = std::function<void(VamanaSnapshot&)>;
    // Many cases carry two faults and expect the message of the one checked first. The order is
    // format, version, id count, adjacency count, vector length, finite values, settings, medoid,
    // then the nodes one after another.
    const std::pair<Edit, const char*> cases[] = {
        {[](auto& s) {
             s.format = "other";
             s.version = 2;
         },
         "invalid index file: unsupported Vamana snapshot format: other"},
        {[](auto& s) { s.version = 2; }, "invalid index file: unsupported Vamana snapshot version: 2"},
        {[](auto& s) {
             s.external_ids.pop_back();
             s.index.adjacency.pop_back();
         },
         "invalid index file: external_ids length 9 != num_vectors 10"},
        {[](auto& s) {
             s.index.adjacency.push_back({});
             s.index.dimensions = 0;
         },
         "invalid index file: adjacency length 11 != num_vectors 10"},
        {[](auto& s) {
             // 2^62 is the number in the message. The id count is compared first, so this huge
             // value is refused there.
             s.index.num_vectors = 1ull << 62;
             s.external_ids.clear();
             s.index.adjacency.clear();
         },
         "invalid index file: external_ids length 0 != num_vectors 4611686018427387904"},
        {[](auto& s) {
             s.index.vectors.pop_back();
             s.index.alpha = 0.5;
         },
         "invalid index file: snapshot vector data length mismatch"},
        {[](auto& s) {
             // Flat position 13 is node 6, second coordinate (6 * 2 + 1); the message gives the
             // flat position, not the node.
             s.index.vectors[13] = std::numeric_limits<float>::quiet_NaN();
             s.index.alpha = 0.5;
         },
         "non-finite float in snapshot vectors: index 13: NaN"},
        {[](auto& s) { s.index.search_list_size = 63; },
         "invalid config: search_list_size (63) must be >= max_degree (64)"},
        {[](auto& s) {
             s.index.alpha = 0.9;
             s.index.medoid = 10;
         },
         "invalid config: alpha must be >= 1.0"},
        {[](auto& s) {
             // With the vectors cleared, 10 * 0 = 0 matches their length, so the length check
             // passes and the dimension rule is reached.
             s.index.dimensions = 0;
             s.index.vectors.clear();
         },
         "invalid config: dimensions must be > 0"},
        {[](auto& s) {
             s.index.medoid = 10;
             s.index.adjacency[0] = {0};
         },
         "invalid index file: medoid 10 out of range for 10 nodes"},
        {[](auto& s) {
             s.index.adjacency[2].clear();
             // 65 entries, one over the limit, with 99 out of range and repeats among them. The
             // degree is reported before any of those ids.
             for (std::uint32_t i = 0; i < 65; ++i) s.index.adjacency[2].push_back(i == 2 ? 99 : i % 10);
         },
         "invalid index file: node 2 degree 65 exceeds max_degree 64"},
        {[](auto& s) {
             // Neighbours are checked in list order: the self-loop 5 stands before the
             // out-of-range 10 here, and the next case swaps them to get the other message.
             s.index.adjacency[5] = {4, 5, 10};
         },
         "invalid index file: self-loop at node 5"},
        {[](auto& s) {
             s.index.adjacency[5] = {4, 10, 5};
         },
         "invalid index file: neighbor 10 >= num_vectors 10"},
        {[](auto& s) {
             // Node 3's duplicate is reported ahead of node 6's self-loop, so one node's checks
             // finish before a later node's begin.
             s.index.adjacency[3] = {4, 2, 4};
             s.index.adjacency[6] = {6};
         },
         "invalid index file: snapshot node 3 has duplicate neighbors"},
    };
    for (const auto& [edit, text] : cases) {
        VamanaSnapshot s = ring();
        edit(s);
        EXPECT_EQ(restore_error(s), text);
    }
    EXPECT_EQ(restore_error(ring()), "restored");
}

TEST(VamanaSnapshot, EmptySnapshot) {
    VamanaSnapshot empty = ring();
    // Zero ids, lists and floats agree with each other, so the length checks pass. The answer is
    // the message about empty input, not one about medoid 0 being out of range for 0 nodes.
    empty.index.num_vectors = 0;
    empty.index.adjacency.clear();
    empty.index.vectors.clear();
    empty.external_ids.clear();
    EXPECT_EQ(restore_error(empty), "input vectors must not be empty");
}

TEST(VamanaSnapshot, ReaderRefusesMissingAndIllTypedFields) {
    const auto base = nlohmann::json::parse(vamana_snapshot_text(ring()));
    using Edit = std::function<void(nlohmann::json&)>;
    const std::pair<Edit, const char*> cases[] = {
        {[](auto& j) { j.erase("format"); }, "missing field `format`"},
        {[](auto& j) { j["version"] = -1; }, "invalid type for field `version`: expected an unsigned 32-bit integer"},
        {[](auto& j) { j["version"] = 4294967296ull; },
         "invalid type for field `version`: expected an unsigned 32-bit integer"},
        {[](auto& j) { j["namespace"] = 3; }, "invalid type for field `namespace`: expected a string"},
        {[](auto& j) { j["fingerprint"].erase("dimensions"); }, "missing field `dimensions`"},
        {[](auto& j) { j["index"] = nullptr; }, "invalid type for field `index`: expected an object"},
        {[](auto& j) { j["index"]["alpha"] = "1.2"; }, "invalid type for field `alpha`: expected a number"},
        {[](auto& j) { j["index"]["medoid"] = 1.5; },
         "invalid type for field `medoid`: expected an unsigned 32-bit integer"},
        {[](auto& j) {
             j["index"]["adjacency"][3] = {1, -2};
         },
         "invalid type for field `adjacency`: expected a list of lists of node ids"},
        {[](auto& j) { j["index"]["adjacency"][3] = 4; },
         "invalid type for field `adjacency`: expected a list of lists of node ids"},
        {[](auto& j) {
             j["index"]["adjacency"][3] = {{{"a", 1}}};
         },
         "invalid type for field `adjacency`: expected a list of lists of node ids"},
        {[](auto& j) { j["index"]["adjacency"][3][0] = 4294967296ull; },
         "invalid type for field `adjacency`: expected a list of lists of node ids"},
        {[](auto& j) { j["index"]["adjacency"] = "none"; },
         "invalid type for field `adjacency`: expected a list of lists of node ids"},
        {[](auto& j) { j["index"].erase("adjacency"); }, "missing field `adjacency`"},
        {[](auto& j) { j["index"]["vectors"][0] = nullptr; },
         "invalid type for field `vectors`: expected a list of numbers"},
        {[](auto& j) { j["index"]["vectors"][5] = {1.0}; },
         "invalid type for field `vectors`: expected a list of numbers"},
        {[](auto& j) {
             // dump() sorts keys, so the text holds external_ids before index. The vectors error
             // is still expected, so the text reader must report in field order rather than in the
             // order it meets the faults.
             j["index"]["vectors"][5] = "1.0";
             j["external_ids"] = 1;
         },
         "invalid type for field `vectors`: expected a list of numbers"},
        {[](auto& j) {
             j["index"]["medoid"] = -1;
             j["index"]["vectors"][5] = "1.0";
         },
         "invalid type for field `medoid`: expected an unsigned 32-bit integer"},
        {[](auto& j) { j["external_ids"][0] = 7; },
         "invalid type for field `external_ids`: expected a list of strings"},
        {[](auto& j) { j.erase("external_ids"); }, "missing field `external_ids`"},
    };
    for (const auto& [edit, text] : cases) {
        // A fresh copy per case keeps one edit from leaking into the next.
        nlohmann::json j = base;
        edit(j);
        // The reader of parsed documents and the one of texts agree.
        auto read = read_vamana_snapshot(j);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), text);
        auto parsed = parse_vamana_snapshot(j.dump());
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), text);
    }
    // Integers serve as floats, and members that are not fields are ignored.
    nlohmann::json j = base;
    j["index"]["alpha"] = 2;
    j["index"]["vectors"][0] = 1;
    j["extra"] = true;
    // The nested members reuse real field names with wrong types; a reader that matched names at
    // any depth would refuse them or overwrite the true lists.
    j["index"]["extra"] = {{"vectors", {true}}, {"adjacency", 1}};
    for (auto read : {read_vamana_snapshot(j), parse_vamana_snapshot(j.dump())}) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->index.alpha, 2.0);
        EXPECT_EQ(read->index.vectors[0], 1.0f);
        EXPECT_EQ(*read, [] {
            auto s = ring();
            s.index.alpha = 2.0;
            s.index.vectors[0] = 1.0f;
            return s;
        }());
    }

    EXPECT_FALSE(parse_vamana_snapshot("{\"format\":"));
    // Valid JSON, but not an object, which has a message of its own.
    EXPECT_EQ(parse_vamana_snapshot("[]").error(), "expected a snapshot object");
}

TEST(VamanaSnapshot, TextReaderChecksTheGrammar) {
    const std::string good = vamana_snapshot_text(ring());
    ASSERT_TRUE(parse_vamana_snapshot(good));
    ASSERT_TRUE(parse_vamana_snapshot(" \n" + good + "\t "));
    // Replaces the first match in a copy of the good text. A pattern that is not found is recorded
    // as a failure, and replace() then throws, so a stale pattern cannot pass unnoticed.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Apart from the 2000 nested brackets, which balance, these texts break JSON's grammar:
    // trailing or cut-off input, a leading zero, unfinished numbers, bad commas, a raw control
    // character, a bad literal, an unknown escape. The brackets must be refused too, as they stand
    // where a string belongs.
    const std::string broken[] = {
        good + "x",
        good.substr(0, good.size() - 1),
        with("\"medoid\":0", "\"medoid\":00"),
        with("\"medoid\":0", "\"medoid\":-"),
        with("\"alpha\":1.2", "\"alpha\":1."),
        with("\"alpha\":1.2", "\"alpha\":1.2e"),
        with("[9,1]", "[9,,1]"),
        with("[9,1]", "[9 1]"),
        with("\"model\":\"m\"", "\"model\":\"m\x01\""),
        with("\"model\":\"m\"", "\"model\":tru"),
        with("\"namespace\":\"ns\"", "\"namespace\":\"\\x\""),
        with("\"namespace\":\"ns\"", "\"namespace\":" + std::string(2000, '[') + std::string(2000, ']')),
        "",
    };
    for (const auto& text : broken) EXPECT_FALSE(parse_vamana_snapshot(text)) << text.substr(0, 200);

    // Escapes and text beyond ASCII read back as written.
    VamanaSnapshot s = ring();
    s.namespace_ = "a\"b\\c\n\u00e9\u6f22";
    s.external_ids[3] = "\u00e9t\u00e9";
    auto back = parse_vamana_snapshot(vamana_snapshot_text(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    auto escaped = parse_vamana_snapshot(with("\"model\":\"m\"", "\"model\":\"\\u00e9\\ud83d\\ude00\""));
    ASSERT_TRUE(escaped) << escaped.error();
    EXPECT_EQ(escaped->model, "\u00e9\U0001F600");
    // Exponents and integers in the float list.
    auto numbers = parse_vamana_snapshot(with("\"vectors\":[1.0", "\"vectors\":[1E0"));
    ASSERT_TRUE(numbers) << numbers.error();
    EXPECT_EQ(numbers->index.vectors[0], 1.0f);
}

}  // namespace
}  // namespace vantu
