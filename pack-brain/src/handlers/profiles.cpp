// The profile registry, lifecycle, reset and binding verbs.
#include <algorithm>

#include <fmt/format.h>

#include "handlers/support.hpp"
#include "vantu/pack_brain/records.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"

namespace vantu::brain {

using nlohmann::json;
namespace jr = json_record;

namespace {

constexpr jr::Field kProfilesFields[] = {{"lifecycle", jr::FieldType::Text, jr::Presence::Optional}};
// Both keys are optional here because either one will do; handle_profile itself refuses a call
// that has neither.
constexpr jr::Field kProfileFields[] = {{"profile_id", jr::FieldType::Text, jr::Presence::Optional},
                                        {"id", jr::FieldType::Text, jr::Presence::Optional}};
constexpr jr::Field kLifecycleFields[] = {{"profile_id", jr::FieldType::Text, jr::Presence::Required}};
constexpr jr::Field kResetFields[] = {{"profile_id", jr::FieldType::Text, jr::Presence::Optional}};
constexpr jr::Field kCreateFields[] = {
    {"name", jr::FieldType::Text, jr::Presence::Required},
    {"description", jr::FieldType::Text, jr::Presence::Optional},
    {"consumer_kind", jr::FieldType::Text, jr::Presence::Optional},
    {"seed_priors", jr::FieldType::Any, jr::Presence::Optional},
};
constexpr jr::Field kResolveFields[] = {
    {"actor", jr::FieldType::Text, jr::Presence::Optional},
    {"namespace", jr::FieldType::Text, jr::Presence::Optional},
    {"consumer_kind", jr::FieldType::Text, jr::Presence::Required},
};

// A whole number within the signed 32-bit range.
std::optional<std::string> check_brain_priority(const json& v) {
    // Floats are refused even when their value is whole: 3 is accepted, while 3.0 is parsed as a
    // float and gets the type error.
    if (v.is_number_float()) return jr::invalid_type(v, "i32");
    if (!jr::is_integer(v)) return jr::invalid_type(v, "i32");
    // The JSON library keeps unsigned and signed integers apart. An unsigned value is compared as
    // 64-bit unsigned, since a very large one would wrap to a negative number if read as signed
    // and could then pass. So 2147483647 fits, 2147483648 does not, and -2147483648 is accepted
    // through the signed branch.
    const bool fits = v.is_number_unsigned()
                          ? v.get<std::uint64_t>() <= 2147483647u
                          : v.get<std::int64_t>() >= -2147483648LL && v.get<std::int64_t>() <= 2147483647LL;
    if (!fits) return fmt::format("invalid value: {}, expected i32", jr::describe(v));
    return std::nullopt;
}

// handle_bind reads these by position. Priority is declared as Any, so its type and range rest on
// check_brain_priority.
constexpr jr::Field kBindFields[] = {
    {"profile_id", jr::FieldType::Text, jr::Presence::Required},
    {"actor", jr::FieldType::Text, jr::Presence::Optional},
    {"namespace", jr::FieldType::Text, jr::Presence::Optional},
    {"consumer_kind", jr::FieldType::Text, jr::Presence::Optional},
    {"priority", jr::FieldType::Any, jr::Presence::Optional, &check_brain_priority},
};
// Shared by unbind and bindings. filter_of reads the rows by index, so their order must stay that
// of the members of BindingFilter.
constexpr jr::Field kFilterFields[] = {
    {"profile_id", jr::FieldType::Text, jr::Presence::Optional},
    {"actor", jr::FieldType::Text, jr::Presence::Optional},
    {"namespace", jr::FieldType::Text, jr::Presence::Optional},
    {"consumer_kind", jr::FieldType::Text, jr::Presence::Optional},
};

constexpr jr::RecordSpec kProfilesSpec{"ProfilesParams", kProfilesFields};
constexpr jr::RecordSpec kProfileSpec{"ProfileParams", kProfileFields};
constexpr jr::RecordSpec kLifecycleSpec{"LifecycleParams", kLifecycleFields};
constexpr jr::RecordSpec kResetSpec{"ResetParams", kResetFields};
constexpr jr::RecordSpec kCreateSpec{"CreateProfileParams", kCreateFields, jr::UnknownKeys::Ignore};
constexpr jr::RecordSpec kResolveSpec{"ResolveParams", kResolveFields};
constexpr jr::RecordSpec kBindSpec{"BindParams", kBindFields};
constexpr jr::RecordSpec kUnbindSpec{"UnbindParams", kFilterFields};
constexpr jr::RecordSpec kBindingsSpec{"BindingsParams", kFilterFields, jr::UnknownKeys::Ignore};

RuntimeError no_such_profile(const std::string& id) { return RuntimeError::not_found("profile " + id); }

// Works on a fresh JSON value, so dropping the snapshot keeps listings short without touching the
// record.
json profile_summary(const ProfileRecord& p) {
    json out = profile_value(p);
    out.erase("state_snapshot");
    return out;
}

// Weights are computed once from the whole set of posteriors and then looked up per section type.
// A type without a weight shows 0.0. Numbers pass through finite_or_null because JSON has no form
// for NaN or infinity.
json section_posteriors_value(const SectionPosteriorState& s) {
    const auto weights = section_weights(s.posteriors);
    json out = json::object();
    for (const auto& [type, p] : s.posteriors) {
        const BetaProjection proj = beta_projection(p);
        const auto w = weights.find(type);
        out[std::string(as_str(type))] =
            json{{"alpha", finite_or_null(p.alpha)},  {"beta", finite_or_null(p.beta)},
                 {"mean", finite_or_null(proj.mean)}, {"variance", finite_or_null(proj.variance)},
                 {"ess", finite_or_null(proj.ess)},   {"weight", finite_or_null(w == weights.end() ? 0.0 : w->second)}};
    }
    return out;
}

// The ranges are spelled out in ASCII, so the result does not depend on the locale. Underscores,
// dots and spaces fail, and so does each byte of a multi-byte UTF-8 letter such as é.
bool is_profile_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The one place where the transition rules live; activate, deactivate and archive differ only in
// the target they pass. Apart from the two refusals below, a move is allowed, including one to the
// current lifecycle: activating an active profile succeeds and changes nothing.
VerbResult move_lifecycle(const BrainCall& call, ProfileLifecycle target) {
    VANTU_LET(args, read_brain_args(kLifecycleSpec, call.params));
    const std::string id = *args.text(0);
    return change_brain(call, [&](BrainState& state) -> VerbResult {
        auto it = state.profiles.find(id);
        if (it == state.profiles.end()) return std::unexpected(no_such_profile(id));
        ProfileRecord& p = it->second;
        // Tested before the target is looked at, so archiving an archived profile is also an error
        // and not a silent success.
        if (p.lifecycle == ProfileLifecycle::Archived)
            return std::unexpected(RuntimeError::invalid_input(
                fmt::format("profile {} is archived; archive is terminal and no transition is permitted", id)));
        // An active profile needs two steps to be archived: Active to Inactive, then Inactive to
        // Archived.
        if (p.lifecycle == ProfileLifecycle::Active && target == ProfileLifecycle::Archived)
            return std::unexpected(
                RuntimeError::invalid_input(fmt::format("profile {} is active; deactivate it before archiving", id)));
        p.lifecycle = target;
        return json{{"profile_id", id}, {"lifecycle", as_str(target)}};
    });
}

// A binding row equals every given filter, byte for byte.
struct BindingFilter {
    // filter_of fills these by position, so changing their order would attach a filter to the
    // wrong column without a compile error.
    std::optional<std::string> profile_id, actor, namespace_, consumer_kind;

    // An empty filter keeps every row. handle_unbind refuses it for that reason, while
    // handle_bindings uses it to list everything.
    bool empty() const { return !profile_id && !actor && !namespace_ && !consumer_kind; }
    // An unset filter places no condition, and the set ones must all match. "*" has no special
    // meaning here: the actor filter "*" finds rows stored with the wildcard actor, not the rows
    // of all actors.
    bool keeps(const ProfileBinding& b) const {
        return (!profile_id || b.profile_id == *profile_id) && (!actor || b.actor == *actor) &&
               (!namespace_ || b.namespace_ == *namespace_) && (!consumer_kind || b.consumer_kind == *consumer_kind);
    }
};

BindingFilter filter_of(const jr::Record& r) { return BindingFilter{r.text(0), r.text(1), r.text(2), r.text(3)}; }

}  // namespace

VerbResult handle_profiles(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kProfilesSpec, call.params));
    const auto filter_text = args.text(0);
    return read_brain(call, [&](const BrainState& state) -> VerbResult {
        // Stays empty when no lifecycle was asked for, and the loop below then lists profiles in
        // every lifecycle, archived ones included.
        std::optional<ProfileLifecycle> filter;
        if (filter_text) {
            filter = profile_lifecycle_from_name(*filter_text);
            // Defined and Registered are names the parser may return, but they are refused like
            // unknown text, so a caller gets an error instead of a puzzling empty list.
            if (!filter || *filter == ProfileLifecycle::Defined || *filter == ProfileLifecycle::Registered)
                return std::unexpected(RuntimeError::invalid_input(fmt::format(
                    "invalid lifecycle {}; expected one of 'active', 'inactive', 'archived'", *filter_text)));
        }
        json list = json::array();
        for (const auto& [id, p] : state.profiles) {  // ascending byte order of ids
            if (!filter || p.lifecycle == *filter) list.push_back(profile_summary(p));
        }
        // Elements of a braced list are evaluated from left to right, so the size is read before
        // the list is moved away. Swapping the two entries would report the wrong count.
        return json{{"count", list.size()}, {"profiles", std::move(list)}};
    });
}

VerbResult handle_profile(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kProfileSpec, call.params));
    auto id = args.text(0);
    // "id" is a fallback: when both keys are given, profile_id wins and the other is ignored.
    if (!id) id = args.text(1);
    if (!id) return std::unexpected(RuntimeError::invalid_input("missing field `profile_id`"));
    return read_brain(call, [&](const BrainState& state) -> VerbResult {
        auto it = state.profiles.find(*id);
        if (it == state.profiles.end()) return std::unexpected(no_such_profile(*id));
        json out = profile_value(it->second);
        // Replaces the snapshot held in the record with one taken from the present state, so the
        // reply does not show the copy made when the record was last written. Without one the
        // field is null, not absent.
        const auto shown = current_state_snapshot(state, it->second);
        out["state_snapshot"] = shown ? *shown : json(nullptr);
        auto sections = state.section_states.find(*id);
        // A profile with no entry among the section states shows null, which differs from an empty
        // object for one that has an entry but no sections.
        out["section_posteriors"] =
            sections == state.section_states.end() ? json(nullptr) : section_posteriors_value(sections->second);
        return out;
    });
}

// Checks that need only the arguments run first. Whether the name is taken depends on the state,
// so that test sits inside change_brain together with the insertion.
VerbResult handle_create_profile(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kCreateSpec, call.params));
    const std::string raw_name = *args.text(0);
    // The trimmed name becomes the profile id, so " my-agent " creates "my-agent"; a space inside
    // the name still fails the character check.
    const std::string name(trim_unicode_whitespace(raw_name));
    if (name.empty()) return std::unexpected(RuntimeError::invalid_input("name must not be empty or whitespace-only"));
    if (!std::all_of(name.begin(), name.end(), is_profile_name_char))
        return std::unexpected(RuntimeError::invalid_input(fmt::format(
            "name {} is invalid; profile IDs must match [a-zA-Z0-9-]+ (alphanumeric and hyphens only)", name)));
    const std::string consumer_kind = args.text(2).value_or("recall");
    // Testing the trimmed text means that " * " is refused just like "*", and blanks just like an
    // empty string.
    const std::string_view trimmed_kind = trim_unicode_whitespace(consumer_kind);
    if (trimmed_kind == "*")
        return std::unexpected(RuntimeError::invalid_input(
            "consumer_kind '*' is the wildcard sentinel and is not permitted for profile creation; provide a specific "
            "operation kind (e.g. \"recall\", \"search\")"));
    if (trimmed_kind.empty())
        return std::unexpected(RuntimeError::invalid_input("consumer_kind must not be empty or whitespace"));
    const std::string description = args.text(1).value_or("User-created profile: " + name);
    const std::optional<json> seed = args.any(3);

    return change_brain(call, [&](BrainState& state) -> VerbResult {
        // The lookup ignores the lifecycle, so the name of an archived profile cannot be used
        // again.
        if (state.profiles.contains(name))
            return std::unexpected(RuntimeError::invalid_input(fmt::format("profile {} already exists", name)));
        BalancedRecallState recall = BalancedRecallState::at_priors(kEntityCapacity);
        SectionPosteriorState sections = default_section_state();
        // A null seed counts as no seed and keeps the default sections. A seed that cannot be read
        // returns here, before the maps below are touched, so no half-made profile is left.
        if (seed && !seed->is_null()) {
            auto priors = section_priors_from_seed(*seed);
            if (!priors) return std::unexpected(RuntimeError::invalid_input(priors.error()));
            sections = section_state_from_priors(std::move(*priors));
        }
        // A new profile starts inactive and has to be activated as a separate step. The record
        // takes its snapshot from recall here, which must happen before recall is moved into the
        // state.
        ProfileRecord record{
            .id = name,
            .description = description,
            .consumer_kind = consumer_kind,
            .state_class = "Bayesian",
            .lifecycle = ProfileLifecycle::Inactive,
            .created_at = utc_now(),
            .state_snapshot = recall_state_json(recall),
            .total_events = 0,
            .exploration_epoch = 0,
        };
        // The three maps share the profile id as key and are filled together. handle_reset picks
        // its path by the entry in profile_states, and handle_profile shows section posteriors
        // from section_states, so leaving one out would change what those verbs do.
        state.profiles[name] = std::move(record);
        state.profile_states.insert_or_assign(name, std::move(recall));
        state.section_states.insert_or_assign(name, std::move(sections));
        return json{{"created", true},
                    {"profile_id", name},
                    {"consumer_kind", consumer_kind},
                    {"lifecycle", "inactive"},
                    {"description", description}};
    });
}

VerbResult handle_activate(const BrainCall& call) { return move_lifecycle(call, ProfileLifecycle::Active); }
VerbResult handle_deactivate(const BrainCall& call) { return move_lifecycle(call, ProfileLifecycle::Inactive); }
VerbResult handle_archive(const BrainCall& call) { return move_lifecycle(call, ProfileLifecycle::Archived); }

// Without a profile_id the default profile is reset. The epoch in the reply is read after the
// reset, so it is the value now in force.
VerbResult handle_reset(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kResetSpec, call.params, "brain.reset: "));
    const std::string id = args.text(0).value_or(std::string(kDefaultProfileId));
    return change_brain(call, [&](BrainState& state) -> VerbResult {
        auto it = state.profiles.find(id);
        if (it == state.profiles.end()) return std::unexpected(no_such_profile(id));
        if (it->second.lifecycle == ProfileLifecycle::Archived)
            return std::unexpected(RuntimeError::invalid_input(
                fmt::format("profile {} is archived; archive is terminal and reset is not permitted", id)));
        std::uint64_t epoch = 0;
        // The default profile's recall posteriors live in the state itself and not under its id,
        // so they are reset there first and its record is then synced from them. In the reverse
        // order the record would keep the values from before the reset.
        if (id == kDefaultProfileId) {
            reset_posteriors(state);
            sync_default_profile_record(state);
            epoch = state.balanced_recall.exploration_epoch;
        } else if (state.profile_states.contains(id)) {
            reset_profile_posteriors(state, id);
            epoch = state.profiles.at(id).exploration_epoch;
        } else {
            // A profile that has no recall state of its own has no posteriors to clear here, so
            // only its counter moves: an epoch of 4 becomes 5 in both the record and the reply.
            epoch = ++it->second.exploration_epoch;
        }
        return json{{"reset", true}, {"profile_id", id}, {"exploration_epoch", epoch}};
    });
}

VerbResult handle_resolve(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kResolveSpec, call.params));
    const auto actor = args.text(0);
    const auto ns = args.text(1);
    const std::string kind = *args.text(2);
    return read_brain(call, [&](const BrainState& state) -> VerbResult {
        // Actor and namespace go in as optionals, so leaving one out stays distinct from passing
        // an empty string.
        auto found = resolve_profile(state, actor, ns, kind);
        if (!found) return std::unexpected(RuntimeError::not_found("no profile resolved for consumer_kind=" + kind));
        // The requested and the matched kind are reported side by side because they can differ,
        // for instance when the match comes from a wildcard.
        return json{{"resolved_profile_id", found->profile->id},
                    {"lifecycle", as_str(found->profile->lifecycle)},
                    {"requested_consumer_kind", kind},
                    {"matched_consumer_kind", found->matched_consumer_kind}};
    });
}

// Leaving out actor, namespace or consumer_kind stores the wildcard "*", so a call with only a
// profile_id makes a binding for all three.
VerbResult handle_bind(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kBindSpec, call.params));
    const std::string profile_id = *args.text(0);
    const std::string actor = args.text(1).value_or("*");
    const std::string ns = args.text(2).value_or("*");
    const std::string kind = args.text(3).value_or("*");
    // Narrowing to 32 bits loses nothing, because check_brain_priority admits only values within
    // that range. A missing priority is 0.
    const auto priority = static_cast<std::int32_t>(args.raw(4) ? args.raw(4)->get<std::int64_t>() : 0);
    return change_brain(call, [&](BrainState& state) -> VerbResult {
        auto it = state.profiles.find(profile_id);
        if (it == state.profiles.end()) return std::unexpected(no_such_profile(profile_id));
        if (it->second.lifecycle == ProfileLifecycle::Archived)
            return std::unexpected(RuntimeError::invalid_input(
                fmt::format("profile {} is archived; bindings to archived profiles are not permitted", profile_id)));
        const std::pair<const char*, const std::string*> fields[] = {
            {"actor", &actor}, {"namespace", &ns}, {"consumer_kind", &kind}};
        // The wildcard has to be the entire value: "*" passes, while "agent-*" is refused, since
        // bindings have no pattern matching. The message names the first offending field.
        for (const auto& [field, value] : fields) {
            if (*value != "*" && value->find('*') != std::string::npos)
                return std::unexpected(RuntimeError::invalid_input(fmt::format(
                    "{}: '*' is reserved as the wildcard sentinel and cannot appear inside a real value", field)));
        }
        // Actor, namespace and consumer kind together identify a binding; profile and priority do
        // not. If ("*", "*", "recall") points to profile a and is then bound to b, the row for a
        // goes and only b remains.
        std::erase_if(state.bindings, [&](const ProfileBinding& b) {
            return b.actor == actor && b.namespace_ == ns && b.consumer_kind == kind;
        });
        // Added after the erase, which would otherwise remove the new row as well. A rebound
        // triple therefore moves to the end of the list.
        state.bindings.push_back(ProfileBinding{actor, ns, kind, profile_id, priority, utc_now()});
        return json{
            {"bound", true}, {"profile_id", profile_id}, {"actor", actor}, {"namespace", ns}, {"consumer_kind", kind}};
    });
}

VerbResult handle_unbind(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kUnbindSpec, call.params));
    const BindingFilter filter = filter_of(args);
    // A filter without conditions matches every row, so this check keeps a call without arguments
    // from deleting all bindings.
    if (filter.empty())
        return std::unexpected(RuntimeError::invalid_input(
            "unbind requires at least one filter; pass profile_id, actor, namespace, or consumer_kind"));
    return change_brain(call, [&](BrainState& state) -> VerbResult {
        // A row must meet every given filter to go: profile_id "a" with actor "x" leaves a's rows
        // for other actors in place. If nothing matches, the call still succeeds and reports 0.
        const auto removed = std::erase_if(state.bindings, [&](const ProfileBinding& b) { return filter.keeps(b); });
        return json{{"unbound", removed}};
    });
}

// Uses the same matching as unbind, so listing with a set of filters shows which rows an unbind
// with those filters would remove. Rows come in stored order.
VerbResult handle_bindings(const BrainCall& call) {
    VANTU_LET(args, read_brain_args(kBindingsSpec, call.params));
    const BindingFilter filter = filter_of(args);
    return read_brain(call, [&](const BrainState& state) -> VerbResult {
        json rows = json::array();
        for (const auto& b : state.bindings)
            if (filter.keeps(b)) rows.push_back(binding_value(b));
        return json{{"count", rows.size()}, {"bindings", std::move(rows)}};
    });
}

}  // namespace vantu::brain
