// The brain's in-memory state of one namespace: the profile registry, the
// Beta posteriors of the default recall profile and of further recall
// profiles, the profile resolution table and the per-section posteriors of
// knowledge-composition profiles, with the operations the brain verbs,
// feedback and persistence run on it.
//
// Contract: nothing here locks, blocks or fails; the caller owns (or has
// locked) the state it passes. Operations that look for a profile that is
// not there skip it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/types/section_type.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu::brain {

inline constexpr std::string_view kDefaultProfileId = "balanced-recall-v1";
inline constexpr std::size_t kEntityCapacity = 10000;

// A Beta(alpha, beta) belief; valid when both are finite and above zero.
struct BetaPosterior {
    double alpha = 1.0;
    double beta = 1.0;

    bool operator==(const BetaPosterior&) const = default;
};

enum class ProfileLifecycle : std::uint8_t { Defined, Registered, Active, Inactive, Archived };

std::string_view as_str(ProfileLifecycle lifecycle);
// "defined", "registered", "active", "inactive", "archived".
std::span<const std::string_view> profile_lifecycle_names();
// Exactly one of the five names, else none.
std::optional<ProfileLifecycle> profile_lifecycle_from_name(std::string_view name);

// A UTC instant with nanosecond resolution.
struct UtcTime {
    std::int64_t seconds = 0;  // since the Unix epoch
    std::uint32_t nanos = 0;

    auto operator<=>(const UtcTime&) const = default;
};

UtcTime utc_now();
// RFC 3339 with "Z"; the fraction only when not zero, with 3, 6 or 9 digits.
std::string format_utc_time(const UtcTime& time);
// An RFC 3339 date-time with "Z" or a numeric offset, converted to UTC.
std::optional<UtcTime> parse_utc_time(std::string_view text);

struct ProfileRecord {
    std::string id;
    std::string description;
    std::string consumer_kind;
    std::string state_class;
    ProfileLifecycle lifecycle = ProfileLifecycle::Inactive;
    UtcTime created_at;
    std::optional<nlohmann::json> state_snapshot;  // none is shown as null
    std::uint64_t total_events = 0;
    std::uint64_t exploration_epoch = 0;

    bool operator==(const ProfileRecord&) const = default;
};

// One row of the resolution table; a field equal to "*" matches anything.
struct ProfileBinding {
    std::string actor;
    std::string namespace_;
    std::string consumer_kind;
    std::string profile_id;
    std::int32_t priority = 0;
    UtcTime created_at;

    bool operator==(const ProfileBinding&) const = default;
};

// The stored and shown form of a recall state (no admission order, no capacity).
struct BalancedRecallSnapshot {
    BetaPosterior relevance;
    BetaPosterior salience;
    BetaPosterior temporal;
    std::unordered_map<Uuid, BetaPosterior> entity_posteriors;
    std::uint64_t total_events = 0;
    std::uint64_t exploration_epoch = 0;

    bool operator==(const BalancedRecallSnapshot&) const = default;
};

// The live state of a recall profile. Every key of `entity_posteriors` stands
// once in `entity_order` (admission order); at most `capacity` entries are
// kept, the first admitted being evicted first.
struct BalancedRecallState {
    BetaPosterior relevance{7.0, 3.0};
    BetaPosterior salience{2.0, 8.0};
    BetaPosterior temporal{1.0, 9.0};
    std::unordered_map<Uuid, BetaPosterior> entity_posteriors;
    std::deque<Uuid> entity_order;
    std::size_t capacity = kEntityCapacity;
    std::uint64_t total_events = 0;
    std::uint64_t exploration_epoch = 0;

    // A state at the built-in priors (7, 3), (2, 8), (1, 9) with room for
    // `capacity` entities.
    static BalancedRecallState at_priors(std::size_t capacity);
    BalancedRecallSnapshot snapshot() const;
    // Every entity of the snapshot is kept, even beyond `capacity`; the
    // admission order is the snapshot map's iteration order.
    static BalancedRecallState from_snapshot(const BalancedRecallSnapshot& snapshot, std::size_t capacity);
};

// Section posteriors of a knowledge-composition profile (live and stored form).
struct SectionPosteriorState {
    std::map<SectionType, BetaPosterior> posteriors;
    std::map<SectionType, BetaPosterior> priors;
    std::uint64_t total_events = 0;
    std::uint64_t exploration_epoch = 50;

    bool operator==(const SectionPosteriorState&) const = default;
};

struct BrainStateSnapshot {
    std::map<std::string, ProfileRecord> profiles;
    BalancedRecallSnapshot balanced_recall;
    std::map<std::string, BalancedRecallSnapshot> profile_states;
    std::vector<ProfileBinding> bindings;
    std::map<std::string, SectionPosteriorState> section_states;

    bool operator==(const BrainStateSnapshot&) const = default;
};

struct BrainState {
    std::map<std::string, ProfileRecord> profiles;
    BalancedRecallState balanced_recall;
    std::map<std::string, BalancedRecallState> profile_states;
    std::vector<ProfileBinding> bindings;  // in the order rows were added
    std::map<std::string, SectionPosteriorState> section_states;
    // Profiles whose record's state_snapshot follows their recall state since
    // feedback moved it; the JSON copy is made when the record is shown or
    // stored (`current_state_snapshot`), not on every event.
    std::set<std::string> followed_state_snapshots;

    // One profile, "balanced-recall-v1" (active), its recall state at the
    // priors, nothing else.
    static BrainState make(std::size_t capacity = kEntityCapacity);
    BrainStateSnapshot snapshot() const;
    static BrainState from_snapshot(const BrainStateSnapshot& snapshot, std::size_t capacity = kEntityCapacity);
};

// The record of "balanced-recall-v1", created now.
ProfileRecord default_recall_profile();

// JSON value of a recall state: relevance, salience, temporal,
// entity_posteriors (hyphenated lowercase keys), total_events,
// exploration_epoch; a number that is not finite is null.
nlohmann::json recall_state_json(const BalancedRecallState& state);
nlohmann::json recall_state_json(const BalancedRecallSnapshot& snapshot);

// The record's state_snapshot as it stands now: the JSON of the profile's
// recall state when the record follows it, else the record's own value.
std::optional<nlohmann::json> current_state_snapshot(const BrainState& state, const ProfileRecord& profile);
// The recall state the record follows, or null when it shows its own value.
const BalancedRecallState* followed_recall_state(const BrainState& state, const ProfileRecord& profile);

// Copies total_events and the recall state's JSON into the record of
// "balanced-recall-v1", when there is one.
void sync_default_profile_record(BrainState& state);
// Resets the default recall state to its priors (entities dropped, epoch + 1),
// refreshes its record's epoch and state_snapshot, and copies the section
// priors of "balanced-recall-v1" back into its posteriors when it has a
// section state.
void reset_posteriors(BrainState& state);
// The same for another profile's recall state and section state.
void reset_profile_posteriors(BrainState& state, const std::string& profile_id);

struct ResolvedProfile {
    const ProfileRecord* profile = nullptr;
    std::string matched_consumer_kind;
};

// Whether the binding's three fields match (each "*" or equal byte for byte)
// and its profile exists and is not archived.
bool binding_matches(const ProfileBinding& binding, std::string_view actor, std::string_view namespace_,
                     std::string_view consumer_kind, const std::map<std::string, ProfileRecord>& profiles);
// The profile that serves a caller: the best matching binding (specificity
// 4·actor + 2·namespace + 1·consumer kind, then priority, then older to the
// second, then later in the table), else the active default profile when its
// consumer kind fits, else the first active profile of exactly that kind.
std::optional<ResolvedProfile> resolve_profile(const BrainState& state, std::optional<std::string_view> actor,
                                               std::optional<std::string_view> namespace_,
                                               std::string_view consumer_kind);

// The built-in section priors of a knowledge-composition profile.
std::map<SectionType, BetaPosterior> default_section_priors();
// Missing types filled with (2, 2); posteriors = priors; 0 events; epoch 50.
SectionPosteriorState section_state_from_priors(std::map<SectionType, BetaPosterior> priors);
SectionPosteriorState default_section_state();

// The section priors of a profile's seed priors: an object holding an object
// under "section_posteriors", each key a section type name and each value an
// object with numbers "alpha" and "beta", finite, above zero and summing to
// less than 100. Keys are checked in ascending order; the first fault is
// the message.
std::expected<std::map<SectionType, BetaPosterior>, std::string> section_priors_from_seed(const nlohmann::json& seed);

// Softmax of the posterior means at temperature 0.1, held to a floor of 0.05.
std::map<SectionType, double> section_weights(const std::map<SectionType, BetaPosterior>& posteriors);
void apply_weight_floor(std::map<SectionType, double>& weights, double floor);

struct BetaProjection {
    double mean = 0;
    double variance = 0;
    double ess = 0;
};
BetaProjection beta_projection(const BetaPosterior& posterior);

// A finite number as a JSON number, anything else as null.
nlohmann::json finite_or_null(double value);

}  // namespace vantu::brain
