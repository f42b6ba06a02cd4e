// Verbs that show what the brain holds: its whole state, the projected recall
// weights and the recent events it learns from.
#include <fmt/format.h>

#include "handlers/support.hpp"
#include "vantu/pack_brain/records.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/event_store.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"

namespace vantu::brain {

using nlohmann::json;
namespace jr = json_record;

namespace {

constexpr jr::Field kConfigFields[] = {{"parameter", jr::FieldType::Text, jr::Presence::Optional}};
constexpr jr::Field kEventsFields[] = {{"limit", jr::FieldType::U32, jr::Presence::Optional}};
constexpr jr::RecordSpec kConfigSpec{"ConfigParams", kConfigFields};
constexpr jr::RecordSpec kEventsSpec{"EventsParams", kEventsFields};

constexpr std::uint32_t kEventsDefaultLimit = 20;
constexpr std::uint32_t kEventsMaxLimit = 100;

// Pairs a public parameter name with a pointer to the member that holds its posterior, so
// handle_config can reach the value without a branch for each name.
struct RecallParameter {
    std::string_view name;
    BetaPosterior BalancedRecallState::*posterior;
};
// Serves both forms of handle_config. The error text there spells out the valid names by hand, so
// a new row has to be added to that message too.
constexpr RecallParameter kRecallParameters[] = {
    {"recall::relevance_weight", &BalancedRecallState::relevance},
    {"recall::salience_weight", &BalancedRecallState::salience},
    {"recall::temporal_weight", &BalancedRecallState::temporal},
};

json projection_value(const BetaPosterior& p) {
    const BetaProjection proj = beta_projection(p);
    return json{{"mean", finite_or_null(proj.mean)},
                {"variance", finite_or_null(proj.variance)},
                {"ess", finite_or_null(proj.ess)}};
}

// An event without a target shows target_id as null, so the key is present in every row.
json brain_event_value(const Event& e) {
    return json{
        {"id", format_uuid(e.id)},      {"verb", e.verb},
        {"outcome", as_str(e.outcome)}, {"target_id", e.target_id ? json(format_uuid(*e.target_id)) : json(nullptr)},
        {"duration_us", e.duration_us}, {"created_at", format_timestamp_rfc3339(e.created_at)},
        {"payload", e.payload}};
}

}  // namespace

VerbResult handle_state(const BrainCall& call) {
    return read_brain(call, [](const BrainState& state) -> VerbResult { return snapshot_value(state); });
}

// The reply has two shapes. Without a parameter it is an object keyed by parameter name, each
// entry holding mean, variance and ess; with one it is a flat object that also carries the name
// and the raw alpha and beta.
VerbResult handle_config(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kConfigSpec, call.params));
    const auto asked = args.text(0);
    return read_brain(call, [&](const BrainState& state) -> VerbResult {
        if (!asked) {
            json all = json::object();
            for (const auto& p : kRecallParameters)
                all[std::string(p.name)] = projection_value(state.balanced_recall.*p.posterior);
            return all;
        }
        for (const auto& p : kRecallParameters) {
            // The comparison is exact, so the full name with its "recall::" prefix is required.
            if (p.name != *asked) continue;
            const BetaPosterior& posterior = state.balanced_recall.*p.posterior;
            json out = projection_value(posterior);
            out["parameter"] = *asked;
            out["alpha"] = finite_or_null(posterior.alpha);
            out["beta"] = finite_or_null(posterior.beta);
            return out;
        }
        return std::unexpected(RuntimeError::not_found(
            fmt::format("parameter {}; valid: recall::relevance_weight, recall::salience_weight, "
                        "recall::temporal_weight",
                        *asked)));
    });
}

// Reads the namespace's event store directly and does not go through read_brain, so the reply
// shows stored events and not what the brain has already absorbed.
VerbResult handle_events(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kEventsSpec, call.params));
    // A missing limit gives 20, 500 is cut to 100 without an error, and 0 stays 0.
    const std::uint32_t limit = std::min(args.u32(0).value_or(kEventsDefaultLimit), kEventsMaxLimit);
    VANTU_LET(store, call.runtime.event_store(call.ns));
    EventFilter filter;
    // Ratings sent through auto_feedback appear as well, because handle_auto_feedback forwards to
    // handle_feedback, which records them under "brain.feedback".
    filter.verbs = {"recall", "search", "brain.feedback", "brain.emit", "get", "remember"};
    json events = json::array();
    // A limit of 0 skips the query and gives an empty list with a count of 0.
    if (limit > 0) {
        auto page = store->query_events(filter, PageRequest{0, limit});
        if (!page) return std::unexpected(RuntimeError::invalid_input(page.error().to_string()));
        for (const Event& e : page->items) events.push_back(brain_event_value(e));
    }
    return json{{"count", events.size()}, {"events", std::move(events)}};
}

}  // namespace vantu::brain
