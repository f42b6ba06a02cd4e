// The knowledge pack beside the kg pack over a runtime on a fresh database
// file, with helpers that call verbs through the registry and read rows.
#pragma once

#include <string>
#include <vector>

#include "../../pack-kg/tests/kg_fixture.hpp"
#include "../../runtime/tests/axis_embedder.hpp"
#include "../../runtime/tests/hash_embedder.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_knowledge/knowledge_pack.hpp"
#include "vantu/runtime/registry.hpp"

namespace vantu::knowledge {

// An atom input with the slug, the name "Name {slug}" and the extra members.
inline nlohmann::json atom(const std::string& slug, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json a = {{"slug", slug}, {"name", "Name " + slug}};
    a.update(extra);
    return a;
}

class KnowledgeTest : public kg::PackPairTest {
public:
    // A runtime on a new file with the deterministic axis model as primary model.
    void open_with_axis_model() {
        RuntimeConfig model = config("model.db");
        model.embedding_model = testing::kAxisModel;
        open_runtime(model, [](EmbeddingModel) { return std::make_shared<testing::AxisProvider>(); });
    }
    // A runtime on a new file whose primary model embeds with the word-hash
    // service; texts of `table` embed as their table vectors.
    void open_with_hash_model(std::shared_ptr<const testing::HashEmbedderTable> table = nullptr,
                              EmbeddingModel model = EmbeddingModel::BgeSmallEnV15) {
        RuntimeConfig cfg = config("hash.db");
        cfg.embedding_model = model;
        open_runtime(cfg, [table](EmbeddingModel m) -> std::shared_ptr<EmbedderProvider> {
            return std::make_shared<testing::HashEmbedderProvider>(m, table);
        });
    }
    // The knowledge pack's own dispatcher, without the registry's steps.
    std::expected<nlohmann::json, RuntimeError> pack_call(std::string_view verb, nlohmann::json params) {
        return registry_->packs()[1]->dispatch(verb, std::move(params), *registry_,
                                               DispatchContext{"local", default_actor()});
    }

    void exec(const std::string& sql) {
        auto writer = rt_->sql_access()->writer();
        ASSERT_TRUE(writer);
        auto done = (*writer)->execute_script(sql);
        ASSERT_TRUE(done) << done.error().to_string();
    }
    std::vector<SqlRow> rows(const std::string& sql, std::vector<SqlValue> params = {}) {
        auto reader = rt_->sql_access()->reader();
        EXPECT_TRUE(reader);
        auto r = (*reader)->query_all(SqlStatement{sql, std::move(params), std::nullopt});
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::vector<SqlRow>{};
    }
    // The text of the first column of the first row, or "<none>" / "<null>".
    std::string text(const std::string& sql, std::vector<SqlValue> params = {}) {
        auto r = rows(sql, std::move(params));
        if (r.empty()) return "<none>";
        if (r[0][0].is_null()) return "<null>";
        if (const auto* t = r[0][0].as_text()) return *t;
        if (const auto* i = r[0][0].as_integer()) return std::to_string(*i);
        return r[0][0].debug();
    }
    // A column of the atom row holding the slug (deleted or not).
    std::string atom_column(const std::string& slug, const std::string& column, const std::string& ns = "local") {
        return text("SELECT " + column + " FROM knowledge_atoms WHERE namespace = ?1 AND slug = ?2",
                    {SqlValue::text(ns), SqlValue::text(slug)});
    }
    // A section row for the atom.
    void section(const std::string& atom_id, const std::string& type, const std::string& status) {
        exec(
            "INSERT INTO knowledge_sections (id, atom_id, namespace, section_type, content, created_at, updated_at, "
            "status) VALUES ('" +
            format_uuid(new_uuid_v4()) + "', '" + atom_id + "', 'local', '" + type + "', 'text', 0, 0, '" + status +
            "')");
    }

protected:
    std::unique_ptr<Pack> second_pack(const Runtime& runtime) override {
        return knowledge_pack_factory().create(runtime.clone());
    }
};

}  // namespace vantu::knowledge
