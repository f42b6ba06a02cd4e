// A database file in a fresh temporary folder with the kg and brain packs
// loaded behind the verb registry; `reopen` drops the process state (the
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

class BrainTest : public kg::PackPairTest {
public:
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

protected:
    std::unique_ptr<Pack> second_pack(const Runtime& runtime) override {
        return brain_pack_factory().create(runtime.clone());
    }
};

}  // namespace vantu::brain
