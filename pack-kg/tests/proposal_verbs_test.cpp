/*
 * Follows a proposal from its creation through review to its end: applied, rejected or withdrawn.
 * The tests send JSON params to the pack as a chosen actor and namespace, then compare the reply
 * or error text with the row in proposals_open, the payloads in the events table and the live
 * entities. An approval applies the change set within the same call, so its outcome can be read
 * from the store as soon as the reply is back. Where a test needs a state, a timestamp or an id
 * that the verbs do not hand out on request, it writes the row with SQL, which records no event.
 */
#include <thread>

#include <fmt/format.h>

#include "kg_fixture.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/projection.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

// -------------------------------------------------------------- the verbs

const Actor kAlice{"agent", "alice"};
// A second identity is needed because a named proposer such as alice may not approve her own
// proposal. In most tests alice proposes and bob reviews.
const Actor kBob{"agent", "bob"};

// Extends the dispatch fixture with calls under any actor and with direct access to the store.
// Replies alone are not enough for these tests: the reply to a successful approval says approved
// while the row says applied, so rows and events are read back separately.
class ProposalVerbs : public KgDispatchTest {
protected:
    // Dispatches straight to the first registered pack, so packs()[0] has to be the one that knows
    // the proposal verbs. The caller's identity and namespace travel in the DispatchContext and
    // not in the params, which lets one test play several callers.
    std::expected<json, RuntimeError> as(const Actor& actor, std::string_view verb, json params,
                                         std::string ns = "local") {
        return registry_->packs()[0]->dispatch(verb, std::move(params), *registry_, DispatchContext{ns, actor});
    }
    // Gives text for both outcomes. An unexpected success comes back as "succeeded: " plus the
    // reply, so comparing with an error message fails and shows what was answered instead.
    std::string fail_as(const Actor& actor, std::string_view verb, json params, std::string ns = "local") {
        auto r = as(actor, verb, std::move(params), std::move(ns));
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }
    // Returns the full id of a new proposal, or an empty string after recording a failure. Unless
    // extra says otherwise, the change set adds one concept named n, which later checks count with
    // live_entities_named.
    std::string propose(const Actor& actor = default_actor(), std::string ns = "local", json extra = json::object()) {
        json params = {{"title", "t"},
                       {"description", "d"},
                       {"changeset", {{"kind", "add_entity"}, {"entity", {{"kind", "concept"}, {"name", "n"}}}}}};
        // The merge works on top-level keys only: a changeset in extra replaces the default one
        // whole, while a key such as expiry or parent_id is added beside the defaults.
        params.update(extra);
        auto r = as(actor, "propose", std::move(params), std::move(ns));
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? (*r)["proposal_id"].get<std::string>() : std::string();
    }
    // The id is compared exactly, so callers must pass the full stored form even where the verb
    // under test was given a prefix.
    SqlRow row(const std::string& id) {
        auto reader = rt_->sql_access()->reader();
        auto r = (*reader)->query_row({"SELECT * FROM proposals_open WHERE proposal_id = ?1", {SqlValue::text(id)}});
        // Two levels are checked: r says whether the query ran, *r whether it found a row.
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : SqlRow{};
    }
    std::string column(const std::string& id, std::string_view name) {
        const SqlValue* v = row(id).get(name);
        if (!v || v->is_null()) return "null";
        if (const auto* t = v->as_text()) return *t;
        return std::to_string(*v->as_integer());
    }
    // ASSERT_TRUE returns from the enclosing function, which is why this helper returns void. A
    // failure ends the helper and marks the test as failed, but the calling test goes on.
    void sql(const std::string& text, std::vector<SqlValue> params = {}) {
        auto w = rt_->sql_access()->writer();
        ASSERT_TRUE(w);
        auto r = (*w)->execute({text, std::move(params)});
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Changes the status column alone: no event is written, and the counts and updated_at keep
    // their values. Tests can thus start from a state without taking the steps that lead to it.
    void set_status(const std::string& id, const std::string& status) {
        sql("UPDATE proposals_open SET status = ?1 WHERE proposal_id = ?2",
            {SqlValue::text(status), SqlValue::text(id)});
    }
    // Payloads of the proposal's events of that kind, oldest first.
    std::vector<json> events(const std::string& id, std::string_view kind) {
        // Events are found by the proposal_id inside their payload, not by their aggregate
        // columns. The loop below can therefore check the aggregate columns independently.
        auto reader = rt_->sql_access()->reader();
        auto rows =
            (*reader)->query_all({"SELECT payload, aggregate_kind, aggregate_id, actor FROM events WHERE kind = ?1 "
                                  "AND json_extract(payload, '$.proposal_id') = ?2 ORDER BY created_at",
                                  {SqlValue::text(std::string(kind)), SqlValue::text(id)}});
        EXPECT_TRUE(rows);
        std::vector<json> out;
        for (const auto& r : *rows) {
            // Every test that reads events also checks in passing that they are filed under the
            // proposal, by kind and by id.
            EXPECT_EQ(*r.get("aggregate_kind")->as_text(), "proposal");
            EXPECT_EQ(*r.get("aggregate_id")->as_text(), id);
            out.push_back(json::parse(*r.get("payload")->as_text()));
        }
        return out;
    }
};

// Counts in all namespaces and leaves out rows marked as deleted. A failed query gives -1, which
// cannot be mistaken for the 0 that several tests expect.
std::int64_t live_entities_named(const Runtime& rt, const std::string& name) {
    auto reader = rt.sql_access()->reader();
    auto n = (*reader)->query_scalar(
        {"SELECT COUNT(*) FROM entities WHERE name = ?1 AND deleted_at IS NULL", {SqlValue::text(name)}});
    return n && *n && (*n)->as_integer() ? *(*n)->as_integer() : -1;
}

TEST_F(ProposalVerbs, ApprovalAppliesTheChangeSet) {
    // The extra braces matter: the JSON library turns a list of pairs that start with a string
    // into an object, and a list of such objects into an array. Here steps becomes an array of two
    // objects.
    const json changeset = {{"kind", "compound"},
                            {"steps",
                             {{{"kind", "add_entity"}, {"entity", {{"kind", "concept"}, {"name", "Alpha"}}}},
                              {{"kind", "add_note"}, {"note", {{"kind", "observation"}, {"content", "seen"}}}}}}};
    const std::string id = propose(kAlice, "local", {{"changeset", changeset}});
    // A request for changes does not close the proposal, so the approval that follows is still
    // accepted. It also makes the two counts differ below: two reviews, one approval.
    ASSERT_TRUE(as(kBob, "review", {{"proposal_id", id}, {"decision", "request_changes"}}));
    // The proposal is named by its first 8 characters, and the decision has odd case and spaces
    // around it. The reply gives the full id but echoes the decision as sent, while the event
    // holds the normal form, approve.
    auto r = as(kBob, "review", {{"proposal_id", id.substr(0, 8)}, {"decision", " Approve "}});
    ASSERT_TRUE(r) << r.error().to_string();
    // The reply says "approved" although the proposal is already applied.
    EXPECT_EQ(*r, (json{{"decision", " Approve "}, {"proposal_id", id}, {"reviewer", "bob"}, {"status", "approved"}}));
    EXPECT_EQ(column(id, "status"), "applied");
    EXPECT_EQ(column(id, "approve_count"), "1");
    EXPECT_EQ(column(id, "review_count"), "2");
    // Index 1 is the approval, since the request for changes was recorded first. at() throws if
    // the event is absent, where operator[] would read past the end.
    EXPECT_EQ(events(id, "proposal_reviewed").at(1)["decision"], "approve");
    EXPECT_EQ(live_entities_named(*rt_, "Alpha"), 1);
    const auto applied = events(id, "proposal_applied");
    ASSERT_EQ(applied.size(), 1u);
    // One record for each step: the entity and the note.
    EXPECT_EQ(applied[0]["result"]["success"]["created_records"].size(), 2u);
    // Applying is credited to a fixed system name. The person who approved is found in the review
    // event instead.
    EXPECT_EQ(applied[0]["applied_by"], "system:propose-apply");

    // Once applied, the proposal is closed to both verbs, even for its own proposer.
    EXPECT_EQ(fail_as(kBob, "review", {{"proposal_id", id}, {"decision", "approve"}}),
              "invalid input: proposal " + id + " is already applied and cannot be reviewed");
    EXPECT_EQ(fail_as(kAlice, "withdraw", {{"proposal_id", id}}),
              "invalid input: proposal " + id + " is already applied and cannot be withdrawn");

    // The default actor may approve its own proposal.
    const std::string own = propose();
    r = call("review", {{"proposal_id", own}, {"decision", "approve"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(column(own, "status"), "applied");
    EXPECT_EQ(live_entities_named(*rt_, "n"), 1);
}

// An approval whose change set is refused answers that nothing was applied
// and why, writes nothing of it, and leaves the proposal open: a later
// approval tries again, a rejection or withdrawal ends it.
TEST_F(ProposalVerbs, RefusedChangeSetIsReportedAndReopens) {
    const std::string target = format_uuid(entity("77777777-0000-4000-8000-000000000001", "Target", 1));
    // The first step is valid by itself and the second will fail. If Fresh existed after the
    // approval, the steps would have been written one by one and not as a unit.
    const json changeset = {{"kind", "compound"},
                            {"steps",
                             {{{"kind", "add_entity"}, {"entity", {{"kind", "concept"}, {"name", "Fresh"}}}},
                              {{"kind", "update_entity"}, {"id", target}, {"patch", {{"name", "Renamed"}}}}}}};
    const std::string id = propose(kAlice, "local", {{"changeset", changeset}});
    // The target is removed only after the proposal exists, so the change set refers to an entity
    // that is gone by the time it is applied.
    ASSERT_TRUE(call("delete", {{"id", target}, {"hard", true}}));

    const std::string note =
        "The approval was recorded but its change set was not applied: nothing of it was written. The proposal is "
        "open again: approve it to try again, or reject or withdraw it to end it.";
    // The second pass shows that a refusal leaves the proposal open to approval. Each pass adds
    // one approval and one proposal_applied event, so after attempt 2 both stand at 2.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto r = as(kBob, "review", {{"proposal_id", id}, {"decision", "approve"}});
        ASSERT_TRUE(r) << r.error().to_string();
        const auto applied = events(id, "proposal_applied");
        ASSERT_EQ(applied.size(), static_cast<std::size_t>(attempt));
        // A proposal_applied event is written for a refused change set too. Its result then holds
        // failed with the error, where a successful one holds success with the created records.
        const std::string error = applied.back()["result"]["failed"]["error"];
        EXPECT_NE(error.find(target), std::string::npos) << error;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(error.rfind("not found: ", 0), 0u) << error;
        // The call itself succeeds, so a caller must look at applied or status to learn of the
        // refusal. The error is the same text that the event keeps.
        EXPECT_EQ(*r, (json{{"applied", false},
                            {"decision", "approve"},
                            {"error", error},
                            {"note", note},
                            {"proposal_id", id},
                            {"reviewer", "bob"},
                            {"status", "open"}}));
        EXPECT_EQ(column(id, "status"), "open");
        EXPECT_EQ(column(id, "approve_count"), std::to_string(attempt));
        EXPECT_EQ(live_entities_named(*rt_, "Fresh"), 0);
        EXPECT_EQ(live_entities_named(*rt_, "Renamed"), 0);
    }
    // A refused approval does not tie the proposal to being applied: a rejection still ends it.
    ASSERT_TRUE(as(kBob, "review", {{"proposal_id", id}, {"decision", "reject"}}));
    EXPECT_EQ(column(id, "status"), "rejected");
    EXPECT_EQ(live_entities_named(*rt_, "Fresh"), 0);
}

// The change set needs two new entries, so budgets 0 and 1 are both too small. The error names 2
// attempted entries in both cases: the whole change set is counted, not just the part up to the
// limit.
TEST_F(ProposalVerbs, ApprovalOverTheWriteBudgetReopens) {
    const json two = {{"kind", "compound"},
                      {"steps",
                       {{{"kind", "add_entity"}, {"entity", {{"kind", "concept"}, {"name", "B1"}}}},
                        {{"kind", "add_entity"}, {"entity", {{"kind", "concept"}, {"name", "B2"}}}}}}};
    // Each budget gets a proposal of its own, because the pass ends by withdrawing it.
    for (std::uint64_t budget : {0u, 1u}) {
        const std::string id = propose(kAlice, "local", {{"changeset", two}});
        auto r = as(kBob, "review", {{"proposal_id", id}, {"decision", "approve"}, {"max_new_entries", budget}});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ((*r)["status"], "open");
        EXPECT_EQ((*r)["applied"], false);
        EXPECT_EQ((*r)["error"],
                  fmt::format("write budget exceeded: max_new_entries={}, attempted_new_entries=2", budget));
        EXPECT_EQ(column(id, "status"), "open");
        const auto applied = events(id, "proposal_applied");
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_TRUE(applied[0]["result"].contains("failed")) << applied[0].dump();
        // With a budget of 1 the first entity alone would have fitted, yet it is not written
        // either.
        EXPECT_EQ(live_entities_named(*rt_, "B1"), 0);
        // It may be reviewed again, and its proposer can withdraw it.
        EXPECT_TRUE(as(kBob, "review", {{"proposal_id", id}, {"decision", "comment"}}));
        EXPECT_TRUE(as(kAlice, "withdraw", {{"proposal_id", id}}));
    }
    // A second approval within the budget applies the same change set.
    const std::string id = propose(kAlice, "local", {{"changeset", two}});
    // This assertion holds although nothing is applied, since a refused change set is not an error
    // of the verb. Only the status read next shows the refusal.
    ASSERT_TRUE(as(kBob, "review", {{"proposal_id", id}, {"decision", "approve"}, {"max_new_entries", 1}}));
    EXPECT_EQ(column(id, "status"), "open");
    // The limit is inclusive: a budget of 2 is enough for exactly two entries.
    auto r = as(kBob, "review", {{"proposal_id", id}, {"decision", "approve"}, {"max_new_entries", 2}});
    ASSERT_TRUE(r) << r.error().to_string();
    // A successful approval has no applied, error or note key, unlike the reply to a refused one.
    EXPECT_EQ(*r, (json{{"decision", "approve"}, {"proposal_id", id}, {"reviewer", "bob"}, {"status", "approved"}}));
    EXPECT_EQ(column(id, "status"), "applied");
    EXPECT_EQ(live_entities_named(*rt_, "B2"), 1);
}

// Six reviewers approve the same open proposal at once. Exactly one may win, and the others must
// fail without leaving a count, an event or a second entity behind.
TEST_F(ProposalVerbs, ConcurrentApprovalsApplyOnce) {
    const std::string id = propose(kAlice);
    constexpr int kReviewers = 6;
    // Slots begin as errors, so one that was left unwritten would not be counted as an approval.
    // The vector has its full size before the threads start, and each thread writes only its own
    // slot, so no lock is needed.
    std::vector<std::expected<json, RuntimeError>> results(kReviewers, std::unexpected(RuntimeError::internal("")));
    {
        // A jthread joins when it is destroyed. The inner block therefore ends only after all
        // reviewers are done, and results may be read below it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kReviewers; ++i)
            threads.emplace_back([&, i] {
                // i is captured by value because the loop goes on changing it while the threads
                // run; the rest is captured by reference and outlives them.
                results[i] = as(Actor{"agent", "r" + std::to_string(i)}, "review",
                                {{"proposal_id", id}, {"decision", "approve"}});
            });
    }
    int approved = 0;
    for (const auto& r : results) {
        if (r) {
            ++approved;
            continue;
        }
        const std::string text = r.error().to_string();
        // Which refusal a loser gets depends on timing. If it finds the proposal already applied,
        // it cannot be reviewed; if it meets the proposal while another approval is being applied,
        // the status changed concurrently.
        EXPECT_TRUE(text.find("cannot be reviewed") != std::string::npos ||
                    text.find("status changed concurrently") != std::string::npos)
            << text;
    }
    EXPECT_EQ(approved, 1);
    EXPECT_EQ(column(id, "status"), "applied");
    EXPECT_EQ(column(id, "approve_count"), "1");
    // The losers' reviews are not recorded at all, so one review event stands against six calls.
    EXPECT_EQ(events(id, "proposal_reviewed").size(), 1u);
    EXPECT_EQ(events(id, "proposal_applied").size(), 1u);
    EXPECT_EQ(live_entities_named(*rt_, "n"), 1);
}

TEST_F(ProposalVerbs, ProposeWritesTheRowAndTheCreationEventTogether) {
    // The title is a single space, which is accepted and stored unchanged. The weight 0.5 is
    // accepted here, while ProposeRefusals shows 1.5 being refused.
    auto r = as(kAlice, "propose",
                {{"title", " "},
                 {"description", "why"},
                 {"changeset",
                  {{"kind", "add_edge"},
                   {"source", "11111111-0000-4000-8000-000000000001"},
                   {"target", "11111111-0000-4000-8000-000000000002"},
                   {"relation", "contains"},
                   {"weight", 0.5}}},
                 {"expiry", -1}});
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string id = (*r)["proposal_id"];
    EXPECT_EQ(*r, (json{{"proposal_id", id}, {"proposer", "alice"}, {"status", "open"}, {"title", " "}}));
    // The id is in canonical UUID form: 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(column(id, "status"), "open");
    EXPECT_EQ(column(id, "proposer"), "alice");
    EXPECT_EQ(column(id, "expiry"), "-1");
    // A new row carries one and the same time in both columns, so they differ only after a later
    // change.
    EXPECT_EQ(column(id, "created_at"), column(id, "updated_at"));
    const auto created = events(id, "proposal_created");
    ASSERT_EQ(created.size(), 1u);
    // The row keeps expiry as the signed value -1, but the event holds the same 64 bits as an
    // unsigned number: 2^64 - 1 = 18446744073709551615.
    EXPECT_EQ(created[0]["expiry"], 18446744073709551615ULL);
    // Optional params that were left out are still present in the event: reviewers as an empty
    // array, parent_id as null.
    EXPECT_EQ(created[0]["reviewers"], json::array());
    EXPECT_EQ(created[0]["parent_id"], nullptr);
    EXPECT_EQ(created[0]["changeset"]["kind"], "add_edge");

    // A parent in any text form is stored in its canonical form.
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can have.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string child = propose(kAlice, "local", {{"parent_id", "{" + upper + "}"}, {"reviewers", {"bob"}}});
    EXPECT_EQ(events(child, "proposal_created")[0]["parent_id"], id);
    EXPECT_EQ(events(child, "proposal_created")[0]["reviewers"], json::array({"bob"}));
}

// Pairs bad params with the start of the expected error. Only the start is compared, because some
// messages end with details from the change set or UUID parser.
TEST_F(ProposalVerbs, ProposeRefusals) {
    // This proposal exists, but in another namespace. Used as a parent from the default one, it
    // must be reported as not found.
    const std::string elsewhere = propose(default_actor(), "other");
    const json cs = {{"kind", "add_note"}, {"note", {{"kind", "observation"}, {"content", "c"}}}};
    // The weight is out of range. Placed as the second step of a compound after a valid one, it
    // shows that each step is validated when the proposal is made, not only when it is applied.
    const json weight = {{"kind", "add_edge"},
                         {"source", "11111111-0000-4000-8000-000000000001"},
                         {"target", "11111111-0000-4000-8000-000000000002"},
                         {"relation", "contains"},
                         {"weight", 1.5}};
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"title", ""}, {"description", ""}, {"changeset", "x"}},
         "invalid input: propose requires a non-empty 'title'"},
        {{{"title", "t"}, {"description", ""}, {"changeset", cs}},
         "invalid input: propose requires a non-empty 'description'"},
        {{{"description", "d"}, {"changeset", cs}}, "invalid input: bad params: missing field `title`"},
        {{{"title", "t"}, {"description", "d"}, {"changeset", cs}, {"reviewers", nullptr}},
         "invalid input: bad params: invalid type: null, expected a sequence"},
        {{{"title", "t"}, {"description", "d"}, {"changeset", cs}, {"expiry", 1.5}},
         "invalid input: bad params: invalid type: floating point `1.5`, expected i64"},
        {{{"title", "t"}, {"description", "d"}, {"changeset", cs}, {"x", 1}},
         "invalid input: bad params: unknown field `x`, expected one of `title`, `description`, `changeset`, "
         "`reviewers`, `expiry`, `parent_id`"},
        {{{"title", "t"}, {"description", "d"}, {"changeset", cs.dump()}}, "invalid input: invalid changeset: "},
        {{{"title", "t"}, {"description", "d"}, {"changeset", {{"kind", "compound"}, {"steps", {cs, weight}}}}},
         "invalid input: invalid changeset: "},
        {{{"title", "t"}, {"description", "d"}, {"changeset", cs}, {"parent_id", "nope"}},
         "invalid input: invalid parent_id nope: "},
        {{{"title", "t"}, {"description", "d"}, {"changeset", cs}, {"parent_id", elsewhere}},
         "invalid input: parent_id " + elsewhere + " not found; it must reference an existing proposal"},
    };
    for (const auto& [params, message] : cases)
        EXPECT_TRUE(fail("propose", params).starts_with(message)) << fail("propose", params);
    // Index 7 is the compound case, and the message must name the offending weight. A case
    // inserted before it would shift this index.
    EXPECT_NE(fail("propose", cases[7].first).find("1.5"), std::string::npos);

    auto reader = rt_->sql_access()->reader();
    // The single event belongs to the proposal made in the other namespace at the start; none of
    // the refused calls wrote one.
    auto n = (*reader)->query_scalar({"SELECT COUNT(*) FROM events WHERE kind = 'proposal_created'", {}});
    EXPECT_EQ(*(*n)->as_integer(), 1);
}

TEST_F(ProposalVerbs, IdsResolveByPrefixWithinTheCallersNamespace) {
    const std::string id = propose();
    const std::string prefix = id.substr(0, 8);
    std::string upper = prefix;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case hex digits match the stored lower-case id.
    EXPECT_EQ(*resolve_proposal_prefix(*rt_, upper, "local"), *parse_uuid(id));
    EXPECT_EQ(resolve_proposal_prefix(*rt_, prefix, "other").error().to_string(),
              "not found: no proposal matches prefix: " + prefix);
    // The ninth character of every stored id is a hyphen.
    EXPECT_EQ(resolve_proposal_prefix(*rt_, prefix + "a", "local").error().to_string(),
              "not found: no proposal matches prefix: " + prefix + "a");
    // Three ways to miss the form: only 7 characters, a hyphen among the first 8, and 8 characters
    // of which g and h are not hex digits.
    for (std::string bad : {id.substr(0, 7), std::string("abcd-efg"), std::string("abcdefgh")})
        EXPECT_EQ(resolve_proposal_prefix(*rt_, bad, "local").error().to_string(),
                  "invalid input: invalid proposal_id " + bad + ": must be a full UUID or 8-char hex prefix");
    // A full id is taken as it is, without a read.
    const std::string missing = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(format_uuid(*resolve_proposal_prefix(*rt_, missing, "local")), missing);

    // propose chooses its ids itself, so two rows that share their first 8 characters have to be
    // inserted by hand.
    for (const char* twin : {"abcdef12-0000-4000-8000-000000000001", "abcdef12-0000-4000-8000-000000000002"})
        sql("INSERT INTO proposals_open (proposal_id, namespace, proposer, title, status, created_at, updated_at) "
            "VALUES (?1, 'local', 'local', 't', 'open', 1, 1)",
            {SqlValue::text(twin)});
    EXPECT_EQ(resolve_proposal_prefix(*rt_, "abcdef12", "local").error().to_string(),
              "invalid input: ambiguous proposal prefix abcdef12: matches multiple proposals; use full UUID");

    // A proposal of another namespace is not found by either verb.
    const std::string other = propose(default_actor(), "other");
    // The answer is the same as for an id that exists nowhere, so the caller does not learn that
    // the proposal lives in another namespace.
    EXPECT_EQ(fail("review", {{"proposal_id", other}, {"decision", "comment"}}), "not found: proposal " + other);
    EXPECT_EQ(fail("withdraw", {{"proposal_id", other}}), "not found: proposal " + other);
}

TEST_F(ProposalVerbs, ReviewsRecordTheirDecisionRowAndEvent) {
    const std::string id = propose(kAlice);
    const std::string prefix = id.substr(0, 8);

    auto r = as(kBob, "review", {{"proposal_id", prefix}, {"decision", " REQUEST_CHANGES "}, {"comment", "more"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (json{{"decision", " REQUEST_CHANGES "},
                        {"proposal_id", id},
                        {"reviewer", "bob"},
                        {"status", "changes_requested"}}));
    // A comment is counted and recorded but keeps the status that the previous review set.
    r = as(kBob, "review", {{"proposal_id", id}, {"decision", "comment"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["status"], "changes_requested");
    // The proposer may review their own proposal in every way but approval.
    EXPECT_EQ(fail_as(kAlice, "review", {{"proposal_id", id}, {"decision", "approve"}}),
              "invalid input: self-approval is forbidden: proposer alice cannot approve their own proposal");
    // Alice ends her own proposal here by rejecting it; only the approval above was refused to
    // her.
    r = as(kAlice, "review", {{"proposal_id", id}, {"decision", "reject"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["status"], "rejected");

    EXPECT_EQ(column(id, "status"), "rejected");
    // The three are the request for changes, the comment and the rejection. The refused
    // self-approval is missing from the counts and from the events.
    EXPECT_EQ(column(id, "review_count"), "3");
    EXPECT_EQ(column(id, "reject_count"), "1");
    EXPECT_EQ(column(id, "approve_count"), "0");
    EXPECT_EQ(column(id, "last_decision"), "reject");
    const auto reviewed = events(id, "proposal_reviewed");
    ASSERT_EQ(reviewed.size(), 3u);
    EXPECT_EQ(reviewed[0],
              (json{{"comment", "more"}, {"decision", "request_changes"}, {"proposal_id", id}, {"reviewer", "bob"}}));
    // A review sent without a comment stores an explicit null, so the key is present in the
    // payload either way.
    EXPECT_EQ(reviewed[1]["comment"], nullptr);
    EXPECT_EQ(reviewed[2]["reviewer"], "alice");

    // A rejection ends the reviewing, comments included.
    EXPECT_EQ(fail_as(kBob, "review", {{"proposal_id", prefix}, {"decision", "comment"}}),
              "invalid input: proposal " + prefix + " is already rejected and cannot be reviewed");
    EXPECT_EQ(events(id, "proposal_reviewed").size(), 3u);
}

// Also fixes the order of the checks. Params are parsed first; then, as the case with both a bad
// id and a bad decision shows, the id is judged before the decision. The last case has a
// well-formed id that passes resolution and fails only when the row is looked up.
TEST_F(ProposalVerbs, ReviewRefusals) {
    const std::string id = propose();
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"proposal_id", id}}, "invalid input: bad params: missing field `decision`"},
        {{{"proposal_id", id}, {"decision", "approve"}, {"max_new_entries", -1}},
         "invalid input: bad params: invalid value: integer `-1`, expected u64"},
        {{{"proposal_id", id}, {"decision", "approve"}, {"max_new_entries", 1.5}},
         "invalid input: bad params: invalid type: floating point `1.5`, expected u64"},
        {{{"proposal_id", id}, {"decision", "approve"}, {"x", 1}},
         "invalid input: bad params: unknown field `x`, expected one of `proposal_id`, `decision`, `comment`, "
         "`max_new_entries`"},
        {{{"proposal_id", id}, {"decision", "request-changes"}},
         "invalid input: unknown decision request-changes; valid: approve | reject | comment | request_changes"},
        {{{"proposal_id", "xyz"}, {"decision", "nonsense"}},
         "invalid input: invalid proposal_id xyz: must be a full UUID or 8-char hex prefix"},
        {{{"proposal_id", "00000000-0000-4000-8000-000000000000"}, {"decision", "comment"}},
         "not found: proposal 00000000-0000-4000-8000-000000000000"},
    };
    for (const auto& [params, message] : cases) EXPECT_EQ(fail("review", params), message);
    // None of the refused calls counted as a review.
    EXPECT_EQ(column(id, "review_count"), "0");
}

TEST_F(ProposalVerbs, ReviewOfAProposalBeingAppliedTakesOnlyComments) {
    const std::string id = propose(kAlice);
    // Set by hand, this state holds still; a real approval has moved on to applied or back to open
    // before it replies.
    set_status(id, "applying");
    // The same refusal can reach the loser of a race between approvals. Here it is provoked
    // without threads, so it happens on every run.
    EXPECT_EQ(fail_as(kBob, "review", {{"proposal_id", id}, {"decision", "approve"}}),
              "invalid input: proposal " + id +
                  " status changed concurrently; review was not recorded \u2014 the proposal may have been withdrawn "
                  "or approved by another reviewer simultaneously");
    EXPECT_EQ(events(id, "proposal_reviewed").size(), 0u);
    // A comment is let through since it leaves the status alone: the row still says applying
    // afterwards, and the review is counted and recorded.
    auto r = as(kBob, "review", {{"proposal_id", id}, {"decision", "Comment"}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["status"], "applying");
    EXPECT_EQ(column(id, "status"), "applying");
    EXPECT_EQ(column(id, "review_count"), "1");
    EXPECT_EQ(column(id, "last_decision"), "comment");
    EXPECT_EQ(events(id, "proposal_reviewed").size(), 1u);
}

TEST_F(ProposalVerbs, OnlyTheProposerWithdrawsAndOnlyOnce) {
    const std::string id = propose(kAlice);
    const std::string prefix = id.substr(0, 8);
    EXPECT_EQ(fail_as(kBob, "withdraw", {{"proposal_id", id}}),
              "invalid input: only the original proposer alice may withdraw this proposal");
    // The text is sent as rationale, but the withdrawal event stores it under reason, as checked
    // further down. A caller who uses the stored name is refused.
    EXPECT_EQ(fail_as(kAlice, "withdraw", {{"proposal_id", id}, {"reason", "x"}}),
              "invalid input: bad params: unknown field `reason`, expected `proposal_id` or `rationale`");
    // An explicit null is accepted for rationale, unlike reviewers in propose, where null is an
    // error.
    auto r = as(kAlice, "withdraw", {{"proposal_id", prefix}, {"rationale", nullptr}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (json{{"by", "alice"}, {"proposal_id", id}, {"status", "withdrawn"}}));
    EXPECT_EQ(column(id, "status"), "withdrawn");
    // The error repeats the id as the caller typed it, here the prefix, while the reply to the
    // successful call held the full id.
    EXPECT_EQ(fail_as(kAlice, "withdraw", {{"proposal_id", prefix}}),
              "invalid input: proposal " + prefix + " is already withdrawn and cannot be withdrawn");
    // Bob gets the same refusal before and after the withdrawal, so the proposer is checked before
    // the status.
    EXPECT_EQ(fail_as(kBob, "withdraw", {{"proposal_id", prefix}}),
              "invalid input: only the original proposer alice may withdraw this proposal");
    const auto withdrawn = events(id, "proposal_withdrawn");
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn[0], (json{{"by", "alice"}, {"proposal_id", id}, {"reason", nullptr}}));
    EXPECT_EQ(fail_as(kBob, "review", {{"proposal_id", id}, {"decision", "comment"}}),
              "invalid input: proposal " + id + " is already withdrawn and cannot be reviewed");
}

TEST_F(ProposalVerbs, WithdrawalByStatus) {
    struct Case {
        const char* status;
        const char* outcome;  // empty: withdrawn
    };
    // Two states still allow a withdrawal and three do not. applying and applied are named in
    // their refusal, while rejected gets a general wording that does not name the state.
    const Case cases[] = {
        {"approved", ""},
        {"changes_requested", ""},
        {"applying", "is already applying and cannot be withdrawn"},
        {"applied", "is already applied and cannot be withdrawn"},
        {"rejected", "is already in a terminal or in-flight state and cannot be withdrawn"},
    };
    for (const auto& c : cases) {
        const std::string id = propose();
        set_status(id, c.status);
        const std::string got = fail("withdraw", {{"proposal_id", id}, {"rationale", ""}});
        if (*c.outcome) {
            EXPECT_EQ(got, fmt::format("invalid input: proposal {} {}", id, c.outcome));
            // A refused withdrawal leaves the row as it was and, as the next check shows, records
            // no event.
            EXPECT_EQ(column(id, "status"), c.status);
            EXPECT_EQ(events(id, "proposal_withdrawn").size(), 0u);
        } else {
            // The base fixture's fail reports an unexpected success with a text that starts with
            // "succeeded", as fail_as does.
            EXPECT_TRUE(got.starts_with("succeeded")) << got;
            EXPECT_EQ(events(id, "proposal_withdrawn").at(0)["reason"], "");
        }
    }
}

TEST_F(ProposalVerbs, ListingFiltersAndPages) {
    const std::string a1 = propose(kAlice);
    const std::string mine = propose();
    const std::string a2 = propose(kAlice);
    // Belongs to alice but to another namespace, so none of the listings below may contain it, not
    // even the one for all actors.
    propose(kAlice, "other");
    set_status(a2, "rejected");
    // The listing is ordered by last update, latest first. a2 was created last, and the old time
    // pushes it to the end, which tells this order apart from one by creation.
    sql("UPDATE proposals_open SET updated_at = 5 WHERE proposal_id = ?1", {SqlValue::text(a2)});
    // This has to come last in the setup: the withdrawal renews the update time of a1 and moves it
    // ahead of mine. The full order is then a1, mine, a2.
    ASSERT_TRUE(as(kAlice, "withdraw", {{"proposal_id", a1}}));

    auto ids = [&](const Actor& actor, json params) {
        params["kind"] = "proposal";
        auto r = as(actor, "list", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        std::vector<std::string> out;
        if (r)
            for (const auto& row : *r) out.push_back(row["proposal_id"]);
        return out;
    };
    using V = std::vector<std::string>;
    // Without filters, callers see their own proposals whatever the status: a1 is withdrawn and a2
    // rejected.
    EXPECT_EQ(ids(kAlice, json::object()), (V{a1, a2}));
    EXPECT_EQ(ids(default_actor(), json::object()), V{mine});
    // As actor, the star lifts the limit to the caller's own proposals, but not the limit to the
    // namespace.
    EXPECT_EQ(ids(default_actor(), {{"actor", "*"}}), (V{a1, mine, a2}));
    // proposer takes precedence when both are given: actor alone would have selected mine.
    EXPECT_EQ(ids(default_actor(), {{"proposer", "alice"}, {"actor", "local"}}), (V{a1, a2}));
    // The star has no special meaning for proposer; it is compared as a name and matches nobody.
    EXPECT_EQ(ids(default_actor(), {{"proposer", "*"}}), V{});
    EXPECT_EQ(ids(kAlice, {{"status", "rejected"}}), V{a2});
    // An unknown status is no error, just a filter that matches nothing.
    EXPECT_EQ(ids(kAlice, {{"status", "closed"}}), V{});
    // Alice's list is a1, a2; skipping one and taking one leaves a2.
    EXPECT_EQ(ids(kAlice, {{"limit", 1}, {"offset", 1}}), V{a2});
    // A limit of 0 is taken literally and gives an empty page, not a default size. An offset past
    // the end does the same.
    EXPECT_EQ(ids(kAlice, {{"limit", 0}}), V{});
    EXPECT_EQ(ids(kAlice, {{"offset", 9}}), V{});
    EXPECT_EQ(ids(kBob, json::object()), V{});

    // The kind is matched without regard to case, as Proposal here shows.
    auto rows = as(default_actor(), "list", {{"kind", "Proposal"}});
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    const json& row = (*rows)[0];
    EXPECT_EQ(row.size(), 11u);
    EXPECT_EQ(row["last_decision"], "");
    EXPECT_EQ(row["review_count"], 0);
    EXPECT_EQ(row["expiry"], nullptr);
    EXPECT_EQ(row["status"], "open");
    EXPECT_EQ(row["title"], "t");
    EXPECT_TRUE(row["created_at"].get<std::string>().ends_with("Z"));

    // Filters are checked against those that proposals have, so one meant for another kind is
    // refused and not ignored.
    EXPECT_EQ(fail("list", {{"kind", "proposal"}, {"entity_kind", "concept"}}),
              "invalid input: bad params: unknown field `entity_kind`, expected one of `status`, `proposer`, "
              "`actor`, `limit`, `offset`");
    EXPECT_EQ(fail("list", {{"kind", "proposal"}, {"limit", -1}}),
              "invalid input: bad params: invalid value: integer `-1`, expected u32");
}

TEST_F(ProposalVerbs, ListingCapsItsPageAt500) {
    // The recursive query counts i from 1 to 501, one row more than a page may hold. i also serves
    // as the id's first 8 digits and as the update time, so row 501 has id 00000501-... and is the
    // latest.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
        "INSERT INTO proposals_open (proposal_id, namespace, proposer, title, status, created_at, updated_at) "
        "SELECT printf('%08d-0000-4000-8000-000000000000', i), 'local', 'local', 't', 'open', i, i FROM n");
    auto r = call("list", {{"kind", "proposal"}, {"limit", 1000}});
    ASSERT_TRUE(r) << r.error().to_string();
    // The limit of 1000 is cut to 500 without an error. With the latest row first, the one left
    // out is row 1.
    EXPECT_EQ(r->size(), 500u);
    EXPECT_EQ((*r)[0]["proposal_id"], "00000501-0000-4000-8000-000000000000");
}

TEST_F(ProposalVerbs, GetShowsAProposalAsProposed) {
    const std::string id = propose(kAlice, "local", {{"expiry", 7}});
    set_status(id, "rejected");
    // The full id and its 8-character prefix must give the same reply.
    for (const std::string& text : {id, id.substr(0, 8)}) {
        auto r = call("get", {{"id", text}});
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ((*r)["kind"], "proposal");
        EXPECT_EQ((*r)["proposal_id"], id);
        EXPECT_EQ((*r)["proposer"], "alice");
        EXPECT_EQ((*r)["expiry"], 7);
        EXPECT_EQ((*r)["description"], "d");
        EXPECT_EQ((*r)["changeset"]["kind"], "add_entity");
        EXPECT_EQ(r->size(), 9u);
    }
    // get answers with a plain not found and the text as given, without the word proposal that
    // review and withdraw use.
    EXPECT_EQ(fail("get", {{"id", id.substr(0, 8) + "x"}}), "not found: " + id.substr(0, 8) + "x");
    const std::string other = propose(default_actor(), "other");
    EXPECT_EQ(fail("get", {{"id", other}}), "not found: " + other);

    // These rows serve two checks: they share their first 8 characters, and having been written by
    // SQL they lack a proposal_created event.
    for (const char* twin : {"abcdef12-0000-4000-8000-000000000001", "abcdef12-0000-4000-8000-000000000002"})
        sql("INSERT INTO proposals_open (proposal_id, namespace, proposer, title, status, created_at, updated_at) "
            "VALUES (?1, 'local', 'local', 't', 'open', 1, 1)",
            {SqlValue::text(twin)});
    // get reports an ambiguous prefix as not found, whereas resolve_proposal_prefix says that
    // several proposals match.
    EXPECT_EQ(fail("get", {{"id", "abcdef12"}}), "not found: abcdef12");
    // A row whose creation event is missing is a broken store, said so.
    EXPECT_EQ(fail("get", {{"id", "abcdef12-0000-4000-8000-000000000001"}}),
              "internal: ProposalCreated event not found for proposal_id abcdef12-0000-4000-8000-000000000001");
}

}  // namespace
}  // namespace vantu::kg
