/*
 * Gives tests a runtime whose stored vectors reveal what was embedded. open() hands
 * bootstrap_store a factory that makes a provider for a model; the provider builds the fake
 * service, which writes the text length and model number into the vector. The other helpers then
 * create notes and entities through the operations or read the tables with plain SQL. They all use
 * rt_, which is empty until open() has run.
 */
#pragma once

// A runtime on a database file in a temporary folder, with deterministic fake
// embedding services of the models' full dimensions.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime_fixture.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/storage/text_search.hpp"

namespace vantu::testing {

// Vectors of the model's dimension: {text length, model number + 1, 0, ...}.
// The text "boom" fails for bge-small-en-v1.5 only.
class DimensionedFakeService final : public FakeServiceBase {
public:
    // One refused text fails the whole batch, and vectors already made for earlier texts are
    // dropped. Under another model "boom" is an ordinary text with 4 as its first element.
    std::expected<EmbeddingBatch, EmbedError> embed(std::span<const std::string> texts, EmbeddingModel model) override {
        EmbeddingBatch out;
        for (const std::string& text : texts) {
            if (text == "boom" && model == EmbeddingModel::BgeSmallEnV15)
                return std::unexpected(EmbedError(EmbedError::InferenceFailed{"refused"}));
            EmbeddingVector v(model_dimensions(model), 0.0f);
            v[0] = static_cast<float>(text.size());
            // Adding 1 keeps this element nonzero for a model numbered 0, so it differs from the
            // zero padding.
            v[1] = static_cast<float>(static_cast<int>(model.value()) + 1);
            out.push_back(std::move(v));
        }
        return out;
    }
    std::string_view name() const override { return "fake"; }
};

class DimensionedFakeProvider final : public EmbedderProvider {
public:
    explicit DimensionedFakeProvider(EmbeddingModel model) : model_(model) {}
    std::string name() const override { return std::string(model_name(model_)); }
    std::uint32_t dimensions() const override { return model_dimensions(model_); }
    // The service is not tied to model_: embed() receives the model with each call and sizes its
    // vectors by that.
    std::expected<std::shared_ptr<EmbeddingService>, RuntimeError> build() override {
        return std::make_shared<DimensionedFakeService>();
    }

private:
    EmbeddingModel model_;
};

class OpsTest : public ::testing::Test {
protected:
    // A runtime with the primary model (if any) and the additional models.
    Runtime& open(std::optional<EmbeddingModel> primary, std::vector<EmbeddingModel> more = {}) {
        RuntimeConfig config = bare_config();
        config.db_path = dir_.path() / "graph.db";
        config.embedding_model = primary;
        config.additional_embedding_models = std::move(more);
        auto rt = bootstrap_store(config, [](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
            return std::make_shared<DimensionedFakeProvider>(m);
        });
        EXPECT_TRUE(rt) << rt.error().to_string();
        // A second open() in the same test uses the same database file, and its runtime replaces
        // the earlier one.
        rt_.emplace(std::move(*rt));
        return *rt_;
    }

    // All rows of a statement, each column rendered with SqlValue::debug.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        auto reader = rt_->sql_access()->reader();
        EXPECT_TRUE(reader);
        auto result = (*reader)->query_all(SqlStatement{sql, {}, std::nullopt});
        EXPECT_TRUE(result) << result.error().to_string();
        std::vector<std::vector<std::string>> out;
        // ASSERT macros return no value and so cannot be used in this function. A failed query is
        // recorded by EXPECT, and the caller gets no rows.
        if (!result) return out;
        for (const SqlRow& row : *result) {
            std::vector<std::string> cols;
            // debug() keeps the type visible: a text N comes out as Text("N"), and expected values
            // must be written that way.
            for (std::size_t i = 0; i < row.size(); ++i) cols.push_back(row[i].debug());
            out.push_back(std::move(cols));
        }
        return out;
    }

    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    void execute(const std::string& sql) {
        auto writer = rt_->sql_access()->writer();
        ASSERT_TRUE(writer);
        auto done = (*writer)->execute(SqlStatement{sql, {}, std::nullopt});
        ASSERT_TRUE(done) << done.error().to_string();
    }

    std::optional<TextDocument> note_text(const std::string& ns, const Uuid& id) {
        auto store = rt_->note_text_store(ns);
        EXPECT_TRUE(store);
        auto doc = (*store)->fts_get(ns, id);
        EXPECT_TRUE(doc);
        return doc ? *doc : std::nullopt;
    }

    // subject, namespace, kind, field and the first two elements of every
    // vector of the model's table, ordered by subject.
    std::vector<std::string> vectors(const std::string& table) {
        std::vector<std::string> out;
        // The table may not exist when no model is configured. Selecting from it would fail the
        // test inside rows(), so its absence is reported as no vectors.
        if (rows("SELECT name FROM sqlite_master WHERE name = '" + table + "'").empty()) return out;
        for (const auto& r : rows("SELECT subject_id, namespace, kind, field, vec_to_json(vec_slice(embedding, 0, 2)) "
                                  "FROM " +
                                  table + " ORDER BY subject_id"))
            out.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4]);
        return out;
    }

    Note note(const std::string& ns, const std::string& content, std::vector<Uuid> annotates = {}) {
        auto created = create_note(*rt_, ns, "observation", std::nullopt, content, std::nullopt, std::nullopt,
                                   std::move(annotates));
        EXPECT_TRUE(created) << created.error().to_string();
        return created ? *created : Note{};
    }

    Entity entity(const std::string& ns, const std::string& kind, const std::string& name) {
        auto created = create_entity(*rt_, ns, NewEntity{kind, name, {}, {}, {}, {}});
        EXPECT_TRUE(created) << created.error().to_string();
        return created ? *created : Entity{};
    }

    // Members are destroyed in reverse order, so the runtime goes before the folder that holds its
    // database.
    TempDir dir_;
    std::optional<Runtime> rt_;
};

}  // namespace vantu::testing
