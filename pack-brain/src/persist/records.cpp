/*
 * Turns brain states, profiles, bindings and events into JSON text and back. Snapshot, profile and
 * binding text is appended piece by piece to one string, while events and the functions ending in
 * _value build a json tree first. Reading parses the text into located nodes, picks fields out by
 * slot and passes a failure up until read_text_with makes a message of it. Reading adds no check
 * that posteriors are positive; validate_snapshot is a separate step for the caller. Writers and
 * readers share field names by convention alone, so a renamed field has to change on both sides.
 */
#include "vantu/pack_brain/records.hpp"

#include <cmath>

#include <fmt/format.h>

#include "located_json.hpp"
#include "vantu/pack_kg/params.hpp"
#include "vantu/runtime/json_record.hpp"
#include "vantu/types/text.hpp"
#include "vantu/types/try.hpp"

namespace vantu::brain {

using nlohmann::json;
namespace lj = located;

namespace {

// Indexed by the numeric value of SectionType in validate_snapshot, so the order has to match the
// enumerators. A new enumerator without an entry here would make that lookup run past the end.
// These names go into validation messages; the JSON keys come from as_str instead.
constexpr std::string_view kSectionDisplayNames[] = {
    "Overview", "CoreModel",    "BoundaryConditions", "Formalism",  "OperationalGuidance",
    "Examples", "FailureModes", "ExpertLens",         "References", "Other",
};

// ---------------------------------------------------------------- writing

std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Going through json adds the quotes and escapes. The replace handler in dump_compact swaps
// invalid UTF-8 for the replacement character, where the default handler would throw, so one bad
// byte in a description does not stop a whole snapshot from being written.
void put_text(std::string& out, std::string_view text) { out += dump_compact(json(text)); }

// The items of a range, each written by `put_item`, separated by commas.
template <class Range, class PutItem>
void put_list(std::string& out, const Range& items, PutItem&& put_item) {
    // The comma is written before an item rather than after it, so an empty range adds nothing and
    // no comma trails the last item. The enclosing brackets are the caller's job.
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        put_item(item);
    }
}

// Shortest text that reads back as the same double, always with a fraction or
// an exponent; null when not finite.
void put_number(std::string& out, double v) { out += dump_compact(json(v)); }

// Values are written without any range check. For example, alpha 2.5 and beta 1 give
// {"alpha":2.5,"beta":1.0}.
void put_posterior(std::string& out, const BetaPosterior& p) {
    out += "{\"alpha\":";
    put_number(out, p.alpha);
    out += ",\"beta\":";
    put_number(out, p.beta);
    out += '}';
}

// The members of an entity-posterior map: "{uuid}":{posterior}, in key order.
template <class Map>
void put_entity_posteriors(std::string& out, const Map& posteriors) {
    // The UUID text is quoted by hand, without the escaping of put_text. The braces around the map
    // are left to the caller, so put_recall and put_recall_value can close it in the same format
    // string that starts the next member.
    put_list(out, posteriors, [&](const auto& entry) {
        out += '"' + format_uuid(entry.first) + "\":";
        put_posterior(out, entry.second);
    });
}

// A template because put_snapshot passes both the live recall state and its snapshot type. The
// live state's capacity and entity_order are not written, so the order in which entities were
// added is lost in the text.
template <class Recall>
void put_recall(std::string& out, const Recall& r) {
    out += "{\"relevance\":";
    put_posterior(out, r.relevance);
    out += ",\"salience\":";
    put_posterior(out, r.salience);
    out += ",\"temporal\":";
    put_posterior(out, r.temporal);
    out += ",\"entity_posteriors\":{";
    put_entity_posteriors(out, r.entity_posteriors);
    // Doubled braces are literal single braces to fmt: the first closes entity_posteriors, the
    // last closes the recall object. With 7 events and epoch 3 this appends
    // },"total_events":7,"exploration_epoch":3}.
    out += fmt::format("}},\"total_events\":{},\"exploration_epoch\":{}}}", r.total_events, r.exploration_epoch);
}

void put_section_map(std::string& out, const std::map<SectionType, BetaPosterior>& posteriors) {
    out += '{';
    // The map is walked in SectionType order, while section_map_value yields an object sorted by
    // name. read_section_map looks sections up by name, so it does not matter which order it
    // meets.
    put_list(out, posteriors, [&](const auto& entry) {
        const auto& [type, p] = entry;
        out += '"' + std::string(as_str(type)) + "\":";
        put_posterior(out, p);
    });
    out += '}';
}

void put_section_state(std::string& out, const SectionPosteriorState& s) {
    out += "{\"posteriors\":";
    put_section_map(out, s.posteriors);
    out += ",\"priors\":";
    put_section_map(out, s.priors);
    out += fmt::format(",\"total_events\":{},\"exploration_epoch\":{}}}", s.total_events, s.exploration_epoch);
}

// A recall state's JSON value as compact text, keys in byte order.
void put_recall_value(std::string& out, const BalancedRecallState& r) {
    // Byte order is also how a json object sorts its keys, so a followed state comes out in the
    // same layout as a stored state_snapshot passed through dump_compact. Moving a member here
    // would make the two forms differ. put_recall writes the same data in another order and cannot
    // replace this function.
    out += "{\"entity_posteriors\":{";
    put_entity_posteriors(out, r.entity_posteriors);
    out += fmt::format("}},\"exploration_epoch\":{},\"relevance\":", r.exploration_epoch);
    put_posterior(out, r.relevance);
    out += ",\"salience\":";
    put_posterior(out, r.salience);
    out += ",\"temporal\":";
    put_posterior(out, r.temporal);
    out += fmt::format(",\"total_events\":{}}}", r.total_events);
}

// `followed`: the live recall state the record's state_snapshot follows.
void put_profile(std::string& out, const ProfileRecord& p, const BalancedRecallState* followed = nullptr) {
    out += "{\"id\":";
    put_text(out, p.id);
    out += ",\"description\":";
    put_text(out, p.description);
    out += ",\"consumer_kind\":";
    put_text(out, p.consumer_kind);
    out += ",\"state_class\":";
    put_text(out, p.state_class);
    // The lifecycle name and the time are quoted by hand, which holds as long as as_str and
    // format_utc_time return text with nothing to escape.
    out += ",\"lifecycle\":\"" + std::string(as_str(p.lifecycle)) + '"';
    out += ",\"created_at\":\"" + format_utc_time(p.created_at) + '"';
    out += ",\"state_snapshot\":";
    // A followed state wins over the record's own copy, because apply_feedback_event changes the
    // recall state and leaves the copy as it was. With neither present null is written, which
    // read_profile takes as no snapshot.
    if (followed != nullptr) {
        put_recall_value(out, *followed);
    } else {
        out += p.state_snapshot ? dump_compact(*p.state_snapshot) : std::string("null");
    }
    out += fmt::format(",\"total_events\":{},\"exploration_epoch\":{}}}", p.total_events, p.exploration_epoch);
}

void put_binding(std::string& out, const ProfileBinding& b) {
    out += "{\"actor\":";
    put_text(out, b.actor);
    out += ",\"namespace\":";
    put_text(out, b.namespace_);
    out += ",\"consumer_kind\":";
    put_text(out, b.consumer_kind);
    out += ",\"profile_id\":";
    put_text(out, b.profile_id);
    out += fmt::format(",\"priority\":{},\"created_at\":\"{}\"}}", b.priority, format_utc_time(b.created_at));
}

// The recall state a profile's written state_snapshot follows, if any.
const BalancedRecallState* written_followed_state(const BrainState& s, const ProfileRecord& p) {
    // The live state has to be asked which recall state a profile follows. The overload for plain
    // snapshots answers null, so their stored copies are written; the pair lets one put_snapshot
    // template serve both types.
    return followed_recall_state(s, p);
}
const BalancedRecallState* written_followed_state(const BrainStateSnapshot&, const ProfileRecord&) { return nullptr; }

// Shared body of both write_snapshot_text overloads. Maps are written in key order and bindings in
// their stored order, so equal states give equal text.
template <class Snapshot>
std::string put_snapshot(const Snapshot& s, std::optional<std::int64_t> event_log_id) {
    // One entity posterior takes about 80 bytes: room for all of them at once.
    std::size_t entities = s.balanced_recall.entity_posteriors.size();
    for (const auto& [id, r] : s.profile_states) entities += r.entity_posteriors.size();
    // Followed states are counted on top of the recall states above, because their entities are
    // written again inside the profile's state_snapshot.
    for (const auto& [id, p] : s.profiles) {
        if (const BalancedRecallState* followed = written_followed_state(s, p))
            entities += followed->entity_posteriors.size();
    }
    std::string out;
    // This is a reservation, not a limit: 1000 entities reserve 84096 bytes, and longer text still
    // grows the string. Stored state_snapshot copies, bindings and sections are not counted.
    out.reserve(4096 + 80 * entities);
    out += "{\"profiles\":{";
    put_list(out, s.profiles, [&](const auto& entry) {
        const auto& [id, p] = entry;
        put_text(out, id);
        out += ':';
        put_profile(out, p, written_followed_state(s, p));
    });
    out += "},\"balanced_recall\":";
    put_recall(out, s.balanced_recall);
    out += ",\"profile_states\":{";
    put_list(out, s.profile_states, [&](const auto& entry) {
        const auto& [id, r] = entry;
        put_text(out, id);
        out += ':';
        put_recall(out, r);
    });
    out += "},\"bindings\":[";
    put_list(out, s.bindings, [&](const auto& b) { put_binding(out, b); });
    out += "],\"section_states\":{";
    put_list(out, s.section_states, [&](const auto& entry) {
        const auto& [id, st] = entry;
        put_text(out, id);
        out += ':';
        put_section_state(out, st);
    });
    out += '}';
    // The key is left out when there is no id instead of being written as null, since
    // read_snapshot hands the value of a present event_log_id straight to the integer reader.
    if (event_log_id) out += fmt::format(",\"event_log_id\":{}", *event_log_id);
    out += '}';
    return out;
}

json posterior_value(const BetaPosterior& p) {
    // Non-finite values become null in the tree itself, so code that inspects the tree sees the
    // same value that put_posterior would write as text.
    return json{{"alpha", finite_or_null(p.alpha)}, {"beta", finite_or_null(p.beta)}};
}

json section_map_value(const std::map<SectionType, BetaPosterior>& m) {
    // Starting from an explicit object keeps an empty map as {}; a default-constructed json would
    // stay null.
    json out = json::object();
    for (const auto& [type, p] : m) out[std::string(as_str(type))] = posterior_value(p);
    return out;
}

// ---------------------------------------------------------------- reading

template <class T>
using Read = lj::Read<T>;

lj::Failure record_id_failure(const std::string& detail, std::size_t at) {
    return lj::Failure{"UUID parsing failed: " + detail, at};
}

// The position comes in as a parameter because the UUID may be a map key, which has no node of its
// own. read_recall passes the end of the key, read_record_id the position of the node.
Read<Uuid> read_record_id_text(const std::string& text, std::size_t at) {
    auto id = kg::parse_uuid_any(text);
    if (!id) return std::unexpected(record_id_failure(id.error().to_string(), at));
    return *id;
}

Read<Uuid> read_record_id(const lj::Node& node) {
    VANTU_LET(text, lj::text(node));
    return read_record_id_text(text, lj::at(node));
}

Read<std::optional<Uuid>> read_optional_record_id(const lj::Node* node) {
    // A missing field and an explicit null both mean no id, which matches the null that
    // write_event_text puts out. Anything else has to parse as a UUID or the read fails.
    if (node == nullptr || node->is_null()) return std::optional<Uuid>{};
    VANTU_LET(id, read_record_id(*node));
    return std::optional<Uuid>(id);
}

Read<BetaPosterior> read_posterior(const lj::Node& node) {
    static constexpr lj::FieldSpec kSpecs[] = {{"alpha"}, {"beta"}};
    // The order of kSpecs fixes the slot numbers: slots[0] is alpha and slots[1] is beta. The
    // other readers work the same way, so inserting a spec means renumbering the slots after it.
    // Fields marked false can leave a null slot and need a test before use; required ones are
    // dereferenced directly.
    VANTU_LET(slots, lj::fields(node, "BetaPosterior", kSpecs));
    VANTU_LET(alpha, lj::finite_number(*slots[0]));
    VANTU_LET(beta, lj::finite_number(*slots[1]));
    return BetaPosterior{alpha, beta};
}

Read<BalancedRecallSnapshot> read_recall(const lj::Node& node) {
    static constexpr lj::FieldSpec kSpecs[] = {{"relevance"},         {"salience"},     {"temporal"},
                                               {"entity_posteriors"}, {"total_events"}, {"exploration_epoch"}};
    VANTU_LET(slots, lj::fields(node, "BalancedRecallSnapshot", kSpecs));
    BalancedRecallSnapshot out;
    VANTU_LET(relevance, read_posterior(*slots[0]));
    VANTU_LET(salience, read_posterior(*slots[1]));
    VANTU_LET(temporal, read_posterior(*slots[2]));
    out.relevance = relevance;
    out.salience = salience;
    out.temporal = temporal;
    VANTU_LET(entities, lj::map(*slots[3]));
    for (const lj::Member& m : *entities) {
        VANTU_LET(id, read_record_id_text(m.key, m.key_end));
        VANTU_LET(p, read_posterior(m.value));
        // Two keys that parse to the same UUID do not fail the read; the later posterior replaces
        // the earlier one.
        out.entity_posteriors.insert_or_assign(id, p);
    }
    VANTU_LET(total, lj::unsigned64(*slots[4]));
    VANTU_LET(epoch, lj::unsigned64(*slots[5]));
    out.total_events = total;
    out.exploration_epoch = epoch;
    return out;
}

Read<std::map<SectionType, BetaPosterior>> read_section_map(const lj::Node& node) {
    VANTU_LET(members, lj::map(node));
    std::map<SectionType, BetaPosterior> out;
    for (const lj::Member& m : *members) {
        auto type = section_type_from_name(m.key);
        // An unknown section name fails the whole read instead of being skipped, and the message
        // lists the accepted names. Text that holds a section this build does not know therefore
        // cannot be loaded in part.
        if (!type) {
            return std::unexpected(lj::Failure{fmt::format("unknown variant `{}`, expected {}", m.key,
                                                           json_record::expected_names(section_type_names())),
                                               m.key_end});
        }
        VANTU_LET(p, read_posterior(m.value));
        out.insert_or_assign(*type, p);
    }
    return out;
}

Read<SectionPosteriorState> read_section_state(const lj::Node& node) {
    static constexpr lj::FieldSpec kSpecs[] = {{"posteriors"}, {"priors"}, {"total_events"}, {"exploration_epoch"}};
    VANTU_LET(slots, lj::fields(node, "SectionPosteriorSnapshot", kSpecs));
    SectionPosteriorState out;
    VANTU_LET(posteriors, read_section_map(*slots[0]));
    VANTU_LET(priors, read_section_map(*slots[1]));
    VANTU_LET(total, lj::unsigned64(*slots[2]));
    VANTU_LET(epoch, lj::unsigned64(*slots[3]));
    out.posteriors = std::move(posteriors);
    out.priors = std::move(priors);
    out.total_events = total;
    out.exploration_epoch = epoch;
    return out;
}

Read<UtcTime> read_time(const lj::Node& node) {
    VANTU_LET(text, lj::text(node));
    auto time = parse_utc_time(text);
    // The parser's own error is dropped; the message describes the offending node and states the
    // expected format instead.
    if (!time) {
        return std::unexpected(lj::Failure{
            fmt::format("invalid value: {}, expected an RFC 3339 date-time", lj::describe(node)), lj::at(node)});
    }
    return *time;
}

Read<ProfileRecord> read_profile(const lj::Node& node) {
    static constexpr lj::FieldSpec kSpecs[] = {
        {"id"},         {"description"},           {"consumer_kind"}, {"state_class"},       {"lifecycle"},
        {"created_at"}, {"state_snapshot", false}, {"total_events"},  {"exploration_epoch"},
    };
    VANTU_LET(slots, lj::fields(node, "ProfileRecord", kSpecs));
    ProfileRecord out;
    VANTU_LET(id, lj::text(*slots[0]));
    VANTU_LET(description, lj::text(*slots[1]));
    VANTU_LET(consumer_kind, lj::text(*slots[2]));
    VANTU_LET(state_class, lj::text(*slots[3]));
    VANTU_LET(lifecycle, lj::variant(*slots[4], profile_lifecycle_names()));
    VANTU_LET(created_at, read_time(*slots[5]));
    out.id = std::move(id);
    out.description = std::move(description);
    out.consumer_kind = std::move(consumer_kind);
    out.state_class = std::move(state_class);
    // The position of the matched name is cast to the enum, so profile_lifecycle_names() has to
    // list the names in enumerator order.
    out.lifecycle = static_cast<ProfileLifecycle>(lifecycle);
    out.created_at = created_at;
    // The snapshot is kept as plain JSON and is not run through read_recall, so its layout is
    // unchecked here. Missing and null both leave it empty.
    if (slots[6] != nullptr && !slots[6]->is_null()) out.state_snapshot = lj::to_value(*slots[6]);
    VANTU_LET(total, lj::unsigned64(*slots[7]));
    VANTU_LET(epoch, lj::unsigned64(*slots[8]));
    out.total_events = total;
    out.exploration_epoch = epoch;
    return out;
}

Read<ProfileBinding> read_binding(const lj::Node& node) {
    static constexpr lj::FieldSpec kSpecs[] = {{"actor"},      {"namespace"}, {"consumer_kind"},
                                               {"profile_id"}, {"priority"},  {"created_at"}};
    VANTU_LET(slots, lj::fields(node, "ProfileBinding", kSpecs));
    ProfileBinding out;
    VANTU_LET(actor, lj::text(*slots[0]));
    VANTU_LET(ns, lj::text(*slots[1]));
    VANTU_LET(consumer_kind, lj::text(*slots[2]));
    VANTU_LET(profile_id, lj::text(*slots[3]));
    VANTU_LET(priority, lj::signed32(*slots[4]));
    VANTU_LET(created_at, read_time(*slots[5]));
    out.actor = std::move(actor);
    out.namespace_ = std::move(ns);
    out.consumer_kind = std::move(consumer_kind);
    out.profile_id = std::move(profile_id);
    out.priority = priority;
    out.created_at = created_at;
    return out;
}

template <class T, class ReadOne>
Read<std::map<std::string, T>> read_profile_map(const lj::Node* node, ReadOne read_one) {
    std::map<std::string, T> out;
    // A null pointer stands for an absent optional field and gives an empty map. A field that is
    // present with a JSON null is different: it goes on to lj::map like any other value.
    if (node == nullptr) return out;
    VANTU_LET(members, lj::map(*node));
    for (const lj::Member& m : *members) {
        VANTU_LET(value, read_one(m.value));
        // The map key is taken as it stands and is not compared with the id inside the record. The
        // last of several equal keys wins.
        out.insert_or_assign(m.key, std::move(value));
    }
    return out;
}

Read<StoredSnapshot> read_snapshot(const lj::Node& node) {
    static constexpr lj::FieldSpec kSpecs[] = {
        {"profiles"}, {"balanced_recall"}, {"profile_states", false}, {"bindings"}, {"section_states", false},
    };
    VANTU_LET(slots, lj::fields(node, "BrainStateSnapshot", kSpecs));
    StoredSnapshot out;
    VANTU_LET(profiles, read_profile_map<ProfileRecord>(slots[0], read_profile));
    VANTU_LET(recall, read_recall(*slots[1]));
    // Both profile_states and section_states are optional, so text without them still loads, with
    // empty maps in their place.
    VANTU_LET(states, read_profile_map<BalancedRecallSnapshot>(slots[2], read_recall));
    out.snapshot.profiles = std::move(profiles);
    out.snapshot.balanced_recall = std::move(recall);
    out.snapshot.profile_states = std::move(states);
    // The array kind is tested by hand because the items are walked directly. Bindings keep their
    // order in the text, and repeated ones are kept as well.
    const lj::Node& bindings = *slots[3];
    if (bindings.kind != lj::Node::Kind::Array) return std::unexpected(lj::wrong_type(bindings, "a sequence"));
    for (const lj::Node& item : bindings.items) {
        VANTU_LET(b, read_binding(item));
        out.snapshot.bindings.push_back(std::move(b));
    }
    VANTU_LET(sections, read_profile_map<SectionPosteriorState>(slots[4], read_section_state));
    out.snapshot.section_states = std::move(sections);
    // event_log_id is not among kSpecs, so it is searched for in the members directly. The loop
    // does not stop at the first match: if the key occurs twice, the last value stays. Without the
    // key the id remains empty.
    if (node.kind == lj::Node::Kind::Object) {
        for (const lj::Member& m : node.members) {
            if (m.key != "event_log_id") continue;
            VANTU_LET(id, lj::signed64(m.value));
            out.event_log_id = id;
        }
    }
    return out;
}

Read<Event> read_event(const lj::Node& node) {
    static constexpr lj::FieldSpec kSpecs[] = {
        {"id"},
        {"namespace"},
        {"verb"},
        {"substrate"},
        {"actor"},
        {"kind"},
        {"outcome"},
        {"payload"},
        {"payload_schema_version"},
        {"profile_state_version", false},
        {"duration_us"},
        {"target_id", false},
        {"session_id", false},
        {"aggregate_kind", false},
        {"aggregate_id", false},
        {"created_at"},
    };
    VANTU_LET(slots, lj::fields(node, "Event", kSpecs));
    Event e;
    VANTU_LET(id, read_record_id(*slots[0]));
    VANTU_LET(ns, lj::text(*slots[1]));
    VANTU_LET(verb, lj::text(*slots[2]));
    VANTU_LET(substrate, lj::variant(*slots[3], substrate_kind_names()));
    VANTU_LET(actor, lj::text(*slots[4]));
    VANTU_LET(kind, lj::variant(*slots[5], event_kind_names()));
    VANTU_LET(outcome, lj::variant(*slots[6], event_outcome_names()));
    e.id = id;
    e.namespace_ = std::move(ns);
    e.verb = std::move(verb);
    // Like the profile lifecycle, these casts need the substrate, kind and outcome name lists to
    // follow the order of their enums.
    e.substrate = static_cast<SubstrateKind>(substrate);
    e.actor = std::move(actor);
    e.kind = static_cast<EventKind>(kind);
    e.outcome = static_cast<EventOutcome>(outcome);
    // The payload is taken over whatever its JSON type. classify_brain_event and
    // serving_profile_of test for an object themselves before they look inside.
    e.payload = lj::to_value(*slots[7]);
    VANTU_LET(schema, lj::unsigned32(*slots[8]));
    e.payload_schema_version = schema;
    if (slots[9] != nullptr && !slots[9]->is_null()) {
        VANTU_LET(version, lj::unsigned64(*slots[9]));
        e.profile_state_version = static_cast<std::int64_t>(version);
    }
    VANTU_LET(duration, lj::signed64(*slots[10]));
    e.duration_us = duration;
    VANTU_LET(target, read_optional_record_id(slots[11]));
    VANTU_LET(session, read_optional_record_id(slots[12]));
    e.target_id = target;
    e.session_id = session;
    if (slots[13] != nullptr && !slots[13]->is_null()) {
        VANTU_LET(kind_text, lj::text(*slots[13]));
        e.aggregate_kind = std::move(kind_text);
    }
    VANTU_LET(aggregate, read_optional_record_id(slots[14]));
    e.aggregate_id = aggregate;
    VANTU_LET(created, lj::signed64(*slots[15]));
    e.created_at = created;
    return e;
}

// Parses `text` and reads it with `read`, the failure as located text.
template <class T, class ReadFn>
std::expected<T, std::string> read_text_with(std::string_view text, ReadFn read) {
    // Parsing and reading fail in the same form, a reason with a position. The original text is
    // needed again to turn that position into a description, so it has to outlive both steps.
    auto node = lj::parse(text);
    if (!node) return std::unexpected(lj::describe_failure(text, node.error()));
    auto value = read(*node);
    if (!value) return std::unexpected(lj::describe_failure(text, value.error()));
    return std::move(*value);
}

// Validation of one posterior: alpha first, then beta.
std::optional<std::string> check_posterior(const BetaPosterior& p, const std::string& path) {
    // Written as !(v > 0), so zero is rejected along with negative values. A posterior of alpha 0
    // and beta 5 fails on alpha, and beta is not looked at.
    auto bad = [](double v) { return !std::isfinite(v) || !(v > 0); };
    if (bad(p.alpha))
        return fmt::format("{}: BetaPosterior: alpha must be finite and positive, got {}", path, format_float(p.alpha));
    if (bad(p.beta))
        return fmt::format("{}: BetaPosterior: beta must be finite and positive, got {}", path, format_float(p.beta));
    return std::nullopt;
}

// Stops at the first bad posterior, in the fixed order relevance, salience, temporal, then
// entities by key. The prefix makes the path in the message, as in balanced_recall.relevance.
std::optional<std::string> check_recall(const BalancedRecallSnapshot& r, const std::string& prefix) {
    if (auto e = check_posterior(r.relevance, prefix + ".relevance")) return e;
    if (auto e = check_posterior(r.salience, prefix + ".salience")) return e;
    if (auto e = check_posterior(r.temporal, prefix + ".temporal")) return e;
    for (const auto& [id, p] : r.entity_posteriors) {
        if (auto e = check_posterior(p, fmt::format("{}.entity_posteriors[{}]", prefix, format_uuid(id)))) return e;
    }
    return std::nullopt;
}

}  // namespace

std::string write_snapshot_text(const BrainState& state, std::optional<std::int64_t> event_log_id) {
    // For a live state the profiles' snapshots are taken from the recall states they follow, so
    // the caller need not refresh the copies first.
    return put_snapshot(state, event_log_id);
}

std::string write_snapshot_text(const BrainStateSnapshot& snapshot) { return put_snapshot(snapshot, std::nullopt); }

std::expected<StoredSnapshot, std::string> read_snapshot_text(std::string_view text) {
    return read_text_with<StoredSnapshot>(text, read_snapshot);
}

std::optional<std::string> validate_snapshot(const BrainStateSnapshot& s) {
    // Returns the first problem found, or nothing when all posteriors pass. Profiles, with their
    // state_snapshot JSON, and bindings are not examined, nor are event counts and epochs.
    if (auto e = check_recall(s.balanced_recall, "balanced_recall")) return e;
    for (const auto& [id, r] : s.profile_states) {
        if (auto e = check_recall(r, fmt::format("profile_states[{}]", id))) return e;
    }
    for (const auto& [id, st] : s.section_states) {
        for (const auto& [type, p] : st.posteriors) {
            // The cast needs a type within the range of kSectionDisplayNames. read_section_map
            // keeps to that as long as the enum and the table agree.
            const auto name = kSectionDisplayNames[static_cast<std::size_t>(type)];
            if (auto e = check_posterior(p, fmt::format("section_states[{}].posteriors[{}]", id, name))) return e;
        }
        for (const auto& [type, p] : st.priors) {
            const auto name = kSectionDisplayNames[static_cast<std::size_t>(type)];
            if (auto e = check_posterior(p, fmt::format("section_states[{}].priors[{}]", id, name))) return e;
        }
    }
    return std::nullopt;
}

json snapshot_value(const BrainState& state) {
    // Tree counterpart of write_snapshot_text for a live state, without an event_log_id. The
    // containers start as an explicit object or array so that empty ones do not turn into null.
    json profiles = json::object();
    for (const auto& [id, p] : state.profiles) {
        profiles[id] = profile_value(p);
        // profile_value has just put in the record's stored copy; for profiles marked by
        // apply_feedback_event it is replaced by the current one. The result is dereferenced
        // untested, so current_state_snapshot has to yield a value for each id in the set.
        if (state.followed_state_snapshots.contains(id))
            profiles[id]["state_snapshot"] = *current_state_snapshot(state, p);
    }
    json states = json::object();
    for (const auto& [id, r] : state.profile_states) states[id] = recall_state_json(r);
    json bindings = json::array();
    for (const auto& b : state.bindings) bindings.push_back(binding_value(b));
    json sections = json::object();
    for (const auto& [id, s] : state.section_states) {
        sections[id] = json{{"posteriors", section_map_value(s.posteriors)},
                            {"priors", section_map_value(s.priors)},
                            {"total_events", s.total_events},
                            {"exploration_epoch", s.exploration_epoch}};
    }
    return json{{"profiles", std::move(profiles)},
                {"balanced_recall", recall_state_json(state.balanced_recall)},
                {"profile_states", std::move(states)},
                {"bindings", std::move(bindings)},
                {"section_states", std::move(sections)}};
}

json profile_value(const ProfileRecord& p) {
    // This sees the record alone, so state_snapshot is the stored copy even where the live recall
    // state has moved on. snapshot_value corrects that for its own output.
    return json{{"id", p.id},
                {"description", p.description},
                {"consumer_kind", p.consumer_kind},
                {"state_class", p.state_class},
                {"lifecycle", as_str(p.lifecycle)},
                {"created_at", format_utc_time(p.created_at)},
                {"state_snapshot", p.state_snapshot ? *p.state_snapshot : json(nullptr)},
                {"total_events", p.total_events},
                {"exploration_epoch", p.exploration_epoch}};
}

json binding_value(const ProfileBinding& b) {
    return json{
        {"actor", b.actor},           {"namespace", b.namespace_}, {"consumer_kind", b.consumer_kind},
        {"profile_id", b.profile_id}, {"priority", b.priority},    {"created_at", format_utc_time(b.created_at)}};
}

std::string write_profile_text(const ProfileRecord& profile) {
    std::string out;
    // No followed state is passed, so the text holds the copy stored in the record. A caller that
    // wants the live state has to bring that copy up to date beforehand.
    put_profile(out, profile);
    return out;
}

std::string write_binding_text(const ProfileBinding& binding) {
    std::string out;
    put_binding(out, binding);
    return out;
}

std::expected<ProfileRecord, std::string> read_profile_text(std::string_view text) {
    return read_text_with<ProfileRecord>(text, read_profile);
}

std::expected<ProfileBinding, std::string> read_binding_text(std::string_view text) {
    return read_text_with<ProfileBinding>(text, read_binding);
}

std::string write_event_text(const Event& e) {
    // Both branches are wrapped in json because the conditional operator needs a common type.
    // Absent ids are written as null and not left out, so the event text has the same set of keys
    // whatever is absent.
    auto id_or_null = [](const std::optional<Uuid>& id) { return id ? json(format_uuid(*id)) : json(nullptr); };
    const json value{
        {"id", format_uuid(e.id)},
        {"namespace", e.namespace_},
        {"verb", e.verb},
        {"substrate", as_str(e.substrate)},
        {"actor", e.actor},
        {"kind", as_str(e.kind)},
        {"outcome", as_str(e.outcome)},
        {"payload", e.payload},
        {"payload_schema_version", e.payload_schema_version},
        {"profile_state_version", e.profile_state_version ? json(*e.profile_state_version) : json(nullptr)},
        {"duration_us", e.duration_us},
        {"target_id", id_or_null(e.target_id)},
        {"session_id", id_or_null(e.session_id)},
        {"aggregate_kind", e.aggregate_kind ? json(*e.aggregate_kind) : json(nullptr)},
        {"aggregate_id", id_or_null(e.aggregate_id)},
        {"created_at", e.created_at},
    };
    // Since the event is built as a json object, its keys come out sorted by name, not in the
    // order listed above. read_event finds them by name.
    return dump_compact(value);
}

std::expected<Event, std::string> read_event_text(std::string_view text) {
    return read_text_with<Event>(text, read_event);
}

}  // namespace vantu::brain
