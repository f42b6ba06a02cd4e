/*
 * Creates notes through create_note and create_note_inner and then reads the tables back, so that
 * side effects are checked along with return values. A successful call leaves a row in notes, a
 * text row and one vector per chosen model; a refused or failing call must leave none of them. A
 * test first opens a runtime with the models it needs, and its row counts include the notes it
 * made earlier, in whichever namespace.
 */
#include <cmath>
#include <limits>

#include "ops_fixture.hpp"

namespace vantu {
namespace {

using testing::OpsTest;

// Renders an identifier the way a text cell is printed by the row helpers, so that a vector row
// can be matched by its leading columns.
std::string id_text(const Uuid& id) { return "Text(\"" + format_uuid(id) + "\")"; }

TEST_F(OpsTest, NoteGetsTextRowAndOneVectorPerRegisteredModel) {
    Runtime& rt = open(EmbeddingModel::BgeSmallEnV15, {EmbeddingModel::AllMiniLmL6V2});
    auto named =
        create_note(rt, "local", "observation", std::string("Plan"), "ship it", 0.5, nlohmann::json{{"k", 1}}, {});
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_EQ(named->status, "active");
    EXPECT_EQ(named->created_at, named->updated_at);

    auto doc = note_text("local", named->id);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->title, std::optional<std::string>("Plan"));
    EXPECT_EQ(doc->body, "Plan ship it");
    EXPECT_EQ(doc->kind, SubstrateKind::Note);
    EXPECT_EQ(doc->metadata, std::optional<nlohmann::json>(nlohmann::json{{"k", 1}}));

    // An empty name is a name; no name gives a NULL title and the content alone.
    auto empty_name = create_note(rt, "local", "observation", std::string(""), "body", std::nullopt, {}, {});
    auto unnamed = create_note(rt, "local", "observation", std::nullopt, "body", std::nullopt, {}, {});
    ASSERT_TRUE(empty_name && unnamed);
    // Reads the raw cells, where an empty title prints as Text("") and stays apart from NULL. The
    // body joins name, a space and content, hence the leading space for the empty name.
    const auto title_body = [&](const Uuid& id) {
        return rows("SELECT title, body FROM fts_notes_local WHERE subject_id = '" + format_uuid(id) + "'");
    };
    EXPECT_EQ(title_body(empty_name->id), (std::vector<std::vector<std::string>>{{"Text(\"\")", "Text(\" body\")"}}));
    EXPECT_EQ(note_text("local", unnamed->id)->title, std::nullopt);
    EXPECT_EQ(note_text("local", unnamed->id)->body, "body");

    // The vector embeds the content alone (length 7), once per model.
    const std::string prefix = id_text(named->id) + " Text(\"local\") Text(\"note\") Text(\"note.content\") ";
    for (const char* table : {"vec_bge_small_en_v1_5", "vec_all_minilm_l6_v2"}) {
        const auto all = vectors(table);
        // Three notes were made above, hence three vectors. The number before the dot is the text
        // length: 7 for "ship it", whereas the joined body "Plan ship it" would give 12 and miss
        // the prefix.
        ASSERT_EQ(all.size(), 3u) << table;
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [&](const std::string& v) { return v.rfind(prefix + "Text(\"[7.", 0) == 0; }),
                  1)
            << table;
    }
}

TEST_F(OpsTest, NoteWithoutModelsOrWithOneGivenModel) {
    Runtime& bare = open(std::nullopt);
    auto plain = create_note(bare, "local", "observation", std::nullopt, "x", std::nullopt, {}, {});
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_TRUE(note_text("local", plain->id));
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name LIKE 'vec_%'").empty());

    Runtime& rt = open(EmbeddingModel::BgeSmallEnV15, {EmbeddingModel::AllMiniLmL6V2});
    NewNote only;
    only.kind = "memory";
    only.content = "one";
    only.embedding_model = "all_minilm_l6_v2";
    ASSERT_TRUE(create_note_inner(rt, "local", only));
    EXPECT_EQ(vectors("vec_all_minilm_l6_v2").size(), 1u);
    // Naming a model restricts the embedding to it. The default model's table is missing although
    // that model is registered, so opening a runtime does not by itself create the vector tables.
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name = 'vec_bge_small_en_v1_5'").empty());

    only.embedding_model = "bge-large-en-v1.5";
    auto unknown = create_note_inner(rt, "local", only);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "unknown embedding model: bge-large-en-v1.5");
    // Two notes: "x" from the first runtime, since both opens work on the same database, and
    // "one". The call with the unknown model adds none.
    EXPECT_EQ(rows("SELECT id FROM notes").size(), 2u);
}

TEST_F(OpsTest, NoteNumbersAreCheckedAfterTheTargets) {
    Runtime& rt = open(std::nullopt);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> salience, decay;
        const char* error;  // empty: accepted
    } cases[] = {
        {0.0, 0.0, ""},
        {1.0, -0.0, ""},
        {1.0000001, {}, "invalid input: salience must be a finite value in [0.0, 1.0]; got 1.0000001"},
        {-0.1, {}, "invalid input: salience must be a finite value in [0.0, 1.0]; got -0.1"},
        {nan, {}, "invalid input: salience must be a finite value in [0.0, 1.0]; got NaN"},
        {{}, -0.5, "invalid input: decay_factor must be a finite value >= 0.0; got -0.5"},
        {{}, inf, "invalid input: decay_factor must be a finite value >= 0.0; got inf"},
    };
    for (const Case& c : cases) {
        NewNote input;
        input.kind = "memory";
        input.content = "c";
        input.salience = c.salience;
        input.decay_factor = c.decay;
        auto made = create_note_inner(rt, "local", input);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(made) << made.error().to_string();
            if (c.decay) {
                EXPECT_EQ(made->decay_factor, 0.0);
                // 0.0 and -0.0 compare equal, so the check above cannot tell them apart. The sign
                // bit can: the input -0.0 must come back as plain 0.0.
                EXPECT_FALSE(std::signbit(*made->decay_factor));
            }
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().to_string(), c.error);
        }
    }

    // A target of another namespace is reported before a bad salience, and nothing is written.
    const Note foreign = note("other", "elsewhere");
    // The salience 7.0 is out of range too, so the error text reveals which check ran first.
    auto refused = create_note(rt, "local", "observation", std::nullopt, "c", 7.0, {}, {foreign.id});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "not found: create_note annotates target " + format_uuid(foreign.id) + " not found in namespace");
    // The two accepted cases and the foreign note make three; the five refused cases and this call
    // add nothing.
    EXPECT_EQ(rows("SELECT id FROM notes").size(), 3u);
}

TEST_F(OpsTest, NoteIsTakenBackWhenItsThirdEdgeFails) {
    Runtime& rt = open(EmbeddingModel::BgeSmallEnV15);
    const Note a = note("local", "a");
    const Note b = note("local", "b");
    const Note c = note("local", "c");
    // The trigger aborts the edge to c alone. RAISE(ABORT) undoes just the failing statement and
    // leaves the earlier ones of the transaction in place, so the note and the edges to a and b
    // disappear only if the runtime rolls its whole unit back.
    execute("CREATE TRIGGER refuse_third BEFORE INSERT ON graph_edges WHEN NEW.target_id = '" + format_uuid(c.id) +
            "' BEGIN SELECT RAISE(ABORT, 'edge refused'); END");

    auto made = create_note(rt, "local", "observation", std::string("n"), "annotating", {}, {}, {a.id, b.id, c.id});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), RuntimeError::Kind::Storage);
    EXPECT_NE(made.error().to_string().find("edge refused"), std::string::npos) << made.error().to_string();

    // The note, its text row, its vector and its first two edges were one unit: none of them stays.
    EXPECT_TRUE(rows("SELECT id FROM graph_edges").empty());
    // The three that stay are a, b and c; a fourth here or in the two tables below would be a
    // remnant of the refused note.
    EXPECT_EQ(rows("SELECT id FROM notes").size(), 3u);
    EXPECT_EQ(vectors("vec_bge_small_en_v1_5").size(), 3u);
    EXPECT_EQ(rows("SELECT subject_id FROM fts_notes_local").size(), 3u);
    auto events = list_events(rt, "local", EventFilter{}, 0, 10);
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->items.empty());
}

TEST_F(OpsTest, FailingEmbeddingWritesNothing) {
    Runtime& rt = open(EmbeddingModel::BgeSmallEnV15, {EmbeddingModel::AllMiniLmL6V2});
    auto made = create_note(rt, "local", "observation", std::nullopt, "boom", {}, {}, {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), RuntimeError::Kind::Embedding);
    EXPECT_TRUE(rows("SELECT id FROM notes").empty());
    // Not even the text table that the unit would have created is left.
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name = 'fts_notes_local'").empty());
    EXPECT_TRUE(vectors("vec_bge_small_en_v1_5").empty());
    EXPECT_TRUE(vectors("vec_all_minilm_l6_v2").empty());
}

}  // namespace
}  // namespace vantu
