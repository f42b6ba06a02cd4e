/*
 * Writes events with the rows that tie them to the notes and entities they concern, reads events
 * back, and builds the WHERE of an event filter. On a write the event row goes in first; then its
 * kind decides which payload members, or which target, become observation rows. Filters on
 * candidates and selected ids search those observation rows and not the payload, so the roles
 * written and the roles searched have to agree. Malformed payload members and unknown stored names
 * end the operation with an error instead of being dropped.
 */
#include "stores/event_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "stores/note_rows.hpp"
#include "stores/queries.hpp"
#include "vantu/db/migrations.hpp"
#include "vantu/db/uuid_column.hpp"

namespace vantu::stores {

namespace {

// Names the event kind and the member at fault, in the form "invalid payload for KIND.candidates:
// expected array".
ErrorSource invalid_payload(const Event& event, std::string_view member, std::string_view detail) {
    return ErrorSource::text(fmt::format("invalid payload for {}.{}: {}", as_str(event.kind), member, detail));
}

// The top-level member of an object payload, or null.
const nlohmann::json* payload_member(const Event& event, const char* member) {
    // A payload that is no object counts as having no members, so such an event can still be
    // written. The pointer returned leads into the event's payload and is good only while that is
    // unchanged.
    if (!event.payload.is_object()) return nullptr;
    auto it = event.payload.find(member);
    return it == event.payload.end() ? nullptr : &*it;
}

std::expected<Uuid, ErrorSource> payload_uuid(const Event& event, const char* member, const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_payload(event, member, "expected UUID string"));
    auto id = parse_uuid_any_form(value.get_ref<const std::string&>());
    if (!id) return std::unexpected(invalid_payload(event, member, id.error()));
    return *id;
}

std::expected<std::optional<Uuid>, ErrorSource> payload_uuid_field(const Event& event, const char* member) {
    const nlohmann::json* value = payload_member(event, member);
    // Only an absent member gives an empty optional. A member holding JSON null is present, and
    // fails in payload_uuid because it is not a string.
    if (!value) return std::optional<Uuid>{};
    auto id = payload_uuid(event, member, *value);
    if (!id) return std::unexpected(id.error());
    return std::optional<Uuid>(*id);
}

std::expected<std::vector<Uuid>, ErrorSource> payload_uuid_list(const Event& event, const char* member) {
    std::vector<Uuid> ids;
    const nlohmann::json* value = payload_member(event, member);
    // An absent member reads as an empty list, while one of another type is an error. A single bad
    // element fails the whole list, so positions never shift because an entry was left out.
    if (!value) return ids;
    if (!value->is_array()) return std::unexpected(invalid_payload(event, member, "expected array"));
    for (const auto& element : *value) {
        auto id = payload_uuid(event, member, element);
        if (!id) return std::unexpected(id.error());
        ids.push_back(*id);
    }
    return ids;
}

void add_rows(std::vector<EventObservation>& rows, const Event& event, const std::vector<Uuid>& ids,
              ObservationRole role, ReferentKind referent) {
    // The position is the index in the payload's list, so two ids get 0 and 1. Candidates and
    // selected ids are each counted from 0, and an id in both lists gets one row per role.
    for (std::size_t i = 0; i < ids.size(); ++i)
        rows.push_back({event.id, ids[i], referent, role, static_cast<std::uint32_t>(i)});
}

// Candidates, then the first of "selected", "reranked" and "final_scores" that reads.
std::expected<std::vector<EventObservation>, ErrorSource> collect_payload_referents(const Event& event) {
    std::vector<EventObservation> rows;
    auto candidates = payload_uuid_list(event, "candidates");
    if (!candidates) return std::unexpected(candidates.error());
    add_rows(rows, event, *candidates, ObservationRole::Candidate, ReferentKind::Note);
    auto selected = payload_uuid_list(event, "selected");
    if (!selected) selected = payload_uuid_list(event, "reranked");
    if (!selected) selected = payload_uuid_list(event, "final_scores");
    if (!selected) return std::unexpected(selected.error());
    add_rows(rows, event, *selected, ObservationRole::Selected, ReferentKind::Note);
    return rows;
}

std::expected<std::optional<Uuid>, ErrorSource> opt_uuid_column(const std::optional<std::string>& text) {
    if (!text) return std::optional<Uuid>{};
    auto id = uuid_column(*text);
    if (!id) return std::unexpected(id.error());
    return std::optional<Uuid>(*id);
}

// The kind whose name equals `text` with ASCII capitals made small.
std::optional<EventKind> event_kind_named(std::string text) {
    // Taking each byte as unsigned char matters because std::tolower is undefined for negative
    // values, which a non-ASCII byte in a signed char would be.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto names = event_kind_names();
    auto it = std::ranges::find(names, text);
    if (it == names.end()) return std::nullopt;
    // The index becomes the enum value, which relies on the names being listed in the order of the
    // enumerators, counted from 0. The same holds for the outcomes below.
    return static_cast<EventKind>(it - names.begin());
}

// Compares the text exactly, whereas event_kind_named accepts capitals.
std::optional<EventOutcome> event_outcome_named(std::string_view text) {
    auto names = event_outcome_names();
    auto it = std::ranges::find(names, text);
    if (it == names.end()) return std::nullopt;
    return static_cast<EventOutcome>(it - names.begin());
}

ErrorSource missing_schema(std::string_view element) {
    // For the session column the text reads "event filter requires missing schema element
    // events.session_id; run migrations".
    return ErrorSource::text(fmt::format("event filter requires missing schema element {}; run migrations", element));
}

// A failed lookup and an absent column are separate errors: the first passes on the database's own
// message, the second asks for migrations.
std::expected<void, ErrorSource> require_column(sqlite3* db, const char* column) {
    auto exists = column_exists(db, "events", column);
    if (!exists) return std::unexpected(ErrorSource::of(std::move(exists.error())));
    if (!*exists) return std::unexpected(missing_schema(fmt::format("events.{}", column)));
    return {};
}

std::expected<void, ErrorSource> require_observations(sqlite3* db) {
    // The comparison yields 1 or 0, which suits count_rows, as that reads one integer from the
    // first row.
    auto found = count_rows(db, "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                            {SqlValue::text("event_observations")});
    if (!found) return std::unexpected(found.error());
    if (*found == 0) return std::unexpected(missing_schema("event_observations"));
    return {};
}

SqlValue opt_uuid_text(const std::optional<Uuid>& id) {
    return id ? SqlValue::text(format_uuid(*id)) : SqlValue::null();
}

}  // namespace

std::expected<std::vector<EventObservation>, ErrorSource> event_observations(const Event& event) {
    std::vector<EventObservation> rows;
    // The kind alone decides where referents are looked for. A kind not listed here gives no rows
    // and no error, so a new kind that refers to notes or entities needs its own case before
    // filters can find it by them.
    switch (event.kind) {
        case EventKind::RecallExecuted:
        case EventKind::RerankExecuted:
        case EventKind::SearchExecuted: return collect_payload_referents(event);
        case EventKind::LinkCreated: {
            auto source = payload_uuid_field(event, "source_id");
            if (!source) return std::unexpected(source.error());
            auto target = payload_uuid_field(event, "target_id");
            if (!target) return std::unexpected(target.error());
            // The position tells the two ends apart, as both have the role Target: 0 is the source
            // and 1 the target. A link event with only a target still records it at 1.
            if (*source) rows.push_back({event.id, **source, ReferentKind::Entity, ObservationRole::Target, 0});
            if (*target) rows.push_back({event.id, **target, ReferentKind::Entity, ObservationRole::Target, 1});
            return rows;
        }
        case EventKind::EntityCreated:
        case EventKind::EntityUpdated:
        case EventKind::EntityDeleted:
        case EventKind::NoteCreated:
        case EventKind::NoteUpdated:
        case EventKind::NoteDeleted:
        case EventKind::TaskTransitioned: {
            auto from_payload = payload_uuid_field(event, "target_id");
            if (!from_payload) return std::unexpected(from_payload.error());
            // The event's own target_id wins over the payload's. The payload member is read first
            // all the same, so a malformed one fails the event even when the other is set.
            std::optional<Uuid> target = event.target_id ? event.target_id : *from_payload;
            // Any substrate other than Note is recorded as an entity reference.
            ReferentKind referent = event.substrate == SubstrateKind::Note ? ReferentKind::Note : ReferentKind::Entity;
            if (target) rows.push_back({event.id, *target, referent, ObservationRole::Target, 0});
            return rows;
        }
        case EventKind::FeedbackExplicit: {
            auto about = payload_uuid_field(event, "about_id");
            if (!about) return std::unexpected(about.error());
            // An event without about_id is valid and simply gets no observation row.
            if (*about) rows.push_back({event.id, **about, ReferentKind::Entity, ObservationRole::Signal, 0});
            return rows;
        }
        default: return rows;
    }
}

std::expected<void, ErrorSource> insert_event_rows(sqlite3* db, const Event& event) {
    // Serialized before the first statement, so a payload that cannot be written as JSON leaves
    // the database untouched.
    auto payload = compact_json(event.payload);
    if (!payload) return std::unexpected(payload.error());
    std::string id = format_uuid(event.id);
    // There is no conflict clause, so a row that breaks a constraint is an error and does not
    // replace what is stored. The value list follows the column list by position.
    auto inserted = execute(
        db,
        "INSERT INTO events (id, namespace, verb, substrate, actor, kind, outcome, payload, payload_schema_version, "
        "profile_state_version, duration_us, target_id, session_id, aggregate_kind, aggregate_id, created_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        {SqlValue::text(id), SqlValue::text(event.namespace_), SqlValue::text(event.verb),
         SqlValue::text(std::string(as_str(event.substrate))), SqlValue::text(event.actor),
         SqlValue::text(std::string(as_str(event.kind))), SqlValue::text(std::string(as_str(event.outcome))),
         SqlValue::text(std::move(*payload)), SqlValue::integer(event.payload_schema_version),
         event.profile_state_version ? SqlValue::integer(*event.profile_state_version) : SqlValue::null(),
         SqlValue::integer(event.duration_us), opt_uuid_text(event.target_id), opt_uuid_text(event.session_id),
         SqlValue::text_or_null(event.aggregate_kind), opt_uuid_text(event.aggregate_id),
         SqlValue::integer(event.created_at)});
    if (!inserted) return std::unexpected(inserted.error());

    // This comes after the event row is in, and no transaction is opened here. If a payload member
    // is malformed or a later insert fails, only a transaction held by the caller can take the
    // event row back.
    auto observations = event_observations(event);
    if (!observations) return std::unexpected(observations.error());
    if (observations->empty()) return {};
    // One statement for all rows of the event, bound afresh for each.
    auto insert = Statement::prepare(db,
                                     "INSERT INTO event_observations (event_id, entity_id, referent_kind, role, "
                                     "position) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return std::unexpected(insert.error());
    // Bound once, outside the loop: sqlite3_reset keeps bindings, so ?1 holds the event's id for
    // every row.
    if (auto b = insert->bind_text(1, id); !b) return b;
    for (const EventObservation& o : *observations) {
        // SQLite refuses to bind to a statement that has been stepped and not reset. On the first
        // pass the reset has no effect.
        sqlite3_reset(insert->raw());
        std::expected<void, ErrorSource> b = insert->bind_text(2, format_uuid(o.entity_id));
        // Each bind runs only if the one before it succeeded, so `b` keeps the first error for the
        // check below.
        if (b) b = insert->bind_text(3, as_str(o.referent_kind));
        if (b) b = insert->bind_text(4, as_str(o.role));
        if (b) b = insert->bind_int(5, o.position);
        if (!b) return b;
        if (auto r = insert->run(); !r) return std::unexpected(r.error());
    }
    return {};
}

std::expected<Event, ErrorSource> read_event_row(const Statement& row) {
    // Columns are read by number, so the SELECT has to list them in the order of the INSERT in
    // insert_event_rows. The first eight are required texts: id, namespace, verb, substrate,
    // actor, kind, outcome and payload.
    std::string texts[8];
    for (int i = 0; i < 8; ++i) {
        auto t = row.text(i);
        if (!t) return std::unexpected(t.error());
        texts[i] = std::move(*t);
    }
    auto schema_version = row.integer(8);
    if (!schema_version) return std::unexpected(schema_version.error());
    auto profile_version = row.opt_integer(9);
    if (!profile_version) return std::unexpected(profile_version.error());
    auto duration = row.integer(10);
    if (!duration) return std::unexpected(duration.error());
    // Columns 11 to 14 are target_id, session_id, aggregate_kind and aggregate_id. The third is
    // plain text, which is why only entries 0, 1 and 3 are parsed as UUIDs below.
    std::optional<std::string> opt_texts[4];
    for (int i = 0; i < 4; ++i) {
        auto t = row.opt_text(11 + i);
        if (!t) return std::unexpected(t.error());
        opt_texts[i] = std::move(*t);
    }
    auto created = row.integer(15);
    if (!created) return std::unexpected(created.error());

    Event event;
    auto id = uuid_column(texts[0]);
    if (!id) return std::unexpected(id.error());
    // A stored name without a matching enumerator fails the read and is quoted in the error; no
    // default stands in for it.
    auto substrate = substrate_kind_from_str(texts[3]);
    if (!substrate) return std::unexpected(conversion_error(0, "unknown SubstrateKind: " + texts[3]));
    auto kind = event_kind_named(texts[5]);
    if (!kind) return std::unexpected(conversion_error(0, "unknown EventKind: " + texts[5]));
    auto outcome = event_outcome_named(texts[6]);
    if (!outcome) return std::unexpected(conversion_error(0, "unknown EventOutcome: " + texts[6]));
    auto payload = parse_json_column(texts[7], 7);
    if (!payload) return std::unexpected(payload.error());
    auto target = opt_uuid_column(opt_texts[0]);
    if (!target) return std::unexpected(target.error());
    auto session = opt_uuid_column(opt_texts[1]);
    if (!session) return std::unexpected(session.error());
    auto aggregate = opt_uuid_column(opt_texts[3]);
    if (!aggregate) return std::unexpected(aggregate.error());

    // Filled only once everything has been parsed, and the texts are moved out here because the
    // checks above still needed them.
    event.id = *id;
    event.namespace_ = std::move(texts[1]);
    event.verb = std::move(texts[2]);
    event.substrate = *substrate;
    event.actor = std::move(texts[4]);
    event.kind = *kind;
    event.outcome = *outcome;
    event.payload = std::move(*payload);
    event.payload_schema_version = static_cast<std::uint32_t>(*schema_version);
    event.profile_state_version = *profile_version;
    event.duration_us = *duration;
    event.target_id = *target;
    event.session_id = *session;
    event.aggregate_kind = std::move(opt_texts[2]);
    event.aggregate_id = *aggregate;
    event.created_at = *created;
    return event;
}

std::expected<Where, ErrorSource> event_filter_where_clause(sqlite3* db, std::string_view namespace_,
                                                            const EventFilter& filter) {
    // The checks run before any text is built and only for the parts the filter uses. A database
    // that lacks the element then gives an error asking for migrations in place of SQLite's
    // message about an unknown column or table, and filters that do not need it go on working.
    if (filter.session_id) {
        if (auto r = require_column(db, "session_id"); !r) return std::unexpected(r.error());
    }
    if (!filter.observed_ids.empty() || !filter.selected_ids.empty()) {
        if (auto r = require_observations(db); !r) return std::unexpected(r.error());
    }
    if (filter.proposal_id) {
        if (auto r = require_column(db, "payload"); !r) return std::unexpected(r.error());
    }

    Where where;
    // The namespace condition is always there, so the joined text is never empty after " WHERE ".
    // A filter with two verbs and a lower time bound gives " WHERE namespace = ?1 AND verb IN
    // (?2,?3) AND created_at > ?4".
    std::vector<std::string> conditions{"namespace = " + where.add(SqlValue::text(std::string(namespace_)))};
    // Numbers each value as it is added, so every condition has to be built in the same step that
    // binds its values. Callers have to rule out an empty list first, since the result would then
    // be an empty text.
    auto placeholders = [&](const auto& list, auto to_text) {
        std::string out;
        for (const auto& item : list) {
            if (!out.empty()) out += ',';
            out += where.add(SqlValue::text(to_text(item)));
        }
        return out;
    };
    auto in_list = [&](const char* column, const auto& list, auto to_text) {
        if (!list.empty()) conditions.push_back(fmt::format("{} IN ({})", column, placeholders(list, to_text)));
    };
    auto uuid_text = [](const Uuid& id) { return format_uuid(id); };
    auto same_text = [](const std::string& s) { return s; };
    in_list("id", filter.ids, uuid_text);
    in_list("kind", filter.kinds, [](EventKind k) { return std::string(as_str(k)); });
    in_list("verb", filter.verbs, same_text);
    in_list("substrate", filter.substrates, [](SubstrateKind k) { return std::string(as_str(k)); });
    in_list("actor", filter.actors, same_text);
    // Both bounds are exclusive: after 10 and before 12 leaves only 11.
    if (filter.created_after)
        conditions.push_back("created_at > " + where.add(SqlValue::integer(*filter.created_after)));
    if (filter.created_before)
        conditions.push_back("created_at < " + where.add(SqlValue::integer(*filter.created_before)));
    if (filter.session_id)
        conditions.push_back("session_id = " + where.add(SqlValue::text(format_uuid(*filter.session_id))));
    // Matches events that have at least one of the ids in the given role. The role is written into
    // the text itself, so it has to be a fixed word such as the two below, and the same word that
    // insert_event_rows stores for that role. With both lists set, an event has to satisfy each of
    // them.
    auto observed = [&](const char* role, const std::vector<Uuid>& ids) {
        if (ids.empty()) return;
        conditions.push_back(
            fmt::format("EXISTS (SELECT 1 FROM event_observations o WHERE o.event_id = events.id AND o.role = '{}' AND "
                        "o.entity_id IN ({}))",
                        role, placeholders(ids, uuid_text)));
    };
    observed("candidate", filter.observed_ids);
    observed("selected", filter.selected_ids);
    // Compared as text with the form of format_uuid, so a payload that spells the same UUID
    // differently does not match. An event without the member gives NULL and is left out as well.
    if (filter.proposal_id)
        conditions.push_back("json_extract(payload, '$.proposal_id') = " +
                             where.add(SqlValue::text(format_uuid(*filter.proposal_id))));
    where.sql = fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
    return where;
}

}  // namespace vantu::stores
