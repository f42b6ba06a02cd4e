// The repository files, the compact JSON text, the archive reader and
// writer, adapter input and the content hash.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "vantu/vcs/adapter.hpp"
#include "vantu/vcs/hash.hpp"
#include "vantu/vcs/json_text.hpp"
#include "vantu/vcs/ndjson.hpp"

namespace vantu::vcs {
namespace {

namespace fs = std::filesystem;

// Checks the text forms that repository data passes through: JSON strings and numbers, timestamps,
// NDJSON record files, whole archives, adapter records and the content hash. Most tests feed
// hand-written text to a reader and compare what the matching writer gives back byte for byte, so
// key order, number format and line ends all count. The directory class gives the file tests a
// scratch folder that is removed when the object goes out of scope. Fixed ids shared by the tests
// keep the expected texts and the hash constant.
class RepoDir {
public:
    // mkdtemp overwrites the six X characters in place and needs a writable, terminated buffer,
    // which is why the pattern is a std::string passed through data() and not a literal.
    RepoDir() {
        std::string pattern = (fs::temp_directory_path() / "vcs_test_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~RepoDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    // Replaces the whole file. Binary mode keeps "\r\n" as written, which the line-end cases
    // depend on.
    void write(const fs::path& rel, const std::string& text) const {
        // An ofstream does not create folders, so the parents must exist before it opens the file.
        fs::create_directories((path_ / rel).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // a reader called next sees the full text.
        std::ofstream(path_ / rel, std::ios::binary) << text;
    }
    // Returns the raw bytes. A file that cannot be opened gives an empty string and no error, so a
    // failed comparison may also mean that the file is missing.
    std::string read(const fs::path& rel) const {
        std::ifstream in(path_ / rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    fs::path path_;
};

// kA sorts before kB as text ("0b" before "16"). The sorted-writer test relies on this, so keep
// that order if the ids change.
const char* kA = "0b6a1c52-3f4e-4d2a-9c1b-5e7f8a9b0c1d";
const char* kB = "16fd2706-8baf-433b-82eb-8c7fada847da";
const char* kE = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Unwraps without a check, so the text must be a valid UUID.
Uuid id_of(const char* text) { return *parse_uuid(text); }

TEST(CompactJsonText, StringsAndDoubles) {
    std::string s;
    append_json_string(s, std::string("q\"b\\/\x7f\x01\b\t\n\f\r\xc3\xa9", 14));
    EXPECT_EQ(s, "\"q\\\"b\\\\/\x7f\\u0001\\b\\t\\n\\f\\r\xc3\xa9\"");
    // The pairs sit on both sides of the switch to exponent form: 0.00001 and 1e15 stay plain,
    // 1e-6 and 1e16 do not. Plain whole numbers keep ".0", the sign of negative zero survives, and
    // NaN and infinity become null because JSON has no number for them.
    const std::vector<std::pair<double, std::string>> cases = {{1.0, "1.0"},
                                                               {0.5, "0.5"},
                                                               {123.25, "123.25"},
                                                               {0.00001, "0.00001"},
                                                               {1e15, "1000000000000000.0"},
                                                               {1e16, "1e+16"},
                                                               {1.5e17, "1.5e+17"},
                                                               {1e-6, "1e-6"},
                                                               {2.5e-7, "2.5e-7"},
                                                               {5e-324, "5e-324"},
                                                               {0.0, "0.0"},
                                                               {-0.0, "-0.0"},
                                                               {-2.0, "-2.0"},
                                                               {0.1, "0.1"},
                                                               {std::nan(""), "null"},
                                                               {std::numeric_limits<double>::infinity(), "null"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << text;
    // Unlike format_double, this form drops the fraction of a whole number: 2.0 gives "2", not
    // "2.0".
    EXPECT_EQ(plain_decimal(2.0), "2");
    EXPECT_EQ(plain_decimal(1.5), "1.5");
    // Object keys come out sorted at each depth, while array items keep their order.
    EXPECT_EQ(compact_json(nlohmann::json::parse(R"({"b":1,"a":[2.5,null,true,"x"],"c":{"z":1,"y":-3}})")),
              R"({"a":[2.5,null,true,"x"],"b":1,"c":{"y":-3,"z":1}})");
}

TEST(CompactJsonText, Rfc3339) {
    // The offset is folded into UTC, 09:30 at +02:00 being 07:30Z, and a space is accepted in
    // place of the "T".
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-01-31 09:30:00+02:00")), "2025-01-31T07:30:00Z");
    // Lower-case "t" and "z" are accepted. Fractions are written with three, six or nine digits,
    // so .5 becomes .500 while .000001 keeps its six.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-01-31t09:30:00.5z")), "2025-01-31T09:30:00.500Z");
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-01-31T09:30:00.000001Z")), "2025-01-31T09:30:00.000001Z");
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-01-31T09:30:00.123456789Z")), "2025-01-31T09:30:00.123456789Z");
    // Three refusals: text that is no date, a day that February does not have, and a time without
    // an offset, which fixes no instant.
    EXPECT_FALSE(parse_rfc3339("yesterday"));
    EXPECT_FALSE(parse_rfc3339("2025-02-30T00:00:00Z"));
    EXPECT_FALSE(parse_rfc3339("2025-01-31T09:30:00"));
}

TEST(NdjsonFiles, LenientReadersAndSortedWriters) {
    RepoDir repo;
    const fs::path entities = repo.path() / "e.ndjson";
    const fs::path edges = repo.path() / "g.ndjson";
    EXPECT_TRUE(read_entities_ndjson(entities)->empty());  // no file
    repo.write("e.ndjson", "\r\n  \n");
    EXPECT_TRUE(read_entities_ndjson(entities)->empty());

    // The first record has a numeric entity_type and no tags, the second an id in braces and a
    // null description; both must load. B stands before A so that the sorting on write shows.
    repo.write("e.ndjson", std::string("{\"id\":\"") + kB +
                               "\",\"kind\":\"concept\",\"name\":\"B\",\"entity_type\":1}\r\n\n" +
                               "{\"name\":\"A\",\"kind\":\"c\",\"id\":\"{" + kA +
                               "}\",\"description\":null,\"properties\":{\"b\":1,\"a\":2},\"tags\":[\"z\",\"a\"]}\n");
    auto read = read_entities_ndjson(entities);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 2u);
    EXPECT_TRUE((*read)[0].tags.empty());
    EXPECT_FALSE((*read)[1].description);
    // Writes over the file just read. Records are now ordered by id, property keys are sorted,
    // tags keep their order "z", "a", absent values are spelled out as null, and no newline
    // follows the last record.
    ASSERT_TRUE(write_entities_ndjson(entities, *read));
    EXPECT_EQ(
        repo.read("e.ndjson"),
        std::string("{\"id\":\"") + kA +
            "\",\"kind\":\"c\",\"name\":\"A\",\"description\":null,\"properties\":{\"a\":2,\"b\":1},\"tags\":[\"z\","
            "\"a\"],\"created_at\":null,\"updated_at\":null}\n{\"id\":\"" +
            kB +
            "\",\"kind\":\"concept\",\"name\":\"B\",\"description\":null,\"properties\":null,\"tags\":[],"
            "\"created_at\":null,\"updated_at\":null}");

    const std::string edge_head =
        std::string("{\"edge_id\":\"") + kE + "\",\"source\":\"" + kA + "\",\"target\":\"" + kB;
    repo.write("g.ndjson", "\n" + edge_head + "\",\"relation\":\"precedes\",\"weight\":1}\n" + edge_head +
                               "\",\"relation\":\"extends\"}\n{\"edge_id\":\"x\"}\n");
    auto bad = read_edges_ndjson(edges);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "parsing edge at line 4");
    ASSERT_EQ(bad.error().causes.size(), 1u);
    // Both edges share id, source and target, so the relation decides the order: "extends" is
    // written before "precedes" although it is read second. Weights are reformatted on the way, 1
    // to 1.0 and 0.10 to 0.1.
    repo.write("g.ndjson", edge_head + "\",\"relation\":\"precedes\",\"weight\":1}\n" + edge_head +
                               "\",\"relation\":\"extends\",\"weight\":0.10}");
    auto good = read_edges_ndjson(edges);
    ASSERT_TRUE(good);
    EXPECT_EQ(edges_ndjson_text(*good),
              edge_head +
                  "\",\"relation\":\"extends\",\"weight\":0.1,\"properties\":null,\"created_at\":"
                  "null,\"updated_at\":null}\n" +
                  edge_head +
                  "\",\"relation\":\"precedes\",\"weight\":1.0,\"properties\":null,"
                  "\"created_at\":null,\"updated_at\":null}");
    repo.write("g.ndjson", edge_head + "\",\"relation\":\"x\",\"weight\":null}");
    EXPECT_FALSE(read_edges_ndjson(edges));
    EXPECT_EQ(entities_ndjson_text({}), "");
}

// Tags are out of order and the times are set, so the canonical text has to sort the first and
// leave out the second. The edge points to kB, which has no entity here; hashing does not require
// its endpoints to be present.
KgArchive worked_example() {
    KgArchive a;
    a.namespace_ = "n";
    a.entities.push_back(ExportedEntity{id_of(kA),
                                        "concept",
                                        std::nullopt,
                                        "Vector index",
                                        std::nullopt,
                                        nlohmann::json::parse(R"({"rank":2,"origin":"notes"})"),
                                        {"search", "ann"},
                                        1,
                                        2});
    a.edges.push_back(ExportedEdge{id_of(kE), id_of(kA), id_of(kB), EdgeRelation::DependsOn, 0.75});
    return a;
}

TEST(ContentHash, CanonicalTextAndHash) {
    const KgArchive a = worked_example();
    // Only edges and entities are in the hashed text. Null description and entity_type are written
    // out, so changing how absent values are spelled would change the hash of existing content.
    const std::string expected =
        R"({"edges":[{"edge_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","relation":"depends_on","source":"0b6a1c52-3f4e-4d2a-9c1b-5e7f8a9b0c1d","target":"16fd2706-8baf-433b-82eb-8c7fada847da","weight":0.75}],"entities":[{"description":null,"entity_type":null,"id":"0b6a1c52-3f4e-4d2a-9c1b-5e7f8a9b0c1d","kind":"concept","name":"Vector index","properties":{"origin":"notes","rank":2},"tags":["ann","search"]}]})";
    EXPECT_EQ(*canonical_archive_json(a), expected);
    // SHA-256 of those bytes, computed apart from the code under test.
    EXPECT_EQ(content_hash(a)->text, "sha256:09141cd54d13b8510d28d50141ab0cd018cde8dbf33e1423491a79359c505b1d");
    EXPECT_EQ(*canonical_archive_json(KgArchive{}), R"({"edges":[],"entities":[]})");

    KgArchive other = a;  // times, header and order do not count
    other.namespace_ = "elsewhere";
    other.exported_at = 99;
    other.entities[0].created_at = 1234;
    other.entities[0].tags = {"ann", "search"};
    EXPECT_EQ(content_hash(other), content_hash(a));
    // Tags are sorted but not reduced to a set: a repeated "ann" is different content and gives a
    // different hash.
    other.entities[0].tags = {"ann", "search", "ann"};
    EXPECT_NE(content_hash(other), content_hash(a));

    KgArchive nan = a;
    // format_double would write NaN as null, so the hash must refuse the weight before it can pass
    // as a missing value.
    nan.edges[0].weight = std::nan("");
    EXPECT_EQ(content_hash(nan).error().to_string(), "internal: edge weight is not finite (NaN or Infinity): NaN");

    // Surrounding spaces are trimmed and the digits lowered, so one hash has one text form. The
    // length must be exactly 64 hex digits, and 63 fail.
    EXPECT_EQ(content_hash_from_hex(" " + std::string(64, 'A') + " ")->text, "sha256:" + std::string(64, 'a'));
    EXPECT_EQ(content_hash_from_hex(std::string(63, 'a')).error().to_string(),
              "invalid snapshot id: expected 64 hex chars, got \"" + std::string(63, 'a') + "\"");
    // The digits may be in upper case, but the "sha256:" prefix is matched exactly.
    EXPECT_EQ(parse_snapshot_id("SHA256:" + std::string(64, 'a')).error().to_string(),
              "invalid snapshot id: missing sha256: prefix in \"SHA256:" + std::string(64, 'a') + "\"");
}

TEST(NamespaceArchive, ReadsAndWritesBack) {
    // The input differs on purpose from what the writer produces: a urn:uuid: id, times with an
    // offset, an unknown "notes" key, null fields, no tags and an edge without an id.
    const std::string doc =
        std::string(
            R"({"format":"vantu-kg","version":"0.1","namespace":"n","exported_at":"2025-01-31T12:00:00+02:00","notes":[1],"entities":[{"id":"urn:uuid:)") +
        kA +
        R"(","kind":"concept","entity_type":null,"name":"","description":null,"properties":null,"created_at":"2025-01-31T12:00:00+02:00","updated_at":"2025-01-31T10:00:00.5Z"}],"edges":[{"source":")" +
        kA + R"(","target":")" + kB + R"(","relation":"part_of","weight":1}]})";
    auto a = parse_kg_archive(doc);
    ASSERT_TRUE(a) << a.error();
    // Here null fields are left out, unlike in the NDJSON files, while empty tags are written as a
    // list. 12:00 at +02:00 becomes 10:00Z, and the edge id is taken from the parsed archive
    // because it was generated while reading.
    EXPECT_EQ(
        write_kg_archive(*a),
        std::string(
            R"({"format":"vantu-kg","version":"0.1","namespace":"n","exported_at":"2025-01-31T10:00:00Z","entities":[{"id":")") +
            kA +
            R"(","kind":"concept","name":"","tags":[],"created_at":"2025-01-31T10:00:00Z","updated_at":"2025-01-31T10:00:00.500Z"}],"edges":[{"edge_id":")" +
            format_uuid(a->edges[0].edge_id) + R"(","source":")" + kA + R"(","target":")" + kB +
            R"(","relation":"part_of","weight":1.0}]})");
    EXPECT_NE(parse_kg_archive(doc)->edges[0].edge_id, a->edges[0].edge_id);  // a fresh id each reading

    EXPECT_NE(parse_kg_archive(R"({"version":"0.1"})").error().find("missing field `format`"), std::string::npos);
    EXPECT_FALSE(parse_kg_archive(""));
    std::string bad_relation = doc;
    // The archive reader wants the exact relation name; the adapter test below shows "Part-Of"
    // being accepted there.
    bad_relation.replace(bad_relation.find("part_of"), 7, "part-of");
    EXPECT_FALSE(parse_kg_archive(bad_relation));
}

TEST(AdapterInput, RecordsWarningsAndConversion) {
    EXPECT_EQ(parse_adapter_records("{}").error().to_string(), "parse error: expected a JSON array at the top level");
    EXPECT_FALSE(parse_adapter_records(""));
    // Items that are not objects cost a warning each and do not fail the parse. Record numbers
    // start at 0.
    auto odd = parse_adapter_records(R"([1, null, "x"])");
    EXPECT_EQ(odd->warnings, (std::vector<std::string>{"record 0: expected an object, got number; skipped",
                                                       "record 1: expected an object, got null; skipped",
                                                       "record 2: expected an object, got string; skipped"}));
    // Six records, numbered across both kinds: 0 to 2 are taken as entities, the empty object
    // among them, and 3 to 5 as edges because they have endpoints. Each entry holds its own value
    // or error, so a bad record does not stop the others.
    auto r = parse_adapter_records(
        std::string(R"([{}, {"name":"A","kind":"Concept","id":")") + kA +
        R"(","description":null,"tags":["x",1,"y"],"properties":{"a":1},"a":2,"owner":"b"},)" +
        R"({"name":"P","kind":"planet"},{"source":"s","target":"t"},)" + R"({"from":")" + kA + R"(","to":")" + kA +
        R"(","relation":"Part-Of","weight":1},{"source":"a","target":"b","relation":"enables","weight":1.5}])");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->entities.size(), 3u);
    EXPECT_EQ(r->entities[0].error().to_string(), "record 0: missing required field 'name'");
    EXPECT_EQ(r->entities[1]->kind, "concept");
    EXPECT_EQ(r->entities[1]->tags, (std::vector<std::string>{"x", "y"}));
    // Unknown top-level keys are folded into the properties and win over a nested key of the same
    // name: "a" ends as 2, not 1.
    EXPECT_EQ(r->entities[1]->properties, nlohmann::json::parse(R"({"a":2,"owner":"b"})"));
    EXPECT_EQ(r->entities[2].error().to_string(), "record 2: unknown entity kind 'planet'");
    // A null description counts as "not a string" and is warned about, just like the number among
    // the tags.
    EXPECT_EQ(r->warnings, (std::vector<std::string>{"record 1: 'description' is not a string; ignored",
                                                     "record 1: non-string tag value ignored"}));
    ASSERT_EQ(r->edges.size(), 3u);
    EXPECT_EQ(r->edges[0].error().to_string(), "record 3: missing required field 'relation'");
    // The relation is normalized from "Part-Of" to "part_of", and "from" and "to" serve as the
    // endpoints.
    EXPECT_EQ(r->edges[1]->relation, "part_of");
    EXPECT_EQ(r->edges[1]->weight, 1.0);
    EXPECT_EQ(r->edges[2].error().to_string(),
              "record 5: invalid value for field 'weight': must be finite and in [0.0, 1.0], got 1.5");

    auto lines = ndjson_lines_to_json_array("\n{\"a\":1}\nnot json\n");
    EXPECT_EQ(lines.error().message, "parse NDJSON line 3");
    EXPECT_EQ(*ndjson_lines_to_json_array("\n\n{\"a\": 1}\n"), "[{\"a\":1}]");

    // The edge ends at kB while only kA is an entity. Parsing accepts this; the conversion to an
    // archive is the step that checks endpoints.
    auto loose =
        parse_adapter_records(std::string(R"([{"name":"A","kind":"concept","id":")") + kA + R"("},{"source":")" + kA +
                              R"(","target":")" + kB + R"(","relation":"enables"}])");
    auto archive = adapter_records_to_archive("n", *loose);
    ASSERT_FALSE(archive);
    EXPECT_NE(archive.error().message.find(std::string("target ") + kB + " is not present in adapter entities"),
              std::string::npos);
}

}  // namespace
}  // namespace vantu::vcs
