// A runtime over a database file in a fresh temporary folder, with helpers
// that store records.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/entity_store.hpp"
#include "vantu/storage/graph_store.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu::kg {

// Namespace "local", the allow-all gate and the given database file.
inline RuntimeConfig local_runtime_config(const std::filesystem::path& db_path) {
    RuntimeConfig config;
    config.default_namespace = "local";
    config.backend = "main";
    config.gate = std::make_shared<AllowAllGate>();
    config.db_path = db_path;
    return config;
}

// A runtime over a database file in a fresh temporary folder.
class KgRuntimeTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kg-resolve-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        open_runtime(config("graph.db"));
    }
    RuntimeConfig config(const std::string& file) const { return local_runtime_config(dir_ / file); }
    // Replaces the runtime.
    virtual void open_runtime(RuntimeConfig config,
                              const EmbedderProviderFactory& providers = native_embedder_provider) {
        rt_.reset();
        auto rt = bootstrap_store(std::move(config), providers);
        ASSERT_TRUE(rt) << rt.error().to_string();
        rt_.emplace(std::move(*rt));
    }
    void TearDown() override {
        rt_.reset();
        std::filesystem::remove_all(dir_);
    }

    Uuid entity(const std::string& id, const std::string& name, std::int64_t created, std::string ns = "local") {
        Entity e;
        e.id = *parse_uuid(id);
        e.namespace_ = ns;
        e.kind = "concept";
        e.name = name;
        e.created_at = e.updated_at = created;
        EXPECT_TRUE((*rt_->entity_store(ns))->upsert_entity(e));
        return e.id;
    }

    Uuid note(const std::string& id) {
        Note n;
        n.id = *parse_uuid(id);
        n.namespace_ = "local";
        n.kind = "observation";
        n.status = "active";
        n.content = "c";
        EXPECT_TRUE((*rt_->note_store("local"))->upsert_note(n));
        return n.id;
    }

    // An `annotates` edge of namespace "local".
    GraphEdge edge(const std::string& id, const Uuid& source, const Uuid& target) {
        GraphEdge e;
        e.namespace_ = "local";
        e.id = *parse_uuid(id);
        e.source_id = source;
        e.target_id = target;
        e.relation = EdgeRelation::Annotates;
        EXPECT_TRUE((*rt_->graph_store("local"))->upsert_edge(e));
        return e;
    }

    std::filesystem::path dir_;
    std::optional<Runtime> rt_;
};

// The kg pack and one more pack (when `second_pack` gives one) over the
// runtime behind the verb registry, as the server loads them (edge rules
// collected, start-up SQL applied).
class PackPairTest : public KgRuntimeTest {
public:
    // Replaces the runtime and the registry over it.
    void open_runtime(RuntimeConfig config,
                      const EmbedderProviderFactory& providers = native_embedder_provider) override {
        registry_.reset();
        KgRuntimeTest::open_runtime(std::move(config), providers);
        if (!rt_) return;
        DispatchSettings settings = default_dispatch_settings();
        settings.packs.push_back(kg_pack_factory().create(rt_->clone()));
        if (auto second = second_pack(*rt_)) settings.packs.push_back(std::move(second));
        auto reg = VerbRegistry::build(std::move(settings));
        ASSERT_TRUE(reg) << reg.error().to_string();
        registry_.emplace(std::move(*reg));
        rt_->set_edge_rules(registry_->collect_edge_rules());
        registry_->apply_schema_plans(*rt_->storage().pool);
    }
    // A new runtime and registry on the same database file.
    void reopen() { open_runtime(config("graph.db")); }
    void TearDown() override {
        registry_.reset();
        KgRuntimeTest::TearDown();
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
        auto r = call(verb, params, ns);
        EXPECT_TRUE(r) << verb << " " << params.dump() << ": " << r.error().to_string();
        return r ? *r : nlohmann::json();
    }
    // The error text, or "succeeded: " and the reply.
    std::string fail(std::string_view verb, nlohmann::json params, const std::string& ns = "local") {
        auto r = call(verb, std::move(params), ns);
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }

protected:
    // The pack loaded beside the kg pack, over `runtime`.
    virtual std::unique_ptr<Pack> second_pack(const Runtime& runtime) = 0;

    std::optional<VerbRegistry> registry_;
};

// The kg pack alone behind the registry; `call` runs its dispatcher in
// namespace "local".
class KgDispatchTest : public PackPairTest {
public:
    std::expected<nlohmann::json, RuntimeError> call(std::string_view verb, nlohmann::json params) {
        return registry_->packs()[0]->dispatch(verb, std::move(params), *registry_,
                                               DispatchContext{"local", default_actor()});
    }
    // The error text, or "succeeded: " and the reply.
    std::string fail(std::string_view verb, nlohmann::json params) {
        auto r = call(verb, std::move(params));
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }

protected:
    std::unique_ptr<Pack> second_pack(const Runtime&) override { return nullptr; }
};

}  // namespace vantu::kg
