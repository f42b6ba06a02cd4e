// The backend, database, pack, engine and vector commands of the real
// program, on database files in a temporary home.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "ctl_harness.hpp"
#include "vantu/db/migrations.hpp"

namespace vantu::ctl_test {
namespace {

// Each test makes its own Ctl, runs commands through it and compares the exit status and mostly
// the exact text of both streams. Between runs exec_sql edits a database file directly, to reach
// states such as an older schema or a damaged history. Where a command must not write, the test
// takes the file's bytes and the folder's listing first and compares them afterwards. Expected
// schema versions are built from kLatest, so a new migration does not change the texts by hand.
const std::string kLatest = std::to_string(MIGRATIONS.back().version);

// Opens the file with SQLite directly, outside the program under test. A failed ASSERT returns
// from this helper alone, so the calling test goes on, though it is already marked as failed.
void exec_sql(const fs::path& db, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    // SQLite allocates the message, so it has to be freed here; after a success it is still null,
    // which sqlite3_free accepts.
    sqlite3_free(message);
    // Some callers read the file's bytes and list its folder right afterwards, so the connection
    // must be closed before this returns.
    sqlite3_close(raw);
}

TEST(VantuctlBackend, ListAndInfo) {
    Ctl ctl;
    // Where the program keeps its database when no --db is given; it follows from HOME, which Ctl
    // points at its own folder.
    const std::string path = (ctl.home() / ".vantu" / "vantu-graph.db").string();
    Outcome list = ctl.run({"backend", "list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "{\"backends\":[\"main\"],\"count\":1,\"primary\":\"main\"}\n");
    EXPECT_TRUE(fs::exists(path));  // opened as any start-up does

    EXPECT_EQ(ctl.run({"backend", "list", "--human"}).out, "Registered backends (1):\n  main [primary]\n");
    EXPECT_EQ(ctl.run({"backend", "info", "main"}).out,
              "{\"name\":\"main\",\"path\":\"" + path + "\",\"primary\":true}\n");
    EXPECT_EQ(ctl.run({"backend", "info", "main", "--human"}).out,
              "backend: main\n  primary: true\n  path:    " + path + "\n");

    // MAIN shows that names are matched by case. The empty name is looked up like any other, and
    // its message has two spaces in a row: "backend  is not registered".
    for (const std::string name : {"MAIN", ""}) {
        Outcome missing = ctl.run({"backend", "info", name});
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.out, "");
        EXPECT_EQ(missing.err, "Error: backend " + name + " is not registered\n");
    }

    // With HOME removed there is no default path, so the backend falls back to a database in
    // memory. Ctl still owns a home folder, and it must stay empty.
    Ctl homeless;
    Outcome memory = homeless.run({"backend", "info", "main"}, {.env = {{"HOME", std::nullopt}}});
    EXPECT_EQ(memory.out, "{\"name\":\"main\",\"path\":\":memory:\",\"primary\":true}\n");
    EXPECT_TRUE(files_in(homeless.home()).empty());
}

TEST(VantuctlDb, FreshCurrentAndBehindDatabases) {
    Ctl ctl;
    const fs::path db = ctl.home() / "data" / "g.db";
    // The pending count is the latest version minus the applied one, here 0, so both numbers are
    // the same. This holds as long as versions are numbered from 1 without gaps.
    const std::string behind_all =
        "{\"current\":false,\"current_version\":0,\"latest_version\":" + kLatest + ",\"pending\":" + kLatest + "}\n";
    // Fresh: reported, never created.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"db", "check", "--db", db.string()}, {"db", "migrate", "--dry-run", "--db", db.string()}}) {
        Outcome fresh = ctl.run(args);
        EXPECT_EQ(fresh.status, 0);
        EXPECT_EQ(fresh.out, behind_all);
    }
    // With --check a schema that is behind gives status 1, but the report still goes to standard
    // output; only the error line goes to standard error.
    Outcome strict = ctl.run({"db", "migrate", "--check", "--human", "--db", db.string()});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "main:    V0 (behind \u2014 run: vantuctl db migrate)\n");
    EXPECT_EQ(strict.err, "Error: schema is behind: V0 applied, V" + kLatest +
                              " is current \u2014 run `vantuctl db migrate` to bring the schema up to date\n");
    // Looks for the folder rather than the file, so a side file or a folder made on the way would
    // be noticed too.
    EXPECT_FALSE(fs::exists(db.parent_path()));

    // Migrated: current.
    Outcome migrated = ctl.run({"db", "migrate", "--db", db.string()});
    // The runs above left no folder behind, so this one has to create both the folder and the
    // file.
    EXPECT_EQ(migrated.status, 0);
    EXPECT_EQ(migrated.out,
              "{\"applied_version\":" + kLatest + ",\"current\":true,\"latest_version\":" + kLatest + "}\n");
    // A second migrate finds nothing left to apply and reports the same version again.
    EXPECT_EQ(ctl.run({"db", "migrate", "--human", "--db", db.string()}).out,
              "schema migrated: version " + kLatest + " of " + kLatest + " (current)\n");
    Outcome current = ctl.run({"db", "check", "--strict", "--db", db.string()});
    EXPECT_EQ(current.status, 0);
    EXPECT_EQ(current.out, "{\"current\":true,\"current_version\":" + kLatest + ",\"latest_version\":" + kLatest +
                               ",\"pending\":0}\n");
    EXPECT_EQ(ctl.run({"db", "migrate", "--check", "--human", "--db", db.string()}).out,
              "main:    V" + kLatest + " (current)\n");

    // Behind: reported as it is, and left byte for byte unchanged.
    exec_sql(db, "DELETE FROM _schema_migrations WHERE version > 14");
    // Taken once exec_sql has closed its connection. The listing is kept as well, since SQLite can
    // add side files without touching the main one.
    const std::string before = read_file(db);
    const auto files_before = files_in(db.parent_path());
    const std::string behind = "{\"current\":false,\"current_version\":14,\"latest_version\":" + kLatest +
                               ",\"pending\":" + std::to_string(MIGRATIONS.back().version - 14) + "}\n";
    EXPECT_EQ(ctl.run({"db", "check", "--db", db.string()}).out, behind);
    EXPECT_EQ(ctl.run({"db", "migrate", "--dry-run", "--db", db.string()}).out, behind);
    // The JSON is the same as for a plain check; --check only adds the failing status.
    Outcome check = ctl.run({"db", "migrate", "--check", "--db", db.string()});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, behind);
    Outcome strict_check = ctl.run({"db", "check", "--strict", "--db", db.string()});
    EXPECT_EQ(strict_check.status, 1);
    EXPECT_NE(strict_check.err.find("schema is behind: V14 applied"), std::string::npos);
    // One comparison after all four runs is enough, since none of them may write.
    EXPECT_EQ(read_file(db), before);
    EXPECT_EQ(files_in(db.parent_path()), files_before);

    // No --db and no home: nothing is opened or created.
    Outcome homeless = ctl.run({"db", "check"}, {.env = {{"HOME", std::nullopt}}});
    EXPECT_EQ(homeless.out, behind_all);
}

// The name of the first full-text table of the file.
std::string text_index_table(const fs::path& db) {
    sqlite3* raw = nullptr;
    std::string name;
    if (sqlite3_open(db.c_str(), &raw) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // In LIKE a bare underscore matches any character, so it is escaped: fts_a matches and
        // ftsxa does not. A full-text table also keeps ordinary side tables whose names begin with
        // its own; the test on the stored SQL leaves those out. The ordering makes the pick the
        // same on every run.
        sqlite3_prepare_v2(raw,
                           "SELECT name FROM sqlite_master WHERE name LIKE 'fts\\_%' ESCAPE '\\' "
                           "AND sql LIKE 'CREATE VIRTUAL TABLE%' ORDER BY name",
                           -1, &stmt, nullptr);
        // No matching row, or a statement that could not be prepared, leaves the name empty, and
        // the caller asserts that it is not.
        if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
            name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The column text belongs to the statement, so it had to be copied into name before this.
        // Finalizing a null statement does nothing.
        sqlite3_finalize(stmt);
    }
    // Runs after a failed open too, because SQLite usually hands back a handle even then, and it
    // still has to be closed.
    sqlite3_close(raw);
    return name;
}

// Files changed by hand that the server refuses at open: migrating them would
// run statements again or on a schema this program does not know. `db migrate`
// refuses each as the server does, and the checks (`db check`, `--strict`,
// `db migrate --check` and `--dry-run`) refuse it with the same message; the
// files are left byte for byte as they were.
TEST(VantuctlDb, HandChangedDatabasesAreRefusedAndTheFileKept) {
    Ctl ctl;
    const fs::path input = ctl.home() / "in.json";
    // One stored entity matters to the last case: a dropped text index is refused because entities
    // still holds a record that belongs in it.
    write_file(input, "[{\"name\":\"A\",\"kind\":\"concept\"}]");
    // The problem text is just the part of the message peculiar to its case. The loop checks the
    // shared parts, the database path and the closing words about the unchanged file, for all of
    // them.
    const struct {
        const char* name;
        std::string change;  // empty: drop the text index
        std::string problem;
    } cases[] = {
        {"emptied history", "DELETE FROM _schema_migrations",
         "its migration history (_schema_migrations) is empty, yet it holds tables"},
        {"version newer than the program", "INSERT INTO _schema_migrations VALUES (999, 'later', 0)",
         "its migration history holds version 999, which this program does not know"},
        {"text index dropped", "", "is missing, yet entities holds records of that namespace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop variable refers into the array, so the subtraction gives its index and the
        // folders are db-0, db-1 and db-2. A folder for each case keeps one damaged file and its
        // side files out of the next case's listing.
        const fs::path dir = ctl.home() / (std::string("db-") + std::to_string(&c - cases));
        const fs::path db = dir / "g.db";
        ASSERT_EQ(ctl.run({"kg", "import", input.string(), "--format", "json", "--db", db.string()}).status, 0);
        if (c.change.empty()) {
            const std::string table = text_index_table(db);
            ASSERT_FALSE(table.empty());
            exec_sql(db, "DROP TABLE " + table);
        } else {
            exec_sql(db, c.change);
        }
        const std::string before = read_file(db);
        const auto files_before = files_in(dir);
        // This first refusal is the reference: the loop below demands exactly the same standard
        // error from each form of the command.
        Outcome server = ctl.run({"db", "migrate", "--db", db.string()});
        EXPECT_EQ(server.status, 1);
        EXPECT_EQ(server.out, "");
        EXPECT_NE(server.err.find("database " + db.string() + ": "), std::string::npos) << server.err;
        EXPECT_NE(server.err.find(c.problem), std::string::npos) << server.err;
        EXPECT_NE(server.err.find("the file was left unchanged"), std::string::npos) << server.err;
        // The --human entry shows that the error text does not change with the output format. The
        // last entry repeats the plain migrate, to show that earlier refusals left nothing behind
        // that alters the next one.
        for (const auto& args : std::vector<std::vector<std::string>>{{"db", "check"},
                                                                      {"db", "check", "--strict"},
                                                                      {"db", "check", "--human"},
                                                                      {"db", "migrate", "--check"},
                                                                      {"db", "migrate", "--dry-run"},
                                                                      {"db", "migrate"}}) {
            std::vector<std::string> with_db = args;
            // The path is added to a copy, so args.back() still ends in the telling word, such as
            // --strict, when a check below prints it.
            with_db.insert(with_db.end(), {"--db", db.string()});
            Outcome refused = ctl.run(with_db);
            EXPECT_EQ(refused.status, 1) << args.back();
            EXPECT_EQ(refused.out, "") << args.back();
            EXPECT_EQ(refused.err, server.err) << args.back();
            EXPECT_EQ(read_file(db), before) << args.back();
            EXPECT_EQ(files_in(dir), files_before) << args.back();
        }
    }
}

TEST(VantuctlPack, ListAndDescribe) {
    Ctl ctl;
    Outcome list = ctl.run({"pack", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // ordered_json keeps the keys in the order of the text. The plain json type sorts them, and
    // the key order checks below would then say nothing about the output.
    auto packs = nlohmann::ordered_json::parse(list.out);
    ASSERT_TRUE(packs.is_array());
    // Registry order: kg, which every other pack requires, then the others in
    // the order of the registration list.
    std::vector<std::string> names;
    for (const auto& p : packs) names.push_back(p["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"kg", "schedule", "memory", "knowledge", "gtd", "comm", "brain"}));
    const nlohmann::ordered_json* kg = nullptr;
    // The pointer refers into packs, so packs must stay alive and unchanged for the rest of the
    // test.
    for (const auto& p : packs)
        if (p["name"] == "kg") kg = &p;
    ASSERT_NE(kg, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : kg->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "note_kinds", "entity_kinds", "requires", "verbs"}));
    EXPECT_EQ((*kg)["requires"], nlohmann::ordered_json::array());
    keys.clear();
    for (const auto& [k, v] : (*kg)["verbs"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "visibility", "category"}));
    // Verbs marked subhandler must appear in the listing rather than be filtered out; one in any
    // pack is enough.
    bool subhandler = false;
    for (const auto& p : packs)
        for (const auto& v : p["verbs"]) subhandler = subhandler || v["visibility"] == "subhandler";
    EXPECT_TRUE(subhandler);

    Outcome human = ctl.run({"pack", "list", "--human"});
    // Searching backwards from position 0 can only match at position 0, so this is a test for how
    // the text starts.
    EXPECT_EQ(human.out.rfind("# kg (", 0), 0u);
    // The list ends in a blank line, while the text of a single pack, checked below, does not.
    EXPECT_TRUE(human.out.ends_with("\n\n"));

    Outcome one = ctl.run({"pack", "handler", "kg"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(nlohmann::ordered_json::parse(one.out), *kg);
    Outcome one_human = ctl.run({"pack", "handler", "kg", "--human"});
    const std::string heading = "# kg (" + std::to_string((*kg)["verbs"].size()) + " verbs)\n";
    EXPECT_EQ(one_human.out.rfind(heading, 0), 0u);
    EXPECT_FALSE(one_human.out.ends_with("\n\n"));
    EXPECT_EQ(one_human.out.find("requires:"), std::string::npos);  // kg requires nothing
    const std::string first_verb = (*kg)["verbs"][0]["name"];
    std::string padded = first_verb;
    // Names are padded to 20 columns and longer ones stay whole: a name of 4 letters gets 16
    // spaces, one of 25 gets none. Without the max, resize would cut the long name short.
    padded.resize(std::max<std::size_t>(20, padded.size()), ' ');
    // The leading newline and two spaces tie the match to the start of a verb's row.
    EXPECT_NE(one_human.out.find("\n  " + padded + " " + std::string((*kg)["verbs"][0]["description"])),
              std::string::npos);

    Outcome wrong_case = ctl.run({"pack", "handler", "KG"});
    EXPECT_EQ(wrong_case.status, 1);
    EXPECT_EQ(wrong_case.err, "Error: pack KG is not registered\n");
    EXPECT_FALSE(fs::exists(ctl.home() / ".vantu"));  // no database file was opened
}

TEST(VantuctlEngine, RegistryRowsAndFixedFailures) {
    Ctl ctl;
    EXPECT_EQ(ctl.run({"engine", "list"}).out, "[]\n");  // no default database: nothing opened
    EXPECT_FALSE(fs::exists(ctl.home() / ".vantu"));
    const fs::path missing = ctl.home() / "missing.db";
    // A missing default database gives an empty list, as above, but a path named with --db has to
    // exist.
    Outcome no_file = ctl.run({"engine", "list", "--db", missing.string()});
    EXPECT_EQ(no_file.status, 1);
    EXPECT_EQ(no_file.err, "Error: database file does not exist: " + missing.string() + "\n");

    const fs::path db = ctl.home() / "g.db";
    // The insert below needs the _embedding_models table, which the migration creates.
    ASSERT_EQ(ctl.run({"db", "migrate", "--db", db.string()}).status, 0);
    // One active row per engine is all the schema allows.
    exec_sql(db,
             "INSERT INTO _embedding_models (id, engine_name, model_id, key_version, dim, status, activated_at, "
             "canonical_key, created_at) VALUES "
             "(randomblob(16), 'e1', 'old', 'v0', 8, 'superseded', 50, randomblob(16), 1),"
             "(randomblob(16), 'e1', 'early', 'v1', 8, 'active', 100, randomblob(16), 1),"
             "(randomblob(16), 'e1', 'next', 'v2', 16, 'pending', NULL, randomblob(16), 1),"
             "(randomblob(16), 'e2', 'huge', 'v1', 4294967296, 'active', 50, randomblob(16), 1),"
             "(randomblob(16), 'e3', 'negative', 'v1', -1, 'active', 60, randomblob(16), 1),"
             "(randomblob(16), 'e4', X'00', 'v1', 8, 'active', 70, randomblob(16), 1)");
    // These three hold rows that cannot be read as a model. The value 4294967296 is 2 to the power
    // 32, one more than a u32 can hold; -1 lies below its range; X'00' is a blob where text is
    // expected. Each row is skipped, so its engine shows no active model and the command still
    // succeeds.
    for (const char* engine : {"e2", "e3", "e4"}) {
        Outcome skipped = ctl.run({"engine", "status", engine, "--db", db.string()});
        EXPECT_EQ(skipped.status, 0);
        EXPECT_NE(skipped.out.find("\"active_model\":null"), std::string::npos);
    }
    Outcome all = ctl.run({"engine", "list", "--db", db.string()});
    // Exactly three lines: one for each unreadable row and none for the three rows of e1.
    EXPECT_EQ(std::count(all.err.begin(), all.err.end(), '\n'), 3) << all.err;
    EXPECT_NE(all.err.find("skipping registry row: dim out of u32 range dim=4294967296"), std::string::npos);
    EXPECT_NE(all.err.find("skipping registry row: dim out of u32 range dim=-1"), std::string::npos);
    EXPECT_NE(all.err.find("skipping registry row: unexpected type column=model_id"), std::string::npos);

    // Of the three rows of e1, the active one fills active_model, the pending one fills
    // pending_model and turns migration_in_progress on, and the superseded one does not appear.
    Outcome status = ctl.run({"engine", "status", "e1", "--db", db.string()});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "{\"engine_name\":\"e1\",\"active_model\":{\"engine_name\":\"e1\",\"model_id\":\"early\",\"key_version\":"
              "\"v1\",\"dimensions\":8,\"status\":\"active\",\"activated_at\":100,\"superseded_at\":null},"
              "\"migration_in_progress\":true,\"pending_model\":{\"engine_name\":\"e1\",\"model_id\":\"next\","
              "\"key_version\":\"v2\",\"dimensions\":16,\"status\":\"pending\",\"activated_at\":null,"
              "\"superseded_at\":null}}\n");
    // The unreadable rows of the other engines raise no warning when only e1 is asked for.
    EXPECT_EQ(status.err, "");

    EXPECT_EQ(ctl.run({"engine", "status", "e1", "--human", "--db", db.string()}).out,
              "engine: e1\n  active model:         early\n  key_version:          v1\n"
              "  dimensions:           8\n  migration_in_progress:true\n");
    // An engine without rows gets the usual report with nulls in it, not an error message.
    EXPECT_EQ(
        ctl.run({"engine", "status", "none", "--db", db.string()}).out,
        "{\"engine_name\":\"none\",\"active_model\":null,\"migration_in_progress\":false,\"pending_model\":null}\n");
    EXPECT_EQ(ctl.run({"engine", "status", "none", "--human", "--db", db.string()}).out,
              "engine: none \u2014 no active model registered\n");

    Outcome list = ctl.run({"engine", "list", "--human", "--db", db.string()});
    EXPECT_NE(list.out.find("  e1                   model=early                          status=active key_version=v1 "
                            "dim=8\n"),
              std::string::npos)
        << list.out;
    // The warnings go to standard error, so standard output is still valid JSON here.
    auto rows = nlohmann::json::parse(ctl.run({"engine", "list", "--db", db.string()}).out);
    std::vector<std::string> e1_models;
    for (const auto& r : rows)
        if (r["engine_name"] == "e1") e1_models.push_back(r["model_id"]);
    // The order agrees with rising activation times, 50, then 100, then the row without one.
    // Sorting by model name would give early, next, old.
    EXPECT_EQ(e1_models, (std::vector<std::string>{"old", "early", "next"}));

    // The file named here does not exist, yet the error is not the one engine list gives for a
    // missing file: the command fails before it looks at the path, and it must not create the file
    // either.
    Outcome migrate = ctl.run({"engine", "migrate", "e1", "--db", missing.string()});
    EXPECT_EQ(migrate.status, 1);
    EXPECT_EQ(migrate.err,
              "Error: engine migrate is not yet implemented (EmbedMigrationWorker deferred to follow-up #380). Use "
              "'vantuctl engine list' / 'status' to inspect registered models.\n");
    Outcome drift = ctl.run({"engine", "drift-check", "e1"});
    EXPECT_EQ(drift.status, 1);
    EXPECT_EQ(drift.err,
              "Error: engine drift-check is not yet implemented (quarvel_transport integration deferred). Track "
              "follow-up #380.\n");
    EXPECT_FALSE(fs::exists(missing));
}

TEST(VantuctlVector, CapabilitiesAndSweep) {
    Ctl ctl;
    const fs::path db = ctl.home() / "none.db";
    // The answer needs no database, so a path without a file is no error and stays without one.
    Outcome json = ctl.run({"vector", "capabilities", "--db", db.string()});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out,
              "{\"engine_name\":\"default\",\"supports_filter\":false,\"supports_batch_search\":false,"
              "\"supports_quantization\":false,\"supports_update\":false,\"supports_orphan_sweep\":false,"
              "\"supports_multi_field\":false,\"max_dimensions\":8192,\"index_kinds\":[\"sqlite_vec\"]}\n");
    EXPECT_FALSE(fs::exists(db));
    // An empty engine name is passed through as given and not replaced by the default one.
    EXPECT_EQ(nlohmann::json::parse(ctl.run({"vector", "capabilities", "--engine", ""}).out)["engine_name"], "");
    EXPECT_EQ(ctl.run({"vector", "capabilities", "--engine", "e1", "--human"}).out,
              "engine:                e1\nsupports_filter:       false\nsupports_batch_search: false\n"
              "supports_quantization: false\nsupports_update:       false\nsupports_orphan_sweep: false\n"
              "supports_multi_field:  false\nmax_dimensions:        8192\nindex_kinds:           sqlite_vec\n");
    EXPECT_EQ(ctl.run({"vector", "sweep"}).status, 1);
}

}  // namespace
}  // namespace vantu::ctl_test
