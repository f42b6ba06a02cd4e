/*
 * Answers two read requests on proposals, both limited to one namespace. list_proposals builds a
 * filtered, paged query on proposals_open and turns each row into a JSON object. find_proposal
 * uses that table only to resolve a full or shortened id, then loads the ProposalCreated event and
 * returns its payload as the document. In both, SQL text and parameters grow side by side, so the
 * order of the pushes decides which placeholder gets which value.
 */
#include <fmt/format.h>

#include "projection_rows.hpp"
#include "vantu/db/sql.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/pack_kg/proposal.hpp"
#include "vantu/pack_kg/proposals.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::kg {

namespace {

using json = nlohmann::json;
using namespace json_record;

constexpr std::uint32_t kDefaultLimit = 50;
constexpr std::uint32_t kMaxLimit = 500;

// Read by position in list_proposals, from 0 for status to 4 for offset.
constexpr Field kListFields[] = {
    {"status", FieldType::Text}, {"proposer", FieldType::Text}, {"actor", FieldType::Text},
    {"limit", FieldType::U32},   {"offset", FieldType::U32},
};
constexpr RecordSpec kListSpec{"ListProposalsParams", kListFields};

// Falls back to 0 when the column is absent or does not hold an integer, so the counts in the
// output are always numbers. time_member gives null in the same situation.
json count_member(const SqlRow& row, std::string_view column) {
    const SqlValue* v = row.get(column);
    const std::int64_t* n = v ? v->as_integer() : nullptr;
    return n ? *n : 0;
}

json time_member(const SqlRow& row, std::string_view column) {
    const SqlValue* v = row.get(column);
    const std::int64_t* n = v ? v->as_integer() : nullptr;
    return n ? json(format_timestamp_rfc3339(*n)) : json(nullptr);
}

json listing_row(const SqlRow& row) {
    json out = json::object();
    for (auto c : {"approve_count", "reject_count", "review_count"}) out[c] = count_member(row, c);
    for (auto c : {"created_at", "expiry", "updated_at"}) out[c] = time_member(row, c);
    for (auto c : {"last_decision", "proposal_id", "proposer", "status", "title"}) out[c] = row_text(row, c, "");
    return out;
}

}  // namespace

std::expected<json, RuntimeError> list_proposals(const Runtime& runtime, std::string_view namespace_,
                                                 std::string_view actor, const json& params) {
    json rest = params;
    // The key is not part of kListSpec, and this spec, unlike those for proposals, does not ask
    // for unknown keys to be ignored. The copy is needed because params is const.
    if (rest.is_object()) rest.erase("kind");
    auto r = read_record(kListSpec, rest);
    if (!r) return std::unexpected(RuntimeError::invalid_input("bad params: " + r.error()));

    SqlStatement st;
    st.sql =
        "SELECT proposal_id, proposer, title, status, created_at, updated_at, expiry, last_decision, review_count, "
        "approve_count, reject_count FROM proposals_open WHERE namespace = ?1";
    st.params.push_back(SqlValue::text(std::string(namespace_)));
    // The value is pushed first, so the new size is its placeholder number: with the namespace as
    // ?1, a status becomes ?2 and a proposer after it ?3. The clause goes into the SQL as it is
    // and must be a fixed column name; caller input belongs in value.
    auto filter = [&st](std::string_view clause, std::string value) {
        st.params.push_back(SqlValue::text(std::move(value)));
        st.sql += fmt::format(" AND {} = ?{}", clause, st.params.size());
    };
    if (auto status = r->text(0)) filter("status", *status);
    if (auto proposer = r->text(1)) {
        // An explicit proposer wins, and the actor parameter is then ignored.
        filter("proposer", *proposer);
    } else {
        // Without a proposer, the list is narrowed to the actor parameter or, failing that, to the
        // calling actor. The value "*" lifts the filter and shows everybody's proposals.
        const std::string who = r->text(2).value_or(std::string(actor));
        if (who != "*") filter("proposer", who);
    }
    // No limit gives 50, and a larger one is cut to 500 without an error: 2000 becomes 500. An
    // explicit 0 is kept and returns no rows.
    const std::uint32_t limit = std::min(r->u32(3).value_or(kDefaultLimit), kMaxLimit);
    // Taken before the two pushes below, so it is the number the limit will get, and the offset
    // gets the next. With namespace and proposer bound, they are ?3 and ?4.
    const std::size_t n = st.params.size() + 1;
    st.sql += fmt::format(" ORDER BY updated_at DESC LIMIT ?{} OFFSET ?{}", n, n + 1);
    st.params.push_back(SqlValue::integer(limit));
    st.params.push_back(SqlValue::integer(r->u32(4).value_or(0)));
    st.label = "proposals_open.list";

    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(reader.error()));
    auto rows = (*reader)->query_all(std::move(st));
    if (!rows) return std::unexpected(RuntimeError(rows.error()));
    json out = json::array();
    for (const SqlRow& row : *rows) out.push_back(listing_row(row));
    return out;
}

// An id that cannot be resolved gives an empty optional, not an error. Errors are kept for failed
// reads and for stored data that does not fit together.
std::expected<std::optional<json>, RuntimeError> find_proposal(const Runtime& runtime, std::string_view namespace_,
                                                               std::string_view id) {
    using Found = std::optional<json>;
    SqlStatement st;
    if (parse_uuid_any(id)) {
        st.sql = "SELECT proposal_id FROM proposals_open WHERE proposal_id = ?1 AND namespace = ?2 LIMIT 1";
        st.params.push_back(SqlValue::text(std::string(id)));
    } else if (is_hex_prefix(id)) {
        // Two rows are enough to tell a unique prefix from an ambiguous one, so the query stops
        // there.
        st.sql = "SELECT proposal_id FROM proposals_open WHERE proposal_id LIKE ?1 AND namespace = ?2 LIMIT 2";
        st.params.push_back(SqlValue::text(std::string(id) + "%"));
    } else {
        return Found{};
    }
    // Both queries use ?1 for the id and ?2 for the namespace, so this push has to come after the
    // one in the branch.
    st.params.push_back(SqlValue::text(std::string(namespace_)));
    st.label = "proposals_open.resolve_for_get";

    auto reader = runtime.sql_access()->reader();
    if (!reader) return std::unexpected(RuntimeError(reader.error()));
    auto rows = (*reader)->query_all(std::move(st));
    if (!rows) {
        // A database without the proposals table has no proposals.
        if (rows.error().to_string().find("no such table") != std::string::npos) return Found{};
        return std::unexpected(RuntimeError(rows.error()));
    }
    // No match and an ambiguous prefix are both reported as not found.
    if (rows->size() != 1) return Found{};

    const SqlValue* column = (*rows)[0].get("proposal_id");
    const std::string* stored = column ? column->as_text() : nullptr;
    if (!stored) return std::unexpected(RuntimeError::internal("proposal_id column missing from proposals_open row"));
    // The id from the table is used from here on, since the caller may have given only a prefix.
    auto proposal_id = parse_uuid(*stored);
    if (!proposal_id)
        return std::unexpected(
            RuntimeError::internal("stored proposal_id is not a valid UUID: " + proposal_id.error().to_string()));

    auto events = runtime.event_store(namespace_);
    if (!events) return std::unexpected(events.error());
    EventFilter filter;
    filter.kinds = {EventKind::ProposalCreated};
    filter.proposal_id = *proposal_id;
    auto page = (*events)->query_events(filter, PageRequest{0, 1});
    if (!page) return std::unexpected(RuntimeError(page.error()));
    // The row exists at this point, so the lack of its creation event is an internal error and not
    // a plain "not found".
    if (page->items.empty())
        return std::unexpected(
            RuntimeError::internal("ProposalCreated event not found for proposal_id " + format_uuid(*proposal_id)));

    // The reader takes text, so the stored JSON is dumped and parsed again. Reading and
    // serializing it, rather than returning it directly, checks the payload and gives the document
    // a uniform shape.
    auto payload = deserialize_proposal_created_payload(page->items.front().payload.dump());
    if (!payload)
        return std::unexpected(
            RuntimeError::internal("failed to deserialize ProposalCreated payload: " + payload.error()));
    json doc = serialize_proposal_created_payload(*payload);
    // Added on top of the payload's own members. It does not touch the "kind" of the changeset,
    // which sits one level deeper.
    if (doc.is_object()) doc["kind"] = "proposal";
    return Found{std::move(doc)};
}

}  // namespace vantu::kg
