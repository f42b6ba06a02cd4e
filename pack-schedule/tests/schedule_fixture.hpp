// The kg and schedule packs over a database file in a fresh temporary folder,
// with a clock that stands still at `now_` (2026-06-01T09:00:00Z unless a
// test moves it).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "../../pack-kg/tests/kg_fixture.hpp"
#include "vantu/pack_kg/kg_pack.hpp"
#include "vantu/pack_schedule/schedule_pack.hpp"
#include "vantu/runtime/registry.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"

namespace vantu::schedule {

inline SystemTime fixed_now() {
    using namespace std::chrono;
    return sys_days{2026y / June / 1} + 9h;
}

class ScheduleTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "schedule-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        open();
    }
    void TearDown() override {
        registry_.reset();
        rt_.reset();
        std::filesystem::remove_all(dir_);
    }

    // (Re)opens the runtime and the registry of both packs on the same file.
    void open() {
        registry_.reset();
        rt_.reset();
        auto rt = bootstrap_store(kg::local_runtime_config(dir_ / "graph.db"));
        ASSERT_TRUE(rt) << rt.error().to_string();
        rt_.emplace(std::move(*rt));
        DispatchSettings settings = default_dispatch_settings();
        settings.packs.push_back(kg::kg_pack_factory().create(rt_->clone()));
        settings.packs.push_back(std::make_unique<SchedulePack>(rt_->clone(), [this] {
            // A test may act between a verb's reads and its write: the verbs
            // read the clock just before they write.
            if (auto meanwhile = std::exchange(on_clock_, nullptr)) meanwhile();
            return now_;
        }));
        auto reg = VerbRegistry::build(std::move(settings));
        ASSERT_TRUE(reg) << reg.error().to_string();
        registry_.emplace(std::move(*reg));
        registry_->apply_schema_plans(*rt_->storage().pool);
    }

    // Runs a verb through the registry, as the server does.
    std::expected<nlohmann::json, RuntimeError> call(std::string_view verb, nlohmann::json params) {
        return registry_->dispatch(verb, std::move(params));
    }
    nlohmann::json ok(std::string_view verb, nlohmann::json params) {
        auto r = call(verb, params);
        EXPECT_TRUE(r) << verb << " " << params.dump() << ": " << r.error().to_string();
        return r ? *r : nlohmann::json();
    }
    // The error text, or "succeeded: " and the reply.
    std::string fail(std::string_view verb, nlohmann::json params) {
        auto r = call(verb, std::move(params));
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }

    std::shared_ptr<NoteStore> notes(const std::string& ns = "local") { return *rt_->note_store(ns); }

    // Writes a note row as it stands.
    Note put_note(const std::string& id, std::string kind, std::optional<nlohmann::json> properties,
                  std::string ns = "local") {
        Note n;
        n.id = *parse_uuid(id);
        n.namespace_ = std::move(ns);
        n.kind = std::move(kind);
        n.status = "active";
        n.content = "c";
        n.properties = std::move(properties);
        n.created_at = n.updated_at = 1'000'000;
        EXPECT_TRUE(notes(n.namespace_)->upsert_note(n));
        return n;
    }

    SystemTime now_ = fixed_now();
    std::function<void()> on_clock_;
    std::filesystem::path dir_;
    std::optional<Runtime> rt_;
    std::optional<VerbRegistry> registry_;
};

}  // namespace vantu::schedule
