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

class ScheduleTest : public kg::PackPairTest {
public:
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

protected:
    std::unique_ptr<Pack> second_pack(const Runtime& runtime) override {
        return std::make_unique<SchedulePack>(runtime.clone(), [this] {
            // A test may act between a verb's reads and its write: the verbs
            // read the clock just before they write.
            if (auto meanwhile = std::exchange(on_clock_, nullptr)) meanwhile();
            return now_;
        });
    }
};

}  // namespace vantu::schedule
