// `kg export`, `kg import`, `kg status` and `sync` of the real program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ctl_harness.hpp"

namespace vantu::ctl_test {
namespace {

// Each test writes JSON or NDJSON input into the temporary home, runs the graph commands on it and
// checks summaries, errors and the files left behind. The tests lower down build archives as text
// with archive_of, archive_entity and archive_edge, and write_repository turns an exported archive
// into the folder layout that sync, status and validate read. Where input must be refused, the
// database's bytes are compared with a copy taken before, or the target must not exist at all. The
// ids are fixed, so that expected messages can quote them.
const std::string kA = "0b6a1c52-3f4e-4d2a-9c1b-5e7f8a9b0c1d";
const std::string kB = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kE = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A blank line follows the first record, and the second has a created_at that is no timestamp. The
// sync in StatusAndSync takes both in its stride and counts two entities.
const std::string kEntities =
    "{\"id\":\"" + kA + "\",\"kind\":\"concept\",\"name\":\"Vector index\",\"tags\":[\"search\",\"ann\"]}\n\n" +
    "{\"id\":\"" + kB + "\",\"kind\":\"document\",\"name\":\"B\",\"description\":\"d\",\"created_at\":\"yesterday\"}\n";
// The relation is spelled Part-Of here and part_of in archive_edge. Sync accepts this spelling,
// while a relation it does not know, such as knows, is refused.
const std::string kEdges = "{\"edge_id\":\"" + kE + "\",\"source\":\"" + kA + "\",\"target\":\"" + kB +
                           "\",\"relation\":\"Part-Of\",\"weight\":0.5}\n";

TEST(VantuctlKg, ExportImportExportGivesIdenticalFiles) {
    Ctl ctl;
    const fs::path input = ctl.home() / "in.json";
    write_file(input, "[{\"id\":\"" + kA + "\",\"name\":\"A\",\"kind\":\"concept\",\"description\":null}," +
                          "{\"id\":\"" + kB + "\",\"name\":\"B\",\"kind\":\"resource\"}," + "{\"edge_id\":\"" + kE +
                          "\",\"source\":\"" + kA + "\",\"target\":\"" + kA + "\",\"relation\":\"enables\"}]");
    // An adapter kind outside the core kinds is refused by the adapter.
    Outcome refused =
        ctl.run({"kg", "import", input.string(), "--format", "json", "--db", (ctl.home() / "a.db").string()});
    EXPECT_EQ(refused.status, 1);
    // The adapter counts records from 0, so the second object of the array is record 1.
    EXPECT_NE(refused.err.find("record 1: unknown entity kind 'resource'"), std::string::npos) << refused.err;

    // Same path, new content: the kind of B is now one the adapter knows, and the edge leads to B
    // instead of back to A.
    write_file(input, "[{\"id\":\"" + kA + "\",\"name\":\"A\",\"kind\":\"concept\",\"description\":null}," +
                          "{\"id\":\"" + kB + "\",\"name\":\"B\",\"kind\":\"person\"}," + "{\"edge_id\":\"" + kE +
                          "\",\"source\":\"" + kA + "\",\"target\":\"" + kB + "\",\"relation\":\"enables\"}]");
    const std::string a_db = (ctl.home() / "a.db").string();
    Outcome imported = ctl.run({"kg", "import", input.string(), "--format", "json", "--verbose", "--db", a_db});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "{\"entities_imported\":2,\"edges_imported\":1,\"edges_skipped\":0}\n");
    // A null description counts as one that is not a string: the field is dropped with a warning
    // and the record is still imported.
    EXPECT_EQ(imported.err, "warning: record 0: 'description' is not a string; ignored\n");

    const fs::path first = ctl.home() / "out" / "first.json";
    ASSERT_EQ(ctl.run({"kg", "export", "--output", first.string(), "--db", a_db}).status, 0);
    // An archive with a kind the knowledge-graph pack stores round-trips too.
    std::string text = read_file(first);
    // The 8 is the length of person with its two quotation marks. The edit gives the archive the
    // very kind that the json adapter refused above, so the import below shows that archives take
    // more kinds than the adapter does.
    text.replace(text.find("\"person\""), 8, "\"resource\"");
    write_file(first, text);
    const std::string b_db = (ctl.home() / "b.db").string();
    // Without --format the file is read as an archive. The records go into the namespace given on
    // the command line, whichever one the archive names.
    Outcome again = ctl.run({"kg", "import", first.string(), "--db", b_db, "--namespace", "copy"});
    EXPECT_EQ(again.out, "{\"entities_imported\":2,\"edges_imported\":1,\"edges_skipped\":0}\n") << again.err;
    const fs::path second = ctl.home() / "second.json";
    ASSERT_EQ(ctl.run({"kg", "export", "--output", second.string(), "--db", b_db, "--namespace", "copy"}).status, 0);
    // The export time and the namespace differ between the two files, so they are taken out. The
    // rest must agree in the order of its keys and lists too, since ordered_json keeps the order
    // of the text.
    auto strip = [](std::string s) {
        auto j = nlohmann::ordered_json::parse(s);
        j.erase("exported_at");
        j.erase("namespace");
        return j.dump();
    };
    EXPECT_EQ(strip(read_file(second)), strip(text));
    for (const auto& e : fs::directory_iterator(ctl.home() / "out"))
        EXPECT_EQ(e.path().filename(), "first.json");  // no in-progress file left

    // The same ids in another namespace of b.db: refused, nothing written.
    Outcome foreign = ctl.run({"kg", "import", first.string(), "--db", b_db, "--namespace", "other"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "Error: import archive " + first.string() + "\n\nCaused by:\n    invalid input: entity " +
                               kA + " belongs to another namespace\n");
    Outcome empty =
        ctl.run({"kg", "export", "--output", "-", "--db", b_db, "--namespace", "other"}, {.cwd = ctl.home()});
    // The dash is an ordinary file name in the working folder here, not a sign for standard
    // output. The empty list also shows that the refused import stored no entity under other.
    EXPECT_EQ(nlohmann::json::parse(read_file(ctl.home() / "-"))["entities"].size(), 0u);

    // NDJSON adapter input, and an archive edge whose end is no entity here.
    const fs::path lines = ctl.home() / "in.ndjson";
    // Blank lines are skipped and not counted. The record with the numeric tag stands on the
    // fourth line but is the second record, so its warning says record 1.
    write_file(lines, "\n{\"name\":\"C\",\"kind\":\"org\"}\n\n{\"name\":\"D\",\"kind\":\"Paper\",\"tags\":[1]}\n");
    Outcome ndjson = ctl.run({"kg", "import", lines.string(), "--format", "ndjson", "--verbose", "--db", a_db});
    EXPECT_EQ(ndjson.out, "{\"entities_imported\":2,\"edges_imported\":0,\"edges_skipped\":0}\n");
    EXPECT_EQ(ndjson.err, "warning: record 1: non-string tag value ignored\n");
    const fs::path loose = ctl.home() / "loose.json";
    // The source is an entity of a.db, but the target id belongs only to an edge there, so no
    // entity is found for it. The edge is counted as skipped and the import carries on.
    write_file(loose,
               "{\"format\":\"vantu-kg\",\"version\":\"0.1\",\"namespace\":\"x\",\"exported_at\":"
               "\"2025-01-31T09:30:00Z\",\"entities\":[],\"edges\":[{\"source\":\"" +
                   kA + "\",\"target\":\"" + kE + "\",\"relation\":\"enables\",\"weight\":1}]}");
    Outcome skipped = ctl.run({"kg", "import", loose.string(), "--db", a_db});
    EXPECT_EQ(skipped.out, "{\"entities_imported\":0,\"edges_imported\":0,\"edges_skipped\":1}\n");
    EXPECT_NE(skipped.err.find("import_kg: skipping edge \u2014 target entity not found in namespace local"),
              std::string::npos)
        << skipped.err;

    // Refusing to overwrite the database, also through another spelling of it.
    const std::string before = read_file(a_db);
    // The child runs in the home folder, so ./a.db and the full --db path lead to the same file
    // although their texts differ. The message repeats both as they were typed.
    Outcome self = ctl.run({"kg", "export", "--output", "./a.db", "--db", a_db}, {.cwd = ctl.home()});
    EXPECT_EQ(self.status, 1);
    EXPECT_EQ(self.err, "Error: refusing to export: --output ./a.db resolves to the --db path " + a_db +
                            " (would overwrite the database)\n");
    EXPECT_EQ(read_file(a_db), before);

    // The files kept beside the database too, beside the path as given or
    // beside the file a link resolves to; nothing is written.
    fs::create_symlink(a_db, ctl.home() / "link.db");
    // Listed after the link is made, so that the link belongs to the expected content.
    const auto files_before = files_in(ctl.home());
    // The first four rows name files beside the database path itself, in relative, dotted and full
    // spelling. The last two go through the link: a.db-wal lies beside the file the link leads to,
    // link.db-wait beside the link. Both places have to be guarded.
    const struct {
        std::string output;
        std::string db;
        std::string suffix;
    } companions[] = {
        {"a.db-wal", a_db, "-wal"},      {"./a.db-shm", a_db, "-shm"},    {"a.db-journal", a_db, "-journal"},
        {a_db + "-wait", a_db, "-wait"}, {"a.db-wal", "link.db", "-wal"}, {"link.db-wait", "link.db", "-wait"},
    };
    for (const auto& c : companions) {
        SCOPED_TRACE(c.output + " of " + c.db);
        Outcome refused = ctl.run({"kg", "export", "--output", c.output, "--db", c.db}, {.cwd = ctl.home()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "Error: refusing to export: --output " + c.output + " resolves to the " + c.suffix +
                                   " file of the --db path " + c.db + " (would overwrite a file of the database)\n");
        EXPECT_EQ(read_file(a_db), before);
        EXPECT_EQ(files_in(ctl.home()), files_before);
    }
}

TEST(VantuctlKg, StatusAndSync) {
    Ctl ctl;
    const fs::path repo = ctl.home() / "repo";
    const std::string db = (ctl.home() / "data" / "graph.db").string();
    write_file(repo / ".vantu" / "kg" / "entities.ndjson", kEntities);
    write_file(repo / ".vantu" / "kg" / "edges.ndjson", kEdges);

    Outcome synced = ctl.run({"sync", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(synced.out, "{\"entities\":2,\"edges\":1,\"db_path\":\"" + db + "\"}\n");
    // The new database is built beside the target under a name ending in .tmp, and nothing of that
    // may remain once the target is in place.
    EXPECT_FALSE(fs::exists(db + ".tmp"));
    EXPECT_FALSE(fs::exists(db + ".tmp-wait"));
    EXPECT_FALSE(fs::exists(db + "-wal"));

    Outcome clean = ctl.run({"kg", "status", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(clean.status, 0) << clean.err;
    auto report = nlohmann::json::parse(clean.out);
    EXPECT_EQ(report["clean"], true) << clean.out;

    write_file(repo / ".vantu" / "kg" / "edges.ndjson", "");
    Outcome dirty = ctl.run({"kg", "status", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(nlohmann::json::parse(dirty.out)["clean"], false);
    // Only the repository changed, so the hash of the database side must be the one from the clean
    // report.
    EXPECT_EQ(nlohmann::json::parse(dirty.out)["db_hash"], report["db_hash"]);

    // Sync counts records from 1 and passes over blank lines: the valid edge on the third line is
    // record 1, and the one with the unknown relation on the fourth line is record 2. The last
    // line has no newline at its end and is read all the same.
    write_file(repo / ".vantu" / "kg" / "edges.ndjson", "\n\n" + kEdges + "{\"edge_id\":\"" + kE + "\",\"source\":\"" +
                                                            kA + "\",\"target\":\"" + kB +
                                                            "\",\"relation\":\"knows\"}");
    Outcome bad = ctl.run({"sync", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    // Only the beginning is compared, so further causes may follow the first one.
    EXPECT_EQ(
        bad.err.rfind("Error: sync failed for repo=" + repo.string() + " db=" + db +
                          "\n\nCaused by:\n    0: invalid edge relation \"knows\" at record 2 \u2014 sync aborted "
                          "before any DB write\n",
                      0),
        0u)
        << bad.err;
    write_file(repo / ".vantu" / "kg" / "edges.ndjson", kEdges);

    // Another process reading the target holds it: the sync refuses and leaves it alone.
    sqlite3* reader = nullptr;
    // This connection plays the other process. In SQLite a plain BEGIN takes no lock yet; it is
    // the SELECT that starts the read transaction, which then stays open until the COMMIT below.
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "PRAGMA journal_mode=WAL; BEGIN; SELECT count(*) FROM entities;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Taken after the switch to WAL mode, because that switch itself changes the database file.
    const std::string held = read_file(db);
    Outcome in_use = ctl.run({"sync", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_NE(in_use.err.find("target database is in use"), std::string::npos) << in_use.err;
    EXPECT_EQ(read_file(db), held);
    for (const char* made : {".tmp", ".tmp-wal", ".tmp-shm", ".tmp-journal", ".tmp-wait"})
        EXPECT_FALSE(fs::exists(db + made)) << made;  // the refusal removes what it built
    // The reader has to let go before the last sync, which shows that the earlier refusal was only
    // due to the open transaction and left nothing in the way.
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    Outcome after = ctl.run({"sync", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(after.status, 0) << after.err;
}

const std::string kC = "9f1c2a3b-4d5e-4f60-8a7b-1c2d3e4f5a6b";

// Both arguments are placed between the brackets as they are, so callers join several records with
// commas, and an empty string gives an empty list.
std::string archive_of(const std::string& entities, const std::string& edges) {
    return "{\"format\":\"vantu-kg\",\"version\":\"0.1\",\"namespace\":\"x\",\"exported_at\":"
           "\"2025-01-31T09:30:00Z\",\"entities\":[" +
           entities + "],\"edges\":[" + edges + "]}";
}

// The properties argument is raw JSON, not text to be quoted: "[[]]" becomes "properties":[[]].
// When it is empty the key is left out altogether.
std::string archive_entity(const std::string& id, const std::string& name, const std::string& properties = "") {
    return "{\"id\":\"" + id + "\",\"kind\":\"concept\",\"name\":\"" + name + "\"" +
           (properties.empty() ? "" : ",\"properties\":" + properties) +
           ",\"created_at\":\"2025-01-31T09:30:00Z\",\"updated_at\":\"2025-01-31T09:30:00Z\"}";
}

std::string archive_edge(const std::string& id, const std::string& source, const std::string& target,
                         const std::string& relation = "part_of") {
    return "{\"edge_id\":\"" + id + "\",\"source\":\"" + source + "\",\"target\":\"" + target + "\",\"relation\":\"" +
           relation + "\",\"weight\":0.5}";
}

// The archive's records as repository files.
void write_repository(const fs::path& repo, const nlohmann::json& archive) {
    std::string entities, edges;
    // dump without an indent writes no line breaks, so each record stays on one line, as NDJSON
    // requires.
    for (const auto& e : archive["entities"]) entities += e.dump() + "\n";
    for (const auto& e : archive["edges"]) edges += e.dump() + "\n";
    write_file(repo / ".vantu" / "kg" / "entities.ndjson", entities);
    write_file(repo / ".vantu" / "kg" / "edges.ndjson", edges);
}

// The depth is the number of arrays one inside the other: nested(3) gives [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An edge goes with the graph only when both of its ends are live entities:
// export, status, sync and import keep that one rule, and what they write
// passes `kg validate`.
TEST(VantuctlKg, EdgesToDeletedEntitiesFollowOneRule) {
    Ctl ctl;
    const std::string db = (ctl.home() / "g.db").string();
    const fs::path input = ctl.home() / "in.json";
    const std::string k_ab = "5d3a0b1e-7c2f-4e8d-9a6b-0c1d2e3f4a5b";
    // Three entities and two edges, one from C to A and one from A to B. When B is deleted below,
    // only the second edge may go.
    write_file(input,
               archive_of(archive_entity(kA, "A") + "," + archive_entity(kB, "B") + "," + archive_entity(kC, "C"),
                          archive_edge(kE, kC, kA) + "," + archive_edge(k_ab, kA, kB)));
    Outcome imported = ctl.run({"kg", "import", input.string(), "--db", db});
    ASSERT_EQ(imported.out, "{\"entities_imported\":3,\"edges_imported\":2,\"edges_skipped\":0}\n") << imported.err;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // Sets the deletion mark directly. The row of B and the edge leading to it both stay in their
    // tables, so the commands have to leave them out when they read.
    ASSERT_EQ(sqlite3_exec(raw, ("UPDATE entities SET deleted_at = 1 WHERE id = '" + kB + "'").c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    // Export leaves out the edge whose target is deleted; its repository passes validation.
    const fs::path out = ctl.home() / "out.json";
    ASSERT_EQ(ctl.run({"kg", "export", "--output", out.string(), "--db", db}).status, 0);
    const auto exported = nlohmann::json::parse(read_file(out));
    ASSERT_EQ(exported["entities"].size(), 2u);
    ASSERT_EQ(exported["edges"].size(), 1u);
    // This is the edge from C to A, whose two ends are still live.
    EXPECT_EQ(exported["edges"][0]["edge_id"], kE);
    const fs::path repo = ctl.home() / "repo";
    write_repository(repo, exported);
    Outcome valid = ctl.run({"kg", "validate", "--repo", repo.string(), "--no-rules"});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

    // Status compares the same graph: clean.
    Outcome status = ctl.run({"kg", "status", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(nlohmann::json::parse(status.out)["clean"], true) << status.out << status.err;

    // The repository with an edge to an entity it lacks fails validation; sync
    // leaves that edge out and counts what it stored.
    write_file(repo / ".vantu" / "kg" / "edges.ndjson",
               read_file(repo / ".vantu" / "kg" / "edges.ndjson") + archive_edge(k_ab, kA, kB) + "\n");
    EXPECT_EQ(ctl.run({"kg", "validate", "--repo", repo.string(), "--no-rules"}).status, 1);
    const std::string synced_db = (ctl.home() / "synced.db").string();
    Outcome synced = ctl.run({"sync", "--repo", repo.string(), "--db", synced_db});
    EXPECT_EQ(synced.status, 0) << synced.err;
    EXPECT_EQ(synced.out, "{\"entities\":2,\"edges\":1,\"db_path\":\"" + synced_db + "\"}\n");
    EXPECT_NE(synced.err.find("sync: skipping edge \u2014 target entity not found in namespace local"),
              std::string::npos)
        << synced.err;
    // The repository file still lists the edge to B, while the synced database does not hold it. A
    // clean result means that status leaves such an edge out on the repository side too.
    Outcome synced_status = ctl.run({"kg", "status", "--repo", repo.string(), "--db", synced_db});
    EXPECT_EQ(nlohmann::json::parse(synced_status.out)["clean"], true) << synced_status.out << synced_status.err;

    // Import into the database where B is deleted: without B in the archive the
    // edge to B is left out.
    write_file(input, archive_of(archive_entity(kA, "A"), archive_edge(k_ab, kA, kB)));
    Outcome skipped = ctl.run({"kg", "import", input.string(), "--db", db});
    EXPECT_EQ(skipped.out, "{\"entities_imported\":1,\"edges_imported\":0,\"edges_skipped\":1}\n") << skipped.err;
}

// One nesting limit: a value may nest 128 levels wherever it is read or
// written; deeper input is refused by every reader before anything is written,
// and what is stored exports to an archive that imports again.
TEST(VantuctlKg, DeeplyNestedInputIsRefusedAndNothingWritten) {
    Ctl ctl;
    const std::string db = (ctl.home() / "g.db").string();
    const fs::path input = ctl.home() / "in.json";
    // Exactly at the limit: 128 levels must pass, while 129 is among the refused cases below.
    write_file(input, archive_of(archive_entity(kA, "A", nested(128)), ""));
    Outcome deepest = ctl.run({"kg", "import", input.string(), "--db", db});
    ASSERT_EQ(deepest.status, 0) << deepest.err;
    const fs::path out = ctl.home() / "out.json";
    ASSERT_EQ(ctl.run({"kg", "export", "--output", out.string(), "--db", db}).status, 0);
    Outcome again = ctl.run({"kg", "import", out.string(), "--db", db});
    // The entity is already stored in this namespace, which is no obstacle, unlike an id held by
    // another namespace; it is counted again.
    EXPECT_EQ(again.out, "{\"entities_imported\":1,\"edges_imported\":0,\"edges_skipped\":0}\n") << again.err;
    // Taken after the accepted imports, so any later difference comes from a case that should have
    // been refused.
    const std::string before = read_file(db);

    struct Case {
        const char* name;
        std::vector<std::string> args;  // the input file follows
        std::string text;
    };
    // Left open after the last key; the repository part below adds the nested value and the
    // closing brace.
    const std::string line = "{\"id\":\"" + kB + "\",\"kind\":\"concept\",\"name\":\"B\",\"properties\":";
    // The depths lie one above the limit, well above it, and far beyond it, where a reader that
    // recursed without a limit could run out of stack. The ndjson case nests under the key x
    // instead of properties, so the limit must hold for other keys too.
    const std::vector<Case> cases = {
        {"archive 100,000 deep", {"kg", "import"}, archive_of(archive_entity(kB, "B", nested(100'000)), "")},
        {"archive 513 deep", {"kg", "import"}, archive_of(archive_entity(kB, "B", nested(513)), "")},
        {"archive 129 deep", {"kg", "import"}, archive_of(archive_entity(kB, "B", nested(129)), "")},
        {"json records 100,000 deep",
         {"kg", "import", "--format", "json"},
         "[{\"name\":\"B\",\"kind\":\"concept\",\"properties\":{\"p\":" + nested(100'000) + "}}]"},
        {"ndjson records 513 deep",
         {"kg", "import", "--format", "ndjson"},
         "{\"name\":\"B\",\"kind\":\"concept\",\"x\":" + nested(513) + "}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(input, c.text);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {input.string(), "--db", db});
        Outcome refused = ctl.run(args);
        EXPECT_EQ(refused.status, 1);
        // The number is left out of the comparison; the next check names the limit for a value,
        // which is the same for all the cases.
        EXPECT_NE(refused.err.find("nesting deeper than"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("a value may nest at most 128 levels"), std::string::npos) << refused.err;
        EXPECT_EQ(read_file(db), before);
    }

    // The repository readers: sync and status.
    const fs::path repo = ctl.home() / "repo";
    write_file(repo / ".vantu" / "kg" / "entities.ndjson", line + nested(100'000) + "}\n");
    const std::string synced_db = (ctl.home() / "synced.db").string();
    Outcome sync = ctl.run({"sync", "--repo", repo.string(), "--db", synced_db});
    EXPECT_EQ(sync.status, 1);
    EXPECT_NE(sync.err.find("parsing entity at line 1"), std::string::npos) << sync.err;
    // The record's own braces take one level, so 128 levels for the value make 129 for the whole
    // line.
    EXPECT_NE(sync.err.find("nesting deeper than 129 levels"), std::string::npos) << sync.err;
    // The input is refused while it is being read, so no target file has come into being.
    EXPECT_FALSE(fs::exists(synced_db));
    Outcome status = ctl.run({"kg", "status", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.err.find("nesting deeper than 129 levels"), std::string::npos) << status.err;
}

// Ids are unique in an archive and in the repository files: one given twice is
// refused before anything is written; summaries count the rows stored.
TEST(VantuctlKg, RepeatedIdsAreRefusedAndSummariesCountStoredRows) {
    Ctl ctl;
    const std::string db = (ctl.home() / "g.db").string();
    const fs::path input = ctl.home() / "in.json";
    write_file(
        input,
        archive_of(archive_entity(kA, "A") + "," + archive_entity(kB, "B") + "," + archive_entity(kA, "A again"), ""));
    Outcome refused = ctl.run({"kg", "import", input.string(), "--db", db});
    EXPECT_EQ(refused.status, 1);
    // Positions count from 1 here, unlike the record numbers of the adapters: the repeated id
    // stands first and third.
    EXPECT_NE(
        refused.err.find("invalid input: entity " + kA + " is given twice (entities 1 and 3); ids must be unique"),
        std::string::npos)
        << refused.err;
    // An export of the same database shows that the refusal covered the whole archive: neither B
    // nor the first of the two records with the repeated id was stored.
    const fs::path out = ctl.home() / "out.json";
    ASSERT_EQ(ctl.run({"kg", "export", "--output", out.string(), "--db", db}).status, 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(out))["entities"].size(), 0u);

    // The second edge has its ends swapped, so the two differ in all but their id; the id alone is
    // enough for the refusal.
    write_file(input, archive_of(archive_entity(kA, "A") + "," + archive_entity(kB, "B"),
                                 archive_edge(kE, kA, kB) + "," + archive_edge(kE, kB, kA)));
    Outcome edges = ctl.run({"kg", "import", input.string(), "--db", db});
    EXPECT_EQ(edges.status, 1);
    EXPECT_NE(edges.err.find("edge " + kE + " is given twice (edges 1 and 2)"), std::string::npos) << edges.err;

    // Two edges of one triple are one stored row.
    write_file(input, archive_of(archive_entity(kA, "A") + "," + archive_entity(kB, "B"),
                                 archive_edge(kE, kA, kB) + "," + archive_edge(kC, kA, kB)));
    // The two edges have different ids but the same source, relation and target, so they pass the
    // check for repeated ids. The summary says 1 because it counts stored rows, not records read.
    Outcome folded = ctl.run({"kg", "import", input.string(), "--db", db});
    EXPECT_EQ(folded.out, "{\"entities_imported\":2,\"edges_imported\":1,\"edges_skipped\":0}\n") << folded.err;

    const fs::path repo = ctl.home() / "repo";
    // Doubling the text gives the records A, B, A, B, so the first repeat is between records 1 and
    // 3; the blank lines in between do not count.
    write_file(repo / ".vantu" / "kg" / "entities.ndjson", kEntities + kEntities);
    const std::string synced_db = (ctl.home() / "synced.db").string();
    Outcome sync = ctl.run({"sync", "--repo", repo.string(), "--db", synced_db});
    EXPECT_EQ(sync.status, 1);
    EXPECT_NE(sync.err.find("entity " + kA + " is given twice (records 1 and 3); ids must be unique"),
              std::string::npos)
        << sync.err;
    EXPECT_FALSE(fs::exists(synced_db));
}

// A value option followed by another option of the command: a usage error,
// and no file named after the option word.
TEST(VantuctlKg, OptionWithoutItsValueWritesNothing) {
    Ctl ctl;
    // In each case an option word stands where a value belongs. In the second, the first --db
    // follows --output directly, and the later --db with g.db is complete, yet the command must
    // still refuse and create neither file.
    for (const auto& args : std::vector<std::vector<std::string>>{{"sync", "--db", "--namespace"},
                                                                  {"kg", "export", "--output", "--db", "--db", "g.db"},
                                                                  {"engine", "list", "--db", "--human"}}) {
        // Run inside the home folder, so that a file wrongly named after an option would land
        // where the last loop looks for it.
        Outcome refused = ctl.run(args, {.cwd = ctl.home()});
        // Status 2 marks a command line that was not understood, as opposed to the 1 of a command
        // that ran and failed.
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("a value is required for"), std::string::npos) << refused.err;
    }
    for (const char* name : {"--namespace", "--db", "--human", "g.db"}) EXPECT_FALSE(fs::exists(ctl.home() / name));
}

}  // namespace
}  // namespace vantu::ctl_test
