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

class CommTest : public kg::PackPairTest {
public:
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

protected:
    std::unique_ptr<Pack> second_pack(const Runtime& runtime) override {
        return comm_pack_factory().create(runtime.clone());
    }
};

}  // namespace vantu::comm
