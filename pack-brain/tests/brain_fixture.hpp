// A database file in a fresh temporary folder with the kg and brain packs
// loaded behind the verb registry; `restart` drops the process state (the
// runtime, the packs) and opens the same file again.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../pack-kg/tests/kg_fixture.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_brain/brain_pack.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"

namespace vantu::brain {

class BrainTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brain-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        open();
    }
    void TearDown() override {
        registry_.reset();
        rt_.reset();
        std::filesystem::remove_all(dir_);
    }

    void open() {
        auto rt = bootstrap_store(kg::local_runtime_config(dir_ / "graph.db"));
        ASSERT_TRUE(rt) << rt.error().to_string();
        rt_.emplace(std::move(*rt));
        DispatchSettings settings = default_dispatch_settings();
        settings.packs.push_back(kg::kg_pack_factory().create(rt_->clone()));
        settings.packs.push_back(brain_pack_factory().create(rt_->clone()));
        auto reg = VerbRegistry::build(std::move(settings));
        ASSERT_TRUE(reg) << reg.error().to_string();
        registry_.emplace(std::move(*reg));
    }
    void restart() {
        registry_.reset();
        rt_.reset();
        open();
    }

    // One verb through the registry in `ns` (given as the `namespace`
    // argument of an object when it is not "local").
    std::expected<nlohmann::json, RuntimeError> call(std::string_view verb, nlohmann::json params,
                                                     const std::string& ns = "local") {
        if (params.is_object() && ns != "local") params["namespace"] = ns;
        return registry_->dispatch(verb, std::move(params));
    }
    nlohmann::json ok(std::string_view verb, nlohmann::json params = nlohmann::json::object(),
                      const std::string& ns = "local") {
        auto r = call(verb, std::move(params), ns);
        EXPECT_TRUE(r) << verb << ": " << r.error().to_string();
        return r ? *r : nlohmann::json();
    }
    // The error text, or "succeeded: " and the reply.
    std::string fail(std::string_view verb, nlohmann::json params, const std::string& ns = "local") {
        auto r = call(verb, std::move(params), ns);
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }

    // A new note of the namespace; its id.
    std::string note(const std::string& ns = "local") {
        auto n = create_note(*rt_, ns, "note", std::nullopt, "rated text", std::nullopt, std::nullopt, {});
        EXPECT_TRUE(n) << n.error().to_string();
        return n ? format_uuid(n->id) : std::string();
    }

    void exec(const std::string& sql) {
        auto writer = rt_->sql_access()->writer();
        ASSERT_TRUE(writer);
        auto done = (*writer)->execute_script(sql);
        ASSERT_TRUE(done) << done.error().to_string();
    }
    std::int64_t count(const std::string& sql) {
        auto reader = rt_->sql_access()->reader();
        EXPECT_TRUE(reader);
        auto v = (*reader)->query_scalar(SqlStatement{sql, {}, std::nullopt});
        EXPECT_TRUE(v && *v && (*v)->as_integer());
        return v && *v && (*v)->as_integer() ? *(*v)->as_integer() : -1;
    }

    std::filesystem::path dir_;
    std::optional<Runtime> rt_;
    std::optional<VerbRegistry> registry_;
};

}  // namespace vantu::brain
