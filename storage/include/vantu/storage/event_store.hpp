// The event store interface: an append-only log of events, each indexed by
// the notes and entities it refers to. A store object reads one namespace;
// appends write each event under its own namespace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantu/storage/error.hpp"
#include "vantu/storage/store_types.hpp"
#include "vantu/types/event.hpp"

namespace vantu {

// Conditions of event queries. An empty list or an absent value adds nothing;
// the namespace always comes from the store.
struct EventFilter {
    std::vector<Uuid> ids;
    std::vector<EventKind> kinds;
    std::vector<std::string> verbs;  // exact match
    std::vector<SubstrateKind> substrates;
    std::vector<std::string> actors;             // exact match
    std::optional<std::int64_t> created_after;   // exclusive, microseconds
    std::optional<std::int64_t> created_before;  // exclusive, microseconds
    std::optional<Uuid> session_id;
    std::vector<Uuid> observed_ids;   // has a "candidate" observation of one of these
    std::vector<Uuid> selected_ids;   // has a "selected" observation of one of these
    std::optional<Uuid> proposal_id;  // payload member "proposal_id" equals it
};

// What an observation row says an event refers to.
enum class ReferentKind : std::uint8_t { Entity, Note };
enum class ObservationRole : std::uint8_t { Candidate, Selected, Target, Signal };

std::string_view as_str(ReferentKind kind);
std::string_view as_str(ObservationRole role);

// One row of `event_observations`.
struct EventObservation {
    Uuid event_id;
    Uuid entity_id;
    ReferentKind referent_kind = ReferentKind::Entity;
    ObservationRole role = ObservationRole::Target;
    std::uint32_t position = 0;

    friend bool operator==(const EventObservation&, const EventObservation&) = default;
};

class EventStore {
public:
    virtual ~EventStore() = default;

    // Stores the event and its observation rows together; an event whose id is
    // already stored fails.
    virtual std::expected<void, StorageError> append_event(Event event) = 0;
    // All events in one transaction, or none of them.
    virtual std::expected<BatchWriteSummary, StorageError> append_events(std::vector<Event> events) = 0;
    // The event of the store's namespace with that id, or nothing.
    virtual std::expected<std::optional<Event>, StorageError> get_event(const Uuid& id) = 0;
    // Matching events of the store's namespace, newest first (ties by id,
    // descending), with the total.
    virtual std::expected<Page<Event>, StorageError> query_events(const EventFilter& filter, PageRequest page) = 0;
    virtual std::expected<std::uint64_t, StorageError> count_events(const EventFilter& filter) = 0;
    // The stored identifiers of the store's namespace's events that begin
    // with `id_start` (ASCII case ignored), in identifier order, at most
    // `limit`.
    virtual std::expected<std::vector<std::string>, StorageError> ids_with_prefix(std::string_view id_start,
                                                                                  std::uint32_t limit) = 0;
};

}  // namespace vantu
