/*
 * Builds a single INSERT ... SELECT ... WHERE statement that writes an event row only if the
 * caller's SQL condition holds when the statement runs. The condition arrives with its own
 * placeholders counted from ?1, which would clash with those of the event's values. They are moved
 * up past the event columns, and the condition's parameters are appended after the event's.
 * contains_placeholder finds the highest index in use, then renumber shifts one index at a time.
 */
#include <string>

#include "vantu/pack_kg/projection.hpp"

namespace vantu::kg {

namespace {

// Must equal the number of columns in the INSERT below, since condition placeholders move up by
// this much: ?1 becomes ?17, the first slot after ?16.
constexpr unsigned kEventColumns = 16;
constexpr unsigned kHighestRenumbered = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every "?{k}" not followed by a digit becomes "?{k + shift}".
std::string renumber(std::string_view text, unsigned k, unsigned shift) {
    const std::string from = "?" + std::to_string(k);
    const std::string to = "?" + std::to_string(k + shift);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        const std::size_t end = hit + from.size();
        out.append(text.substr(pos, hit - pos));
        // A hit followed by another digit is the start of a longer index and is copied unchanged:
        // for k = 1, the ?1 in ?12 stays as it is.
        out += (end < text.size() && is_digit(text[end])) ? from : to;
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

SqlValue opt_uuid(const std::optional<Uuid>& id) { return id ? SqlValue::text(format_uuid(*id)) : SqlValue::null(); }

std::string payload_text(const nlohmann::json& payload) {
    // Payloads come from parsed JSON and are valid UTF-8; the replacing
    // handler only keeps a broken string from stopping the write.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Looks for the whole index, not a prefix of it. With k = 1, the text "?10 = ?1" fails on its
// first hit because a 0 follows, then succeeds on the second, which ends the text.
bool contains_placeholder(std::string_view text, unsigned k) {
    const std::string needle = "?" + std::to_string(k);
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
        const std::size_t end = pos + needle.size();
        if (end == text.size() || !is_digit(text[end])) return true;
    }
    return false;
}

SqlStatement conditional_event_insert(const Event& event, std::string_view condition,
                                      std::vector<SqlValue> condition_params) {
    std::string renumbered(condition);
    unsigned highest = 0;
    for (unsigned k = kHighestRenumbered; k >= 1; --k) {
        if (contains_placeholder(condition, k)) {
            highest = k;
            break;
        }
    }
    // Downwards, so that a moved placeholder is never moved again.
    for (unsigned k = highest; k >= 1; --k) renumbered = renumber(renumbered, k, kEventColumns);

    SqlStatement st;
    // The column list, the SELECT list and st.params below share one order, so a column added to
    // one must be added to all three. The SELECT has no FROM and yields one row or none, depending
    // on the condition.
    st.sql =
        "INSERT INTO events (id, namespace, verb, substrate, actor, kind, outcome, payload, payload_schema_version, "
        "profile_state_version, duration_us, target_id, session_id, aggregate_kind, aggregate_id, created_at) "
        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16 WHERE (" +
        renumbered + ")";
    st.params = {
        SqlValue::text(format_uuid(event.id)),
        SqlValue::text(event.namespace_),
        SqlValue::text(event.verb),
        SqlValue::text(std::string(as_str(event.substrate))),
        SqlValue::text(event.actor),
        SqlValue::text(std::string(as_str(event.kind))),
        SqlValue::text(std::string(as_str(event.outcome))),
        SqlValue::text(payload_text(event.payload)),
        SqlValue::integer(event.payload_schema_version),
        event.profile_state_version ? SqlValue::integer(*event.profile_state_version) : SqlValue::null(),
        SqlValue::integer(event.duration_us),
        opt_uuid(event.target_id),
        opt_uuid(event.session_id),
        SqlValue::text_or_null(event.aggregate_kind),
        opt_uuid(event.aggregate_id),
        SqlValue::integer(event.created_at),
    };
    // Condition parameter i, counted from 1, lands in slot 16 + i, where its renumbered
    // placeholder points.
    for (auto& p : condition_params) st.params.push_back(std::move(p));
    st.label = "projection_worker.conditional_event_insert";
    return st;
}

}  // namespace vantu::kg
