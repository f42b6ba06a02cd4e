// `kg export`, `kg import`, `kg status` and `sync` of the real program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "ctl_harness.hpp"

namespace vantu::ctl_test {
namespace {

const std::string kA = "0b6a1c52-3f4e-4d2a-9c1b-5e7f8a9b0c1d";
const std::string kB = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string kE = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

const std::string kEntities =
    "{\"id\":\"" + kA + "\",\"kind\":\"concept\",\"name\":\"Vector index\",\"tags\":[\"search\",\"ann\"]}\n\n" +
    "{\"id\":\"" + kB + "\",\"kind\":\"document\",\"name\":\"B\",\"description\":\"d\",\"created_at\":\"yesterday\"}\n";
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
    EXPECT_NE(refused.err.find("record 1: unknown entity kind 'resource'"), std::string::npos) << refused.err;

    write_file(input, "[{\"id\":\"" + kA + "\",\"name\":\"A\",\"kind\":\"concept\",\"description\":null}," +
                          "{\"id\":\"" + kB + "\",\"name\":\"B\",\"kind\":\"person\"}," + "{\"edge_id\":\"" + kE +
                          "\",\"source\":\"" + kA + "\",\"target\":\"" + kB + "\",\"relation\":\"enables\"}]");
    const std::string a_db = (ctl.home() / "a.db").string();
    Outcome imported = ctl.run({"kg", "import", input.string(), "--format", "json", "--verbose", "--db", a_db});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, "{\"entities_imported\":2,\"edges_imported\":1,\"edges_skipped\":0}\n");
    EXPECT_EQ(imported.err, "warning: record 0: 'description' is not a string; ignored\n");

    const fs::path first = ctl.home() / "out" / "first.json";
    ASSERT_EQ(ctl.run({"kg", "export", "--output", first.string(), "--db", a_db}).status, 0);
    // An archive with a kind the knowledge-graph pack stores round-trips too.
    std::string text = read_file(first);
    text.replace(text.find("\"person\""), 8, "\"resource\"");
    write_file(first, text);
    const std::string b_db = (ctl.home() / "b.db").string();
    Outcome again = ctl.run({"kg", "import", first.string(), "--db", b_db, "--namespace", "copy"});
    EXPECT_EQ(again.out, "{\"entities_imported\":2,\"edges_imported\":1,\"edges_skipped\":0}\n") << again.err;
    const fs::path second = ctl.home() / "second.json";
    ASSERT_EQ(ctl.run({"kg", "export", "--output", second.string(), "--db", b_db, "--namespace", "copy"}).status, 0);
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
    EXPECT_EQ(nlohmann::json::parse(read_file(ctl.home() / "-"))["entities"].size(), 0u);

    // NDJSON adapter input, and an archive edge whose end is no entity here.
    const fs::path lines = ctl.home() / "in.ndjson";
    write_file(lines, "\n{\"name\":\"C\",\"kind\":\"org\"}\n\n{\"name\":\"D\",\"kind\":\"Paper\",\"tags\":[1]}\n");
    Outcome ndjson = ctl.run({"kg", "import", lines.string(), "--format", "ndjson", "--verbose", "--db", a_db});
    EXPECT_EQ(ndjson.out, "{\"entities_imported\":2,\"edges_imported\":0,\"edges_skipped\":0}\n");
    EXPECT_EQ(ndjson.err, "warning: record 1: non-string tag value ignored\n");
    const fs::path loose = ctl.home() / "loose.json";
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
    Outcome self = ctl.run({"kg", "export", "--output", "./a.db", "--db", a_db}, {.cwd = ctl.home()});
    EXPECT_EQ(self.status, 1);
    EXPECT_EQ(self.err, "Error: refusing to export: --output ./a.db resolves to the --db path " + a_db +
                            " (would overwrite the database)\n");
    EXPECT_EQ(read_file(a_db), before);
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
    EXPECT_FALSE(fs::exists(db + ".tmp"));
    EXPECT_FALSE(fs::exists(db + "-wal"));

    Outcome clean = ctl.run({"kg", "status", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(clean.status, 0) << clean.err;
    auto report = nlohmann::json::parse(clean.out);
    EXPECT_EQ(report["clean"], true) << clean.out;

    write_file(repo / ".vantu" / "kg" / "edges.ndjson", "");
    Outcome dirty = ctl.run({"kg", "status", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(nlohmann::json::parse(dirty.out)["clean"], false);
    EXPECT_EQ(nlohmann::json::parse(dirty.out)["db_hash"], report["db_hash"]);

    write_file(repo / ".vantu" / "kg" / "edges.ndjson", "\n\n" + kEdges + "{\"edge_id\":\"" + kE + "\",\"source\":\"" +
                                                            kA + "\",\"target\":\"" + kB +
                                                            "\",\"relation\":\"knows\"}");
    Outcome bad = ctl.run({"sync", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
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
    ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "PRAGMA journal_mode=WAL; BEGIN; SELECT count(*) FROM entities;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    const std::string held = read_file(db);
    Outcome in_use = ctl.run({"sync", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_NE(in_use.err.find("target database is in use"), std::string::npos) << in_use.err;
    EXPECT_EQ(read_file(db), held);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    Outcome after = ctl.run({"sync", "--repo", repo.string(), "--db", db});
    EXPECT_EQ(after.status, 0) << after.err;
}

}  // namespace
}  // namespace vantu::ctl_test
