/*
 * Tests how ProposalApplyWorker applies approved change sets to a real database file. The fixture
 * writes proposals straight into the tables, runs the worker, and reads back the proposal's
 * status, its outcome events and the graph. The tests cover which proposals are left alone, the
 * write budget, the effect and order of each step kind, rollback after a failed step, two workers
 * at once, and what a separate connection can see meanwhile. Most of them follow one path: insert
 * a proposal, apply it, then compare the outcome with the stored state.
 */
#include "vantu/pack_kg/apply_worker.hpp"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../../runtime/tests/axis_embedder.hpp"
#include "kg_fixture.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/proposal.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

// Over a database file with an embedding model, so that records get vectors.
class ApplyWorkerTest : public KgRuntimeTest {
public:
    // The base fixture is set up first, then a runtime is opened over apply.db. A file is needed
    // because one test opens the same database through a second connection, and the provider gives
    // the vector tables something to hold.
    void SetUp() override {
        KgRuntimeTest::SetUp();
        RuntimeConfig model = config("apply.db");
        model.embedding_model = testing::kAxisModel;
        open_runtime(model, [](EmbeddingModel) { return std::make_shared<testing::AxisProvider>(); });
    }

    // A proposal of the namespace with its row and, unless `with_event` is
    // false, its `proposal_created` event.
    Uuid proposal(const json& changeset, std::string status = "approved", std::int64_t rejects = 0,
                  bool with_event = true, std::string ns = "local") {
        // The row is written with SQL rather than through a proposing operation, so a test can
        // start from any status or reject count, including combinations such as approved with a
        // rejection.
        const Uuid id = new_uuid_v4();
        exec(
            "INSERT INTO proposals_open (proposal_id, namespace, proposer, title, status, created_at, updated_at, "
            "approve_count, reject_count) VALUES (?1, ?2, 'agent', 't', ?3, 1, 1, 1, ?4)",
            {SqlValue::text(format_uuid(id)), SqlValue::text(ns), SqlValue::text(status), SqlValue::integer(rejects)});
        // Leaves a proposal whose change set can't be found, since the change set is stored in the
        // event and not in the row.
        if (!with_event) return id;
        auto cs = changeset_from_value(changeset);
        EXPECT_TRUE(cs) << cs.error();
        ProposalCreatedPayload payload{id, "agent", "t", "d", *cs, {"reviewer"}, std::nullopt, std::nullopt};
        Event event = new_event(ns, "propose", EventKind::ProposalCreated, SubstrateKind::Entity);
        event.payload = serialize_proposal_created_payload(payload);
        EXPECT_TRUE((*rt_->event_store(ns))->append_event(std::move(event)));
        return id;
    }

    // A failed ASSERT returns from this helper alone; the calling test carries on with the failure
    // recorded.
    void exec(std::string sql, std::vector<SqlValue> params = {}) {
        auto writer = rt_->sql_access()->writer();
        ASSERT_TRUE(writer);
        auto done = (*writer)->execute(SqlStatement{std::move(sql), std::move(params), std::nullopt});
        ASSERT_TRUE(done) << done.error().to_string();
    }

    SqlValue scalar(std::string sql, std::vector<SqlValue> params = {}) {
        auto reader = rt_->sql_access()->reader();
        EXPECT_TRUE(reader);
        auto v = (*reader)->query_scalar(SqlStatement{std::move(sql), std::move(params), std::nullopt});
        EXPECT_TRUE(v) << v.error().to_string();
        // A query that gives no row yields a null value, so a caller that dereferences the text or
        // integer must be sure that the row exists.
        return v && *v ? **v : SqlValue::null();
    }

    std::int64_t count(const std::string& sql) { return *scalar(sql).as_integer(); }

    std::string status(const Uuid& id) {
        return *scalar("SELECT status FROM proposals_open WHERE proposal_id = ?1", {SqlValue::text(format_uuid(id))})
                    .as_text();
    }

    // Payloads of the proposal's `proposal_applied` events, newest first.
    std::vector<json> applied(const Uuid& id) {
        // Reads the "local" event store only, with at most 10 events, so outcomes recorded in
        // another namespace don't show up here.
        EventFilter filter;
        filter.kinds = {EventKind::ProposalApplied};
        filter.proposal_id = id;
        auto page = (*rt_->event_store("local"))->query_events(filter, PageRequest{0, 10});
        EXPECT_TRUE(page);
        std::vector<json> out;
        for (const Event& e : page->items) out.push_back(e.payload);
        return out;
    }

    // Returns the error text of a proposal applied exactly once and failed. Any other number of
    // outcome events comes back as text such as "events: 2", which makes the caller's comparison
    // fail with a readable message. It also checks that no step is reported as applied.
    std::string failure(const Uuid& id) {
        auto events = applied(id);
        if (events.size() != 1) return "events: " + std::to_string(events.size());
        EXPECT_EQ(events[0]["result"]["failed"]["applied_step_count"], 0);
        return events[0]["result"]["failed"].value("error", "<not failed>");
    }

    // Each call uses a new worker on a cloned runtime and always passes the namespace "local". An
    // error from the worker itself is a test failure; a refused change set is not, because it
    // arrives inside the ApplyOutcome.
    ApplyOutcome apply(const Uuid& id, std::optional<std::uint64_t> budget = std::nullopt) {
        auto done = ProposalApplyWorker(rt_->clone()).apply("local", *rt_, id, budget);
        EXPECT_TRUE(done) << done.error().to_string();
        return done ? *done : ApplyOutcome{};
    }

    // An approval recorded again, as a review after a refusal records it.
    void approve_again(const Uuid& id) {
        // Only the status changes. The created event and the earlier outcome events stay, so the
        // next application reads the same change set and adds a further outcome.
        exec("UPDATE proposals_open SET status = 'approved' WHERE proposal_id = ?1", {SqlValue::text(format_uuid(id))});
    }

    // Every row of the query, as text.
    std::string dump(const std::string& sql) {
        auto reader = rt_->sql_access()->reader();
        EXPECT_TRUE(reader);
        auto rows = (*reader)->query_all(SqlStatement{sql, {}, std::nullopt});
        EXPECT_TRUE(rows) << sql << ": " << rows.error().to_string();
        std::string out;
        for (const SqlRow& row : *rows) {
            // Column names are part of the text, so a mismatch between two dumps shows which
            // column changed.
            for (const auto& [name, value] : row.columns) out += name + "=" + value.debug() + " ";
            out += "\n";
        }
        return out;
    }

    // The records, edges, events (but the outcome events of applications),
    // text rows and vectors of the database.
    std::string graph_state() {
        // The result is compared as one string, so each query fixes its row order. Outcome events
        // are left out because a failed application adds one, and proposals_open is left out
        // because its status changes as well.
        std::string state = dump("SELECT * FROM entities ORDER BY id") + dump("SELECT * FROM notes ORDER BY id") +
                            dump("SELECT * FROM graph_edges ORDER BY id") +
                            dump("SELECT * FROM events WHERE kind != 'proposal_applied' ORDER BY id") +
                            dump("SELECT * FROM event_observations ORDER BY 1, 2");
        auto reader = rt_->sql_access()->reader();
        // Table names are read from the schema instead of being fixed here. The CREATE VIRTUAL
        // TABLE condition skips the ordinary tables that SQLite's virtual table modules keep for
        // their own storage.
        auto tables = (*reader)->query_all(SqlStatement{
            "SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%' AND (name LIKE 'fts_entities%' "
            "OR name LIKE 'fts_notes%' OR name LIKE 'vec_%') ORDER BY name",
            {},
            std::nullopt});
        EXPECT_TRUE(tables);
        for (const SqlRow& t : *tables) {
            const std::string name = *t[0].as_text();
            // Vector tables hold the embedding as a blob, which vec_to_json turns into text that
            // can be compared; the text tables have different columns.
            const std::string columns = name.starts_with("vec_")
                                            ? "subject_id, namespace, kind, field, vec_to_json(embedding)"
                                            : "subject_id, title, body, metadata";
            state += name + ":\n" + dump("SELECT " + columns + " FROM " + name + " ORDER BY subject_id");
        }
        return state;
    }

    // Goes through create_entity, not SQL, so that the entity is made the way the runtime makes
    // one.
    Uuid concept_entity(const std::string& name, std::optional<std::string> description = std::nullopt) {
        auto e = create_entity(*rt_, "local", NewEntity{"concept", name, std::nullopt, description, std::nullopt, {}});
        EXPECT_TRUE(e) << e.error().to_string();
        return e->id;
    }
};

json add_entity(std::string kind, std::string name) {
    return {{"kind", "add_entity"}, {"entity", {{"kind", kind}, {"name", name}, {"tags", json::array()}}}};
}
json add_note(std::string kind, std::string content) {
    return {{"kind", "add_note"}, {"note", {{"kind", kind}, {"content", content}}}};
}
// No weight is given, which lets a test check the default that the worker fills in.
json add_edge(const Uuid& source, const Uuid& target, std::string relation) {
    return {
        {"kind", "add_edge"}, {"source", format_uuid(source)}, {"target", format_uuid(target)}, {"relation", relation}};
}
// A braced list of steps becomes a JSON array here, because its elements are objects and not pairs
// that begin with a string. Compounds may be nested.
json compound(json steps) { return {{"kind", "compound"}, {"steps", std::move(steps)}}; }

TEST_F(ApplyWorkerTest, LeavesProposalsItMayNotApply) {
    struct Case {
        std::string status;
        std::int64_t rejects;
        std::string ns;
    };
    // The first six rows have a status other than approved. The last two are approved, but one
    // carries a rejection and the other belongs to a namespace the worker isn't asked about.
    const Case cases[] = {{"open", 0, "local"},      {"rejected", 0, "local"},    {"changes_requested", 0, "local"},
                          {"withdrawn", 0, "local"}, {"applying", 0, "local"},    {"applied", 0, "local"},
                          {"approved", 1, "local"},  {"approved", 0, "elsewhere"}};
    for (const Case& c : cases) {
        const Uuid id = proposal(add_entity("concept", "x"), c.status, c.rejects, true, c.ns);
        // A default ApplyOutcome means nothing was attempted: not applied, no error and no new
        // status.
        EXPECT_EQ(apply(id), ApplyOutcome{}) << c.status;
        EXPECT_EQ(status(id), c.status) << c.status;
        EXPECT_TRUE(applied(id).empty()) << c.status;
    }
    apply(new_uuid_v4());  // no row at all
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 0);
    // Counts over all namespaces, which also covers the "elsewhere" proposal that applied() can't
    // see.
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'proposal_applied'"), 0);
}

// A proposal that is claimed but can't be loaded must not stay claimed: the error is recorded as
// an outcome event and the status goes back to open.
TEST_F(ApplyWorkerTest, MissingCreatedEventIsReportedAndReopens) {
    const Uuid id = proposal(add_entity("concept", "x"), "approved", 0, false);
    const std::string error = "not found: ProposalCreated event not found for proposal_id " + format_uuid(id);
    EXPECT_EQ(apply(id), (ApplyOutcome{false, error, "open"}));
    EXPECT_EQ(failure(id), error);
    EXPECT_EQ(status(id), "open");
}

// The budget limits new entities and notes, counted through nested compounds. Edges and supersede
// steps cost nothing, and a change set that needs exactly the budget passes.
TEST_F(ApplyWorkerTest, WriteBudget) {
    const Uuid a = concept_entity("a"), b = concept_entity("b");
    struct Case {
        json changeset;
        std::uint64_t budget;
        std::string error;  // empty: applied
    };
    const Case cases[] = {
        {add_entity("concept", "x"), 0, "write budget exceeded: max_new_entries=0, attempted_new_entries=1"},
        {compound({add_entity("concept", "x"), add_note("insight", "n"), compound({add_entity("person", "p")})}), 1,
         "write budget exceeded: max_new_entries=1, attempted_new_entries=3"},
        {compound({add_note("insight", "n1"), add_note("question", "n2")}), 2, ""},
        {compound({add_edge(a, b, "part_of"),
                   {{"kind", "supersede_entity"}, {"old", format_uuid(a)}, {"new", format_uuid(b)}}}),
         0, ""},
    };
    for (const Case& c : cases) {
        // Taken anew for each case, since a and b already exist and the check is that a refused
        // change set adds no entity.
        const auto entities = count("SELECT COUNT(*) FROM entities");
        const Uuid id = proposal(c.changeset);
        const ApplyOutcome outcome = apply(id, c.budget);
        if (c.error.empty()) {
            EXPECT_EQ(outcome, (ApplyOutcome{true, "", "applied"})) << c.changeset.dump();
            EXPECT_EQ(status(id), "applied") << c.changeset.dump();
        } else {
            EXPECT_EQ(outcome, (ApplyOutcome{false, c.error, "open"}));
            EXPECT_EQ(failure(id), c.error);
            EXPECT_EQ(status(id), "open");
            EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), entities);
        }
    }
}

TEST_F(ApplyWorkerTest, EveryStepKindInOrder) {
    const Uuid a = concept_entity("alpha", "old text"), b = concept_entity("beta"), c = concept_entity("gamma");
    // Mixes all step kinds with a nested compound. The later steps work on alpha in turn: it is
    // renamed, takes in gamma and is then superseded by beta, so the end state shows that the
    // steps ran in the listed order.
    json changeset = compound({
        add_entity("Concept", "fresh"),
        compound({add_note("Insight", "a thought"), add_edge(a, b, "part_of"), add_entity("Author", "ann")}),
        {{"kind", "update_entity"}, {"id", format_uuid(a)}, {"patch", {{"name", "alpha2"}, {"description", nullptr}}}},
        {{"kind", "merge_entities"}, {"into", format_uuid(a)}, {"from", format_uuid(c)}},
        {{"kind", "supersede_entity"}, {"old", format_uuid(a)}, {"new", format_uuid(b)}},
    });
    const Uuid id = proposal(changeset);
    const std::int64_t before = now_micros();
    apply(id);
    ASSERT_EQ(status(id), "applied") << applied(id)[0].dump();

    auto events = applied(id);
    ASSERT_EQ(events.size(), 1u);
    const json& p = events[0];
    EXPECT_EQ(p["proposal_id"], format_uuid(id));
    EXPECT_EQ(p["applied_by"], "system:propose-apply");
    EXPECT_GE(p["applied_at"].get<std::int64_t>(), before);
    // The result has a single key, so success and failed can't both be present.
    ASSERT_EQ(p["result"].size(), 1u);
    const json& created = p["result"]["success"]["created_records"];
    // The four are fresh, the note, the edge and ann, in the order the steps are met, with the
    // nested compound read in its place. The update and merge add nothing to the list, nor does
    // the supersede step, although it writes an edge.
    ASSERT_EQ(created.size(), 4u);
    auto text_of = [&](const std::string& sql, const json& record) {
        auto v = scalar(sql, {SqlValue::text(record.get<std::string>())});
        return v.as_text() ? *v.as_text() : std::string("<none>");
    };
    EXPECT_EQ(text_of("SELECT kind || ':' || name FROM entities WHERE id = ?1", created[0]), "concept:fresh");
    EXPECT_EQ(text_of("SELECT kind || ':' || content FROM notes WHERE id = ?1", created[1]), "insight:a thought");
    // The step gave no weight, so 1.0 is the default.
    EXPECT_EQ(
        text_of("SELECT source_id || ' ' || relation || ' ' || weight FROM graph_edges WHERE id = ?1", created[2]),
        format_uuid(a) + " part_of 1.0");
    // The step said "Author": the synonym is stored as the main kind, person.
    EXPECT_EQ(text_of("SELECT kind || ':' || name FROM entities WHERE id = ?1", created[3]), "person:ann");

    auto alpha = get_entity(*rt_, "local", a);
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->name, "alpha2");
    // An explicit null in the patch clears the description, which began as "old text".
    EXPECT_EQ(alpha->description, std::nullopt);
    // The merged entity can no longer be fetched, but its row remains and points to the one that
    // took it in.
    EXPECT_FALSE(get_entity(*rt_, "local", c));
    EXPECT_EQ(*scalar("SELECT merged_into FROM entities WHERE id = ?1", {SqlValue::text(format_uuid(c))}).as_text(),
              format_uuid(a));
    // A supersedes edge runs from the new entity to the old one, so beta is the source.
    EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges WHERE relation = 'supersedes' AND source_id = '" +
                    format_uuid(b) + "' AND target_id = '" + format_uuid(a) + "' AND weight = 1.0"),
              1);

    apply(id);  // already applied: nothing more
    EXPECT_EQ(applied(id).size(), 1u);
    // Three entities from the setup plus fresh and ann make 5; gamma's row still counts after the
    // merge.
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 5);
}

TEST_F(ApplyWorkerTest, RefusedEntityKindNamesTheText) {
    // The pack's own kind table knows "resource", but the worker refuses it, and its message lists
    // the kinds it does accept.
    const Uuid id = proposal(add_entity("resource", "x"));
    apply(id);
    EXPECT_EQ(failure(id),
              "invalid input: AddEntity: unknown entity_kind resource; valid: concept | document | dataset | project "
              "| person | org | artifact | service");
    EXPECT_EQ(status(id), "open");
}

TEST_F(ApplyWorkerTest, ConcurrentAppliesApplyOnce) {
    // The change set needs two new records, so the budget of 5 used below doesn't get in the way.
    const Uuid id = proposal(compound({add_entity("concept", "once"), add_note("insight", "once")}));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] { EXPECT_TRUE(ProposalApplyWorker(rt_->clone()).apply("local", *rt_, id, 5)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(status(id), "applied");
    EXPECT_EQ(applied(id).size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
}

// A change set whose last step fails leaves every table as it was, whether
// that step fails before or after its own write, and reopens the proposal;
// a new approval applies it once the obstacle is gone.
TEST_F(ApplyWorkerTest, FailedChangeSetLeavesNothingBehind) {
    const Uuid a = concept_entity("alpha", "old text"), b = concept_entity("beta"), c = concept_entity("gamma");
    // These edges and the note tied to gamma give the merge existing links to deal with, so the
    // rollback has more to restore than freshly added rows.
    ASSERT_TRUE(upsert_edge(*rt_, "local", a, b, EdgeRelation::PartOf, 0.5, std::nullopt));
    ASSERT_TRUE(upsert_edge(*rt_, "local", c, b, EdgeRelation::Extends, 0.7, std::nullopt));
    ASSERT_TRUE(create_note(*rt_, "local", "insight", std::nullopt, "seen before", std::nullopt, std::nullopt, {c}));
    // All of these steps succeed. Each case adds one failing step after them, so there is real
    // work to undo in records, edges, text rows and vectors.
    const json head = json::array({
        add_entity("concept", "fresh"),
        add_note("insight", "a thought"),
        {{"kind", "update_entity"}, {"id", format_uuid(a)}, {"patch", {{"name", "alpha2"}, {"description", nullptr}}}},
        compound({add_edge(a, b, "part_of"), add_edge(b, c, "competes_with")}),
        {{"kind", "merge_entities"}, {"into", format_uuid(a)}, {"from", format_uuid(c)}},
    });
    // Refuses the event that goes with an update of beta. The entity change has been made by the
    // time the event is inserted, which gives a failure after the step's own write.
    exec(
        "CREATE TRIGGER refuse_beta_update BEFORE INSERT ON events WHEN NEW.kind = 'entity_updated' AND "
        "NEW.target_id = '" +
        format_uuid(b) + "' BEGIN SELECT RAISE(ABORT, 'beta stays as it is'); END");

    struct Case {
        const char* what;
        json last;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"fails before its write", add_edge(a, new_uuid_v4(), "part_of"), "not found: link target "},
        {"fails after its write",
         {{"kind", "update_entity"}, {"id", format_uuid(b)}, {"patch", {{"name", "beta2"}}}},
         "internal: update_entity: event store write failed: "},
    };
    // Declared outside the loop because the proposal of the second case is applied again at the
    // end. The first case can't be retried, as its target id never exists.
    Uuid last_id{};
    for (const Case& c : cases) {
        json steps = head;
        steps.push_back(c.last);
        last_id = proposal(compound(steps));
        // Taken after the proposal is inserted, since its created event is part of the state.
        const std::string state = graph_state();
        // Guards the comparison below: without the text and vector tables in the dump, equal
        // strings would say nothing about them.
        ASSERT_NE(state.find("fts_entities"), std::string::npos) << state;
        ASSERT_NE(state.find("vec_"), std::string::npos) << state;
        const ApplyOutcome outcome = apply(last_id);
        EXPECT_FALSE(outcome.applied);
        EXPECT_EQ(outcome.error, failure(last_id));
        // rfind with position 0 matches at the start only, so this tests for a prefix; the rest of
        // the message varies.
        EXPECT_EQ(failure(last_id).rfind(c.error_prefix, 0), 0u) << c.what << ": " << failure(last_id);
        EXPECT_EQ(status(last_id), "open") << c.what;
        EXPECT_EQ(graph_state(), state) << c.what;
    }

    // With the trigger gone the same stored change set can succeed, which also shows that the
    // failed attempt left nothing in its way.
    exec("DROP TRIGGER refuse_beta_update");
    approve_again(last_id);
    apply(last_id);
    EXPECT_EQ(status(last_id), "applied");
    // One failed and one successful outcome. They come newest first, so front() is the success.
    ASSERT_EQ(applied(last_id).size(), 2u);
    // The four are fresh, the note and the two edges. The part_of edge is listed although alpha
    // and beta were already linked that way.
    EXPECT_EQ(applied(last_id).front()["result"]["success"]["created_records"].size(), 4u);
    EXPECT_EQ(get_entity(*rt_, "local", b)->name, "beta2");
}

// A reader on its own connection to the database file, polling while change
// sets are applied, sees none of a change set's records or all of them, and
// nothing of one that fails.
TEST_F(ApplyWorkerTest, ReadersSeeNoneOrAllOfAChangeSet) {
    const Uuid x = concept_entity("x"), y = concept_entity("y");
    // 25 entities and 25 notes make the application long enough to be polled, and many partial
    // counts possible if writes leaked out early.
    constexpr std::int64_t kRecords = 25;
    json steps = json::array();
    for (int i = 0; i < kRecords; ++i) {
        steps.push_back(add_entity("concept", "polled-" + std::to_string(i)));
        steps.push_back(add_note("insight", "polled " + std::to_string(i)));
    }
    steps.push_back(add_edge(x, y, "part_of"));
    // The same steps plus an edge to an id that doesn't exist, so 50 records and one edge are
    // written before the failure.
    json failing = steps;
    failing.push_back(add_edge(x, new_uuid_v4(), "part_of"));
    const Uuid failed = proposal(compound(failing));
    const Uuid id = proposal(compound(steps));

    struct Seen {
        std::int64_t entities, notes, edges, events, outcomes;
        std::string status;
        // The defaulted comparison gives the order std::set needs and also the equality used in
        // the checks.
        auto operator<=>(const Seen&) const = default;
    };
    sqlite3* db = nullptr;
    // A connection of its own sees only what has been committed, which reads through the runtime
    // under test would not prove.
    ASSERT_EQ(sqlite3_open_v2((dir_ / "apply.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Waits up to 5000 ms for a lock instead of failing the poll with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* poll = nullptr;
    // All values come from one statement and therefore from one snapshot; separate queries could
    // straddle the commit and look like a partial change set. Outcome events are counted for the
    // successful proposal alone, so the record of the failed one doesn't disturb the comparison.
    ASSERT_EQ(sqlite3_prepare_v2(
                  db,
                  "SELECT (SELECT COUNT(*) FROM entities WHERE name LIKE 'polled-%'), (SELECT COUNT(*) FROM notes "
                  "WHERE content LIKE 'polled %'), (SELECT COUNT(*) FROM graph_edges), (SELECT COUNT(*) FROM events "
                  "WHERE kind != 'proposal_applied'), (SELECT COUNT(*) FROM events WHERE kind = 'proposal_applied' AND "
                  "json_extract(payload, '$.proposal_id') = ?1), (SELECT status FROM proposals_open WHERE "
                  "proposal_id = ?1)",
                  -1, &poll, nullptr),
              SQLITE_OK);
    const std::string id_text = format_uuid(id);
    sqlite3_bind_text(poll, 1, id_text.c_str(), -1, SQLITE_TRANSIENT);
    auto observe = [&]() -> std::optional<Seen> {
        if (sqlite3_step(poll) != SQLITE_ROW) {
            ADD_FAILURE() << sqlite3_errmsg(db);
            sqlite3_reset(poll);
            return std::nullopt;
        }
        Seen row{sqlite3_column_int64(poll, 0), sqlite3_column_int64(poll, 1),
                 sqlite3_column_int64(poll, 2), sqlite3_column_int64(poll, 3),
                 sqlite3_column_int64(poll, 4), reinterpret_cast<const char*>(sqlite3_column_text(poll, 5))};
        // The reset ends the read, so that the next poll starts on a new snapshot. The status text
        // must be copied into the row before this, because the column pointer isn't valid
        // afterwards.
        sqlite3_reset(poll);
        return row;
    };

    // Both proposals already exist here, so their created events are part of the baseline.
    const auto before = observe();
    ASSERT_TRUE(before);
    // Repeated polls collapse into one entry. The main thread reads the set only after the join,
    // so it needs no lock.
    std::set<Seen> seen;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop)
            if (auto row = observe()) seen.insert(*row);
    });
    // The failing change set goes first, so anything it left behind would show up in the later
    // observations.
    apply(failed);
    apply(id);
    stop = true;
    reader.join();
    const auto after = observe();
    sqlite3_finalize(poll);
    sqlite3_close(db);
    ASSERT_TRUE(after);

    EXPECT_EQ(status(failed), "open");
    EXPECT_EQ(*before, (Seen{0, 0, before->edges, before->events, 0, "approved"}));
    // 25 entities, 25 notes, one more edge and one outcome. The count of other events stays the
    // same, so adding records this way is expected to log nothing but the outcome.
    EXPECT_EQ(*after, (Seen{kRecords, kRecords, before->edges + 1, before->events, 1, "applied"}));
    for (const Seen& row : seen) {
        // Before the commit only the claim can be seen; after it, everything.
        Seen none = *before;
        // Takes over the observed status, as the claim may be visible before the commit; every
        // count must still equal the baseline. A row that already says applied has to match the
        // final state in full.
        none.status = row.status;
        EXPECT_TRUE((row == none && row.status != "applied") || row == *after)
            << row.entities << " " << row.notes << " " << row.edges << " " << row.events << " " << row.outcomes << " "
            << row.status;
    }
}

}  // namespace
}  // namespace vantu::kg
