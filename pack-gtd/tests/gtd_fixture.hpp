// The kg and gtd packs over a runtime on a fresh database file, with a call
// helper that routes each verb to the pack that declares it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "../../pack-kg/tests/kg_fixture.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_gtd/gtd_pack.hpp"
#include "vantu/runtime/operations.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::gtd {

class GtdTest : public kg::PackPairTest {
public:
    // The pack's own dispatcher in `ns`, without the registry's steps.
    std::expected<nlohmann::json, RuntimeError> call(std::string_view verb, nlohmann::json params,
                                                     std::string ns = "local") {
        auto found = registry_->find_verb(verb);
        const Pack* pack = found ? found->pack : registry_->packs()[1].get();
        return pack->dispatch(verb, std::move(params), *registry_, DispatchContext{ns, default_actor()});
    }
    // The error text, or "succeeded: " and the reply.
    std::string fail(std::string_view verb, nlohmann::json params) {
        auto r = call(verb, std::move(params));
        return r ? "succeeded: " + r->dump() : r.error().to_string();
    }
    // A new task through gtd.assign; its full id.
    std::string task(nlohmann::json params) {
        auto r = call("gtd.assign", std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? (*r)["full_id"].get<std::string>() : std::string();
    }
    // Stores a note row as it stands (fixed id, times and properties).
    Uuid raw_note(const std::string& id, const std::string& kind, nlohmann::json props, std::int64_t created,
                  std::string ns = "local") {
        Note n;
        n.id = *parse_uuid(id);
        n.namespace_ = ns;
        n.kind = kind;
        n.status = "active";
        n.name = "t";
        n.content = "c";
        if (!props.is_null()) n.properties = std::move(props);
        n.created_at = n.updated_at = created;
        EXPECT_TRUE((*rt_->note_store(ns))->upsert_note(n));
        return n.id;
    }
    std::vector<SqlRow> rows(const std::string& sql) {
        auto reader = rt_->sql_access()->reader();
        EXPECT_TRUE(reader);
        auto r = (*reader)->query_all(SqlStatement{sql, {}, std::nullopt});
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : std::vector<SqlRow>{};
    }
    // Audit rows of one task as "from>to:note" texts, oldest first.
    std::vector<std::string> audit(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& row :
             rows("SELECT from_state, to_state, note, namespace FROM gtd_lifecycle_audit WHERE note_id = '" + id +
                  "' ORDER BY rowid")) {
            const std::string* note = row[2].as_text();
            out.push_back(*row[0].as_text() + ">" + *row[1].as_text() + ":" + (note ? *note : "NULL") + "@" +
                          *row[3].as_text());
        }
        return out;
    }
    // Outgoing depends_on edges of a record, as target ids.
    std::vector<std::string> depends_on_edges(const std::string& id) {
        EdgeSelector sel;
        sel.source = *parse_uuid(id);
        sel.relations = {EdgeRelation::DependsOn};
        auto page = query_edges(*rt_, "local", sel, 100);
        EXPECT_TRUE(page);
        std::vector<std::string> out;
        for (const auto& e : page->items) out.push_back(format_uuid(e.target_id));
        return out;
    }
    nlohmann::json stored_props(const std::string& id) {
        auto n = (*rt_->note_store("local"))->get_note(*parse_uuid(id));
        return n && *n && (*n)->properties ? *(*n)->properties : nlohmann::json();
    }

protected:
    std::unique_ptr<Pack> second_pack(const Runtime& runtime) override {
        return gtd_pack_factory().create(runtime.clone());
    }
};

}  // namespace vantu::gtd
