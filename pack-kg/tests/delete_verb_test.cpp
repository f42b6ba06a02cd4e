/*
 * Checks what `delete` answers and what it leaves in the database, for notes, entities and edges,
 * soft and hard. A test writes its records, deletes through the dispatcher, and then reads the
 * tables, the text index, the vector stores and the event log directly, because the reply shows
 * none of these. Two embedding models are registered so that a cleanup that handled only one of
 * them would be noticed. expect_one_event() needs a log with exactly one entry, so it has to run
 * after the first successful delete and before the second.
 */
#include "../../runtime/tests/fake_service_base.hpp"
#include "kg_fixture.hpp"

#include "vantu/db/sql.hpp"
#include "vantu/embed/model.hpp"
#include "vantu/runtime/embedder_registry.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/storage/text_search.hpp"
#include "vantu/storage/vector_store.hpp"

namespace vantu::kg {
namespace {

using nlohmann::json;

// Every text becomes the same unit vector of the model's dimension.
class UnitVectors final : public testing::FakeServiceBase {
public:
    // The batch has one vector per text, so an empty span gives an empty batch. A single component
    // of 1 among zeros gives length 1 in every dimension.
    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel model) override {
        EmbeddingVector v(model_dimensions(model), 0.0f);
        v[0] = 1.0f;
        return EmbeddingBatch(texts.size(), v);
    }
    std::string_view name() const override { return "unit"; }
};

// Carries the name and dimension of the model it was built for. The service it builds needs
// neither, since embed() is told the model on each call.
class UnitProvider final : public EmbedderProvider {
public:
    explicit UnitProvider(EmbeddingModel model) : model_(model) {}
    std::string name() const override { return std::string(model_name(model_)); }
    std::uint32_t dimensions() const override { return model_dimensions(model_); }
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() override {
        return std::make_shared<UnitVectors>();
    }

private:
    EmbeddingModel model_;
};

// The dispatcher over a runtime with two registered embedding models, neither
// of them primary: notes get a vector under both on create, entities none
// (theirs are written directly).
class DeleteVerb : public KgDispatchTest {
protected:
    // The runtime is opened again on a database of its own, with the models set in the
    // configuration beforehand. Checking for two registered models here gives the later counts
    // their meaning: 2 is every model, 0 is none.
    void SetUp() override {
        KgDispatchTest::SetUp();
        RuntimeConfig models = config("models.db");
        models.additional_embedding_models = {EmbeddingModel::BgeSmallEnV15, EmbeddingModel::AllMiniLmL6V2};
        open_runtime(models, [](EmbeddingModel m) { return std::make_shared<UnitProvider>(m); });
        ASSERT_EQ(rt_->registered_embedding_models().size(), 2u);
    }

    // The params are passed on as a copy, not moved, because the failure message still prints
    // them.
    json ok(std::string_view verb, json params) {
        auto r = call(verb, params);
        EXPECT_TRUE(r) << verb << " " << params.dump() << ": " << r.error().to_string();
        return r ? *r : json();
    }
    // After a refused create there is no id, and turning the missing value into a string throws.
    // The test then ends here instead of going on with an empty id.
    std::string created(json params) { return ok("create", std::move(params))["id"]; }
    json linked(const std::string& source, const std::string& target, const std::string& relation) {
        return ok("link", {{"source_id", source}, {"target_id", target}, {"relation", relation}});
    }

    // A vector of the record under every registered model.
    void add_vectors(const std::string& id, SubstrateKind kind) {
        // An ASSERT in a helper leaves only the helper, so the calling test goes on after a
        // failure here, already marked as failed. Each model has its own store, and the vector
        // must have that model's dimension.
        for (const std::string& name : rt_->registered_embedding_models()) {
            auto model = rt_->resolve_embedding_model(name);
            ASSERT_TRUE(model) << model.error().to_string();
            Vector v(model_dimensions(*model), 0.0f);
            v[0] = 1.0f;
            auto store = rt_->vector_store_for_model_name("local", name);
            ASSERT_TRUE(store) << store.error().to_string();
            ASSERT_TRUE((*store)->vec_insert(*parse_uuid(id), kind, "local", "body", {v}));
        }
    }
    // Under how many registered models the record has a vector.
    int vector_models(const std::string& id) {
        // A lookup that fails counts as no vector, which alone would look like a finished cleanup;
        // the expectation inside the loop makes sure that it fails the test.
        int n = 0;
        for (const std::string& name : rt_->registered_embedding_models()) {
            auto found =
                (*rt_->vector_store_for_model_name("local", name))->vec_batch_exists({*parse_uuid(id)}, "local");
            EXPECT_TRUE(found);
            n += found && !found->empty();
        }
        return n;
    }
    // Entities and notes have separate text indexes, chosen by the flag. A missing document is a
    // successful lookup with an empty value, so only a real error fails the expectation.
    bool has_text(const std::string& id, bool entity) {
        auto store = entity ? rt_->entity_text_store("local") : rt_->note_text_store("local");
        auto doc = (*store)->fts_get("local", *parse_uuid(id));
        EXPECT_TRUE(doc);
        return doc && doc->has_value();
    }

    // One text per row: the columns joined by " ", null as "null".
    std::vector<std::string> rows(const std::string& sql) {
        // Raw SQL sees rows that the verbs hide, which is how the tests tell a marked row from a
        // removed one.
        auto reader = rt_->sql_access()->reader();
        auto result = (*reader)->query_all(SqlStatement{sql, {}, std::nullopt});
        EXPECT_TRUE(result) << result.error().to_string();
        std::vector<std::string> out;
        for (const SqlRow& row : result ? *result : std::vector<SqlRow>{}) {
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) line += " ";
                const std::string* text = row[i].as_text();
                // A value that is neither text nor null is written as "set", so a test can ask
                // whether a timestamp is there without knowing its value.
                line += text ? *text : row[i].is_null() ? "null" : "set";
            }
            out.push_back(line);
        }
        return out;
    }
    // Counts over all namespaces, so edges written under "remote" are included.
    std::size_t live_edges() { return rows("SELECT id FROM graph_edges WHERE deleted_at IS NULL").size(); }

    std::vector<Event> events(const std::string& ns = "local") {
        auto page = list_events(*rt_, ns, EventFilter{}, 0, 100);
        EXPECT_TRUE(page) << page.error().to_string();
        return page ? page->items : std::vector<Event>{};
    }
    // The log must hold this one event and nothing else, so the creates and links that set the
    // test up must not have added any.
    void expect_one_event(EventKind kind, SubstrateKind substrate, const std::string& id, bool hard) {
        auto all = events();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].kind, kind);
        EXPECT_EQ(all[0].substrate, substrate);
        EXPECT_EQ(all[0].verb, "delete");
        // The event carries the full id even where the request used a name or a prefix. The
        // payload is compared whole, so an extra key would fail too.
        EXPECT_EQ(all[0].target_id, parse_uuid(id));
        EXPECT_EQ(all[0].payload, (json{{"hard", hard}, {"id", id}, {"namespace", "local"}}));
    }
};

TEST_F(DeleteVerb, RefusalsComeBeforeAnyLookupInOrder) {
    // A well-formed id that names nothing: a request using it reaches "not found" only if no
    // earlier check refuses it.
    const std::string nobody = "22222222-0000-4000-8000-000000000001";
    // The rows fix the order of the checks. "Nowhere" with kind `widget` would also fail its
    // lookup, but the kind is what gets refused. " EVENT " shows that blanks and case are ignored
    // when the kind is read.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "invalid input: bad params: missing field `id`"},
        {{{"id", "Nowhere"}, {"kind", "widget"}}, "invalid input: unknown kind widget; valid: "},
        {{{"id", nobody}, {"kind", " EVENT "}},
         "invalid input: events are immutable \u2014 create/update/delete are not permitted"},
        {{{"id", nobody}, {"kind", "proposal"}},
         "invalid input: proposal events are immutable \u2014 use `withdraw` to rescind a proposal"},
        {{{"id", nobody}}, "not found: " + nobody},
        {{{"id", "Nowhere"}}, "not found: entity not found: Nowhere"},
        {{{"id", nobody}, {"kind", "entity"}}, "not found: entity " + nobody},
        {{{"id", nobody}, {"kind", "note"}}, "not found: note " + nobody},
    };
    // Only the start of the text is compared, because the unknown-kind refusal goes on with the
    // list of valid kinds.
    for (const auto& [params, text] : cases)
        EXPECT_EQ(fail("delete", params).substr(0, text.size()), text) << params.dump();
    // An unknown key, an id that is no string and a `hard` that is no boolean are all refused
    // while reading the params, although the record does not exist either.
    for (const json& bad : {json{{"id", nobody}, {"hard", true}, {"force", true}}, json{{"id", 5}},
                            json{{"id", nobody}, {"hard", "yes"}}})
        EXPECT_EQ(fail("delete", bad).rfind("invalid input: bad params: ", 0), 0u) << bad.dump();
    // An edge that is not there is no error.
    EXPECT_EQ(ok("delete", json::array({nobody, "edge", true})),
              (json{{"deleted", false}, {"id", nobody}, {"kind", "edge"}}));
    // Neither a refusal nor the answer `deleted: false` may be logged as a delete.
    EXPECT_TRUE(events().empty());
}

TEST_F(DeleteVerb, SoftNoteDeleteKeepsEdgesAndDropsIndexRows) {
    const std::string topic = created({{"kind", "concept"}, {"name", "Topic"}});
    const std::string n = created({{"kind", "note"}, {"content", "worth keeping"}, {"annotates", {topic}}});
    // Entities get no vectors on create, so the topic is given some by hand. They must survive,
    // which shows that the cleanup is limited to the deleted note.
    add_vectors(topic, SubstrateKind::Entity);
    ASSERT_TRUE(has_text(n, false));
    ASSERT_EQ(vector_models(n), 2);

    // A null `hard` counts as not given and therefore means soft. The reply's `kind` is null
    // because the request named none.
    EXPECT_EQ(ok("delete", {{"id", n}, {"hard", nullptr}}), (json{{"deleted", true}, {"id", n}, {"kind", nullptr}}));
    // The row stays, with both its status and its timestamp changed.
    EXPECT_EQ(rows("SELECT status, deleted_at FROM notes WHERE id = '" + n + "'"),
              std::vector<std::string>{"deleted set"});
    EXPECT_FALSE(has_text(n, false));
    EXPECT_EQ(vector_models(n), 0);
    EXPECT_EQ(vector_models(topic), 2);
    // The annotation edge from the note to the topic stays live although its source is now
    // deleted.
    EXPECT_EQ(live_edges(), 1u);
    expect_one_event(EventKind::NoteDeleted, SubstrateKind::Note, n, false);

    // A soft-deleted note is gone for every later delete, soft or hard; so is an event.
    const std::string event_id = format_uuid(events()[0].id);
    EXPECT_EQ(fail("delete", {{"id", n}}), "not found: " + n);
    EXPECT_EQ(fail("delete", {{"id", n}, {"kind", "note"}}), "not found: note " + n);
    // The refusal gives the kind in lower case although "Note" was sent. Asking for a hard delete
    // does not reach the marked row either.
    EXPECT_EQ(fail("delete", {{"id", n}, {"kind", "Note"}, {"hard", true}}), "not found: note " + n);
    EXPECT_EQ(fail("delete", {{"id", event_id}}), "not found: " + event_id);
    // The four refused deletes above have added nothing to the log.
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(DeleteVerb, HardEntityDeleteCascadesEdgesAndEveryModelsVectors) {
    const std::string alpha = created({{"kind", "concept"}, {"name", "Alpha"}});
    const std::string beta = created({{"kind", "concept"}, {"name", "Beta"}});
    const std::string gamma = created({{"kind", "concept"}, {"name", "Gamma"}});
    const std::string n = created({{"kind", "note"}, {"content", "about alpha"}, {"annotates", {alpha}}});
    linked(alpha, beta, "extends");
    linked(gamma, alpha, "extends");
    // A self-loop has the deleted record at both ends and must go with the others.
    linked(alpha, alpha, "variant_of");
    linked(beta, gamma, "extends");
    add_vectors(alpha, SubstrateKind::Entity);
    // Three edges from alpha, to alpha or both, one between beta and gamma, and the annotation
    // from the note make five.
    ASSERT_EQ(live_edges(), 5u);

    // "alpha" finds the entity named "Alpha", so names are matched without regard to case. The
    // reply repeats `id` and `kind` just as they were sent.
    EXPECT_EQ(ok("delete", {{"id", "alpha"}, {"kind", "Entity"}, {"hard", true}}),
              (json{{"deleted", true}, {"id", "alpha"}, {"kind", "Entity"}}));
    EXPECT_TRUE(rows("SELECT id FROM entities WHERE id = '" + alpha + "'").empty());
    // The query does not filter on deleted_at, so the four edges at alpha must be gone as rows and
    // not merely marked. Only beta to gamma never touched alpha.
    EXPECT_EQ(rows("SELECT source_id, target_id FROM graph_edges"), std::vector<std::string>{beta + " " + gamma});
    EXPECT_FALSE(has_text(alpha, true));
    EXPECT_EQ(vector_models(alpha), 0);
    // The note about alpha loses its annotation edge but stays a record with its text indexed.
    EXPECT_TRUE(has_text(n, false));
    expect_one_event(EventKind::EntityDeleted, SubstrateKind::Entity, alpha, true);
}

TEST_F(DeleteVerb, SoftEntityDeleteByPrefixKeepsEdges) {
    const std::string alpha = created({{"kind", "concept"}, {"name", "Alpha"}});
    const std::string beta = created({{"kind", "concept"}, {"name", "Beta"}});
    linked(alpha, beta, "extends");
    add_vectors(alpha, SubstrateKind::Entity);
    // Eight characters are enough to find the record. The reply below repeats the prefix, while
    // the event must hold the full id.
    const std::string prefix = alpha.substr(0, 8);

    EXPECT_EQ(ok("delete", {{"id", prefix}}), (json{{"deleted", true}, {"id", prefix}, {"kind", nullptr}}));
    EXPECT_EQ(rows("SELECT deleted_at FROM entities WHERE id = '" + alpha + "'"), std::vector<std::string>{"set"});
    // Unlike a hard delete, this leaves the edge live although one of its ends is marked as
    // deleted.
    EXPECT_EQ(live_edges(), 1u);
    EXPECT_FALSE(has_text(alpha, true));
    EXPECT_EQ(vector_models(alpha), 0);
    expect_one_event(EventKind::EntityDeleted, SubstrateKind::Entity, alpha, false);
    // A soft delete cannot be followed by a hard one: the marked entity no longer counts as found.
    // The refusal differs with the kind asked for, since the general `entity` names the id and the
    // specific `concept` does not.
    EXPECT_EQ(fail("delete", {{"id", alpha}, {"kind", "entity"}, {"hard", true}}), "not found: entity " + alpha);
    EXPECT_EQ(fail("delete", {{"id", alpha}, {"kind", "concept"}}), "not found: not found in this namespace");
}

TEST_F(DeleteVerb, KindMismatchesAndOtherNamespacesChangeNothing) {
    const std::string local_entity = created({{"kind", "concept"}, {"name", "Local"}});
    const std::string local_note = created({{"kind", "note"}, {"content", "here"}});
    const std::string far_entity = "33333333-0000-4000-8000-000000000001";
    const std::string far_note = "33333333-0000-4000-8000-000000000002";
    // The verbs here act on "local", so records of another namespace are written directly.
    const Uuid far_a = entity(far_entity, "Far", 1, "remote");
    const Uuid far_b = entity("33333333-0000-4000-8000-000000000003", "Farther", 2, "remote");
    Note n;
    n.id = *parse_uuid(far_note);
    n.namespace_ = "remote";
    n.kind = "observation";
    n.status = "active";
    n.content = "there";
    ASSERT_TRUE((*rt_->note_store("remote"))->upsert_note(n));
    auto far_edge = upsert_edge(*rt_, "remote", far_a, far_b, EdgeRelation::Extends, 1.0, std::nullopt);
    ASSERT_TRUE(far_edge) << far_edge.error().to_string();
    const std::string far_edge_id = format_uuid(far_edge->id);

    // The first four rows name a local record under a wrong kind, the others reach for records of
    // "remote". Without a kind, a far record is answered just like an id that names nothing; with
    // an entity kind the text says that it is not in this namespace. A name is looked up in the
    // local namespace only.
    const std::pair<json, std::string> cases[] = {
        {{{"id", local_entity}, {"kind", "person"}}, "not found: person " + local_entity},
        {{{"id", local_entity}, {"kind", "note"}}, "not found: note " + local_entity},
        {{{"id", local_note}, {"kind", "insight"}}, "not found: insight " + local_note},
        {{{"id", local_note}, {"kind", "entity"}}, "not found: entity " + local_note},
        {{{"id", far_entity}}, "not found: " + far_entity},
        {{{"id", far_entity}, {"kind", "entity"}}, "not found: not found in this namespace"},
        {{{"id", far_entity}, {"kind", "concept"}}, "not found: not found in this namespace"},
        {{{"id", far_note}}, "not found: " + far_note},
        {{{"id", far_note}, {"kind", "note"}, {"hard", true}}, "not found: note " + far_note},
        {{{"id", far_note}, {"kind", "observation"}}, "not found: observation " + far_note},
        {{{"id", far_edge_id}}, "not found: " + far_edge_id},
        {{{"id", "Far"}}, "not found: entity not found: Far"},
    };
    for (const auto& [params, text] : cases) EXPECT_EQ(fail("delete", params), text) << params.dump();
    // With `kind: edge`, an id that names no edge here is no error, even if it belongs to a note
    // or to an edge of another namespace. Nothing may be removed, although `hard` is set.
    for (const std::string& id : {local_note, far_edge_id})
        EXPECT_EQ(ok("delete", {{"id", id}, {"kind", "edge"}, {"hard", true}}),
                  (json{{"deleted", false}, {"id", id}, {"kind", "edge"}}));

    EXPECT_EQ(rows("SELECT namespace FROM entities WHERE deleted_at IS NULL ORDER BY namespace"),
              (std::vector<std::string>{"local", "remote", "remote"}));
    EXPECT_EQ(rows("SELECT namespace FROM notes WHERE deleted_at IS NULL ORDER BY namespace"),
              (std::vector<std::string>{"local", "remote"}));
    // The one live edge is the remote one; no local edge was made.
    EXPECT_EQ(live_edges(), 1u);
    EXPECT_TRUE(events().empty());
    // The other log is read as well, in case an event were filed under the record's own namespace.
    EXPECT_TRUE(events("remote").empty());
}

TEST_F(DeleteVerb, EdgeDeletesTakeTheirAnnotationsWithThem) {
    const std::string alpha = created({{"kind", "concept"}, {"name", "Alpha"}});
    const std::string beta = created({{"kind", "concept"}, {"name", "Beta"}});
    // The two edges are named after the way each is deleted further down.
    const std::string soft = linked(alpha, beta, "extends")["id"];
    const std::string hard = linked(beta, alpha, "extends")["id"];
    // An edge can itself be annotated, so the third live edge has an edge as its target.
    created({{"kind", "note"}, {"content", "on the edge"}, {"annotates", {soft}}});
    ASSERT_EQ(live_edges(), 3u);

    // No kind was sent, yet the reply says `edge`. Notes and entities answer null in the same
    // situation.
    EXPECT_EQ(ok("delete", {{"id", soft.substr(0, 8)}}),
              (json{{"deleted", true}, {"id", soft.substr(0, 8)}, {"kind", "edge"}}));
    // The annotation is removed for good, the edge itself only marked.
    EXPECT_EQ(rows("SELECT id, deleted_at = updated_at FROM graph_edges ORDER BY deleted_at IS NULL"),
              (std::vector<std::string>{soft + " set", hard + " null"}));
    // Edge events are filed under the entity substrate. Removing the annotation along with the
    // edge adds no event of its own.
    expect_one_event(EventKind::EdgeDeleted, SubstrateKind::Entity, soft, false);
    // Deleting the marked edge again depends on the kind: with `edge` it is a plain `deleted:
    // false`, without one it is an error.
    EXPECT_EQ(ok("delete", {{"id", soft}, {"kind", "edge"}})["deleted"], false);
    EXPECT_EQ(fail("delete", {{"id", soft}}), "not found: " + soft);

    EXPECT_EQ(ok("delete", {{"id", hard}, {"hard", true}})["deleted"], true);
    // The hard delete removes its row, while the edge that was soft-deleted earlier is still in
    // the table.
    EXPECT_EQ(rows("SELECT id FROM graph_edges"), std::vector<std::string>{soft});
    // One event for each delete that took effect; the two repeated ones added none.
    EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace vantu::kg
