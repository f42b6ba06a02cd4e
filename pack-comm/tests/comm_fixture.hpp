// A runtime over a database file in a fresh temporary folder with the kg and
// comm packs loaded behind the verb registry.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vantu/db/pool.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_comm/comm_pack.hpp"
#include "../../pack-kg/tests/kg_fixture.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu::comm {

class CommTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "comm-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        auto rt = bootstrap_store(kg::local_runtime_config(dir_ / "graph.db"));
        ASSERT_TRUE(rt) << rt.error().to_string();
        rt_.emplace(std::move(*rt));
        DispatchSettings settings = default_dispatch_settings();
        settings.packs.push_back(kg::kg_pack_factory().create(rt_->clone()));
        settings.packs.push_back(comm_pack_factory().create(rt_->clone()));
        auto reg = VerbRegistry::build(std::move(settings));
        ASSERT_TRUE(reg) << reg.error().to_string();
        registry_.emplace(std::move(*reg));
        registry_->apply_schema_plans(*rt_->storage().pool);
    }
    void TearDown() override {
        registry_.reset();
        rt_.reset();
        std::filesystem::remove_all(dir_);
    }

    // One verb through the registry, acting in `ns` (given as the
    // `namespace` argument of an object).
    std::expected<nlohmann::json, RuntimeError> call(std::string_view verb, nlohmann::json params,
                                                     const std::string& ns = "local") {
        if (params.is_object() && ns != "local") params["namespace"] = ns;
        return registry_->dispatch(verb, std::move(params));
    }
    nlohmann::json ok(std::string_view verb, nlohmann::json params, const std::string& ns = "local") {
        auto r = call(verb, std::move(params), ns);
        EXPECT_TRUE(r) << verb << ": " << r.error().to_string();
        return r ? *r : nlohmann::json();
    }
    // The error text, or "succeeded: " and the reply.
    std::string fail(std::string_view verb, nlohmann::json params, const std::string& ns = "local") {
        auto r = call(verb, std::move(params), ns);
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }

    // A live message note of namespace "local", not yet stored.
    static Note message_note(std::string content, nlohmann::json properties, std::int64_t created_at = 0) {
        Note n;
        n.id = new_uuid_v4();
        n.namespace_ = "local";
        n.kind = "message";
        n.status = "active";
        n.content = std::move(content);
        n.created_at = n.updated_at = created_at;
        if (!properties.is_null()) n.properties = std::move(properties);
        return n;
    }
    std::shared_ptr<NoteStore> notes(const std::string& ns = "local") { return *rt_->note_store(ns); }
    // Every live message note of the namespace, newest first.
    std::vector<Note> messages(const std::string& ns = "local") {
        auto page = notes(ns)->query_notes(ns, std::string("message"), PageRequest{0, 1000});
        EXPECT_TRUE(page);
        return page ? page->items : std::vector<Note>{};
    }
    Note stored(const std::string& full_id) {
        auto n = notes()->get_note(*parse_uuid(full_id));
        EXPECT_TRUE(n && *n) << full_id;
        return n && *n ? **n : Note{};
    }
    void exec(const std::string& sql) {
        auto writer = rt_->sql_access()->writer();
        ASSERT_TRUE(writer);
        auto done = (*writer)->execute_script(sql);
        ASSERT_TRUE(done) << done.error().to_string();
    }

    std::filesystem::path dir_;
    std::optional<Runtime> rt_;
    std::optional<VerbRegistry> registry_;
};

}  // namespace vantu::comm
