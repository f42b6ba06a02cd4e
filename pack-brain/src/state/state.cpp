/*
 * Holds the learned state as Beta posteriors per profile and turns it into snapshots, JSON, a
 * resolved profile and section weights. BrainState::make starts from the priors, snapshot and
 * from_snapshot copy the state out and back, and the reset functions return posteriors to their
 * priors and then refresh the profile record. A record carries its own JSON copy of a recall
 * state, which can lag behind the live one; ids in followed_state_snapshots are answered from the
 * live state instead. UTC time helpers and the check of seeded section priors sit beside this.
 */
#include "vantu/pack_brain/state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vantu/types/text.hpp"

namespace vantu::brain {

using nlohmann::json;

namespace {

// The position is the numeric value of the ProfileLifecycle enumerator: as_str indexes this array
// and profile_lifecycle_from_name casts the index back, so the order has to follow the enum.
constexpr std::string_view kLifecycleNames[] = {"defined", "registered", "active", "inactive", "archived"};

// Reset values of the three recall scalars, with means 0.7, 0.2 and 0.1. at_priors takes its start
// values from the member defaults of BalancedRecallState instead, so the two places have to agree
// or a reset state differs from a new one.
constexpr BetaPosterior kRelevancePrior{7.0, 3.0};
constexpr BetaPosterior kSaliencePrior{2.0, 8.0};
constexpr BetaPosterior kTemporalPrior{1.0, 9.0};
constexpr BetaPosterior kSectionFill{2.0, 2.0};

// Divides the posterior means before the softmax, so a lead of 0.1 in the mean multiplies a
// section's raw weight by e, about 2.7.
constexpr double kSectionTemperature = 0.1;
constexpr double kSectionWeightFloor = 0.05;
constexpr int kWeightFloorPasses = 20;
constexpr double kWeightFloorTolerance = 1e-12;
// Section feedback caps a posterior at a sum of 100, pulling it toward its
// prior; a prior must stay below that sum.
constexpr double kSectionPriorSumLimit = 100.0;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t brain_days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that the leap day ends the year and January and February belong
    // to the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
    // * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool brain_is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads `n` ASCII digits at `pos`.
std::optional<unsigned> brain_digits(std::string_view text, std::size_t& pos, std::size_t n) {
    if (pos + n > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return v;
}

// Consumes one character if it is among chars. On a mismatch or at the end of the text pos stays
// put, which lets parse_utc_time test for Z and then look for a sign at the same place.
bool brain_expect(std::string_view text, std::size_t& pos, std::string_view chars) {
    if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
}

json posterior_json(const BetaPosterior& p) {
    return json{{"alpha", finite_or_null(p.alpha)}, {"beta", finite_or_null(p.beta)}};
}

json recall_json_of(const BetaPosterior& relevance, const BetaPosterior& salience, const BetaPosterior& temporal,
                    const std::unordered_map<Uuid, BetaPosterior>& entities, std::uint64_t total_events,
                    std::uint64_t exploration_epoch) {
    json entity_map = json::object();
    for (const auto& [id, p] : entities) entity_map[format_uuid(id)] = posterior_json(p);
    return json{{"relevance", posterior_json(relevance)}, {"salience", posterior_json(salience)},
                {"temporal", posterior_json(temporal)},   {"entity_posteriors", std::move(entity_map)},
                {"total_events", total_events},           {"exploration_epoch", exploration_epoch}};
}

// Puts a recall state back to its priors, keeping its events and capacity.
void reset_recall_state(BalancedRecallState& s) {
    s.relevance = kRelevancePrior;
    s.salience = kSaliencePrior;
    s.temporal = kTemporalPrior;
    s.entity_posteriors.clear();
    s.entity_order.clear();
    s.exploration_epoch += 1;
}

// Copies the priors and keeps them, so a later reset works again. The section state's event count
// and epoch stay as they are.
void reset_section_posteriors(BrainState& state, const std::string& profile_id) {
    if (auto it = state.section_states.find(profile_id); it != state.section_states.end())
        it->second.posteriors = it->second.priors;
}

}  // namespace

std::string_view as_str(ProfileLifecycle lifecycle) { return kLifecycleNames[static_cast<std::size_t>(lifecycle)]; }

std::span<const std::string_view> profile_lifecycle_names() { return kLifecycleNames; }

std::optional<ProfileLifecycle> profile_lifecycle_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kLifecycleNames); ++i)
        if (kLifecycleNames[i] == name) return static_cast<ProfileLifecycle>(i);
    return std::nullopt;
}

UtcTime utc_now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t rest = ns % 1'000'000'000;
    // Division truncates toward zero, so a clock before 1970 leaves a negative rest: -1 ns gives 0
    // s and -1, corrected to -1 s and 999999999 ns.
    if (rest < 0) rest += 1'000'000'000, seconds -= 1;
    return UtcTime{seconds, static_cast<std::uint32_t>(rest)};
}

std::string format_utc_time(const UtcTime& time) { return format_rfc3339(time.seconds, time.nanos, "Z"); }

// Reads date, time, optional fraction and mandatory zone from left to right with one shared pos,
// and returns nullopt at the first mismatch. The result is in UTC: 12:00 with +01:30 becomes
// 10:30, as the offset of 5400 s is subtracted.
std::optional<UtcTime> parse_utc_time(std::string_view text) {
    std::size_t pos = 0;
    auto year = brain_digits(text, pos, 4);
    if (!year || !brain_expect(text, pos, "-")) return std::nullopt;
    auto month = brain_digits(text, pos, 2);
    if (!month || !brain_expect(text, pos, "-")) return std::nullopt;
    auto day = brain_digits(text, pos, 2);
    if (!day || !brain_expect(text, pos, "Tt")) return std::nullopt;
    auto hour = brain_digits(text, pos, 2);
    if (!hour || !brain_expect(text, pos, ":")) return std::nullopt;
    auto minute = brain_digits(text, pos, 2);
    if (!minute || !brain_expect(text, pos, ":")) return std::nullopt;
    auto second = brain_digits(text, pos, 2);
    if (!second) return std::nullopt;
    static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    const unsigned month_days = kMonthDays[*month - 1] + (*month == 2 && brain_is_leap(*year) ? 1 : 0);
    // Second 60 is accepted as a leap second and later counted as 59, so 23:59:60 yields the same
    // second as 23:59:59.
    if (*day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t n = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are read but dropped, not rounded; the loop below pads a short
            // fraction, so .5 becomes 5 and then 500000000.
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++n, ++pos;
        }
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (brain_expect(text, pos, "Zz")) {
        offset = 0;
    } else {
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = brain_digits(text, pos, 2);
        if (!oh || !brain_expect(text, pos, ":")) return std::nullopt;
        auto om = brain_digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = sign * (static_cast<std::int64_t>(*oh) * 3600 + *om * 60);
    }
    if (pos != text.size()) return std::nullopt;
    const std::int64_t days = brain_days_from_civil(*year, *month, *day);
    const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59u) - offset;
    return UtcTime{secs, nanos};
}

BalancedRecallState BalancedRecallState::at_priors(std::size_t capacity) {
    BalancedRecallState s;
    s.capacity = capacity;
    s.entity_posteriors.reserve(capacity);
    return s;
}

BalancedRecallSnapshot BalancedRecallState::snapshot() const {
    return BalancedRecallSnapshot{relevance, salience, temporal, entity_posteriors, total_events, exploration_epoch};
}

BalancedRecallState BalancedRecallState::from_snapshot(const BalancedRecallSnapshot& snapshot, std::size_t capacity) {
    BalancedRecallState s = at_priors(capacity);
    // Each id goes into both containers, which have to name the same ids. snapshot() passes no
    // entity_order, so the order here is the iteration order of the snapshot's map.
    for (const auto& [id, p] : snapshot.entity_posteriors) {
        s.entity_posteriors.emplace(id, p);
        s.entity_order.push_back(id);
    }
    s.relevance = snapshot.relevance;
    s.salience = snapshot.salience;
    s.temporal = snapshot.temporal;
    s.total_events = snapshot.total_events;
    s.exploration_epoch = snapshot.exploration_epoch;
    return s;
}

ProfileRecord default_recall_profile() {
    return ProfileRecord{
        .id = std::string(kDefaultProfileId),
        .description = "Default recall profile: three-scalar Beta posteriors",
        .consumer_kind = "recall",
        .state_class = "Bayesian",
        .lifecycle = ProfileLifecycle::Active,
        .created_at = utc_now(),
        .state_snapshot = recall_state_json(BalancedRecallState{}),
        .total_events = 0,
        .exploration_epoch = 0,
    };
}

BrainState BrainState::make(std::size_t capacity) {
    BrainState state;
    state.profiles.emplace(std::string(kDefaultProfileId), default_recall_profile());
    state.balanced_recall = BalancedRecallState::at_priors(capacity);
    return state;
}

BrainStateSnapshot BrainState::snapshot() const {
    BrainStateSnapshot out;
    out.profiles = profiles;
    // For a followed id the stored JSON may be behind the live state, so the copy in out gets the
    // live one; the records of this state stay unchanged.
    for (const auto& id : followed_state_snapshots) {
        if (auto it = out.profiles.find(id); it != out.profiles.end())
            it->second.state_snapshot = current_state_snapshot(*this, it->second);
    }
    out.balanced_recall = balanced_recall.snapshot();
    for (const auto& [id, s] : profile_states) out.profile_states.emplace(id, s.snapshot());
    out.bindings = bindings;
    out.section_states = section_states;
    return out;
}

// The caller supplies the capacity, as the recall snapshot() does not copy it.
// followed_state_snapshots keeps its default here, so current_state_snapshot answers from the
// stored JSON, which snapshot() brought up to date for the ids followed at that time.
BrainState BrainState::from_snapshot(const BrainStateSnapshot& snapshot, std::size_t capacity) {
    BrainState state;
    state.profiles = snapshot.profiles;
    state.balanced_recall = BalancedRecallState::from_snapshot(snapshot.balanced_recall, capacity);
    for (const auto& [id, s] : snapshot.profile_states)
        state.profile_states.emplace(id, BalancedRecallState::from_snapshot(s, capacity));
    state.bindings = snapshot.bindings;
    state.section_states = snapshot.section_states;
    return state;
}

json recall_state_json(const BalancedRecallState& s) {
    return recall_json_of(s.relevance, s.salience, s.temporal, s.entity_posteriors, s.total_events,
                          s.exploration_epoch);
}

json recall_state_json(const BalancedRecallSnapshot& s) {
    return recall_json_of(s.relevance, s.salience, s.temporal, s.entity_posteriors, s.total_events,
                          s.exploration_epoch);
}

// Gives the live recall state that stands in for the record's stored JSON, or null when the id is
// not followed or has no recall state. The default profile's state lives in balanced_recall and
// not in profile_states, hence the separate case. The pointer refers into state.
const BalancedRecallState* followed_recall_state(const BrainState& state, const ProfileRecord& profile) {
    if (!state.followed_state_snapshots.contains(profile.id)) return nullptr;
    if (profile.id == kDefaultProfileId) return &state.balanced_recall;
    auto it = state.profile_states.find(profile.id);
    return it == state.profile_states.end() ? nullptr : &it->second;
}

std::optional<json> current_state_snapshot(const BrainState& state, const ProfileRecord& profile) {
    if (const BalancedRecallState* followed = followed_recall_state(state, profile))
        return recall_state_json(*followed);
    return profile.state_snapshot;
}

// To be called after balanced_recall has changed. The epoch is not copied here; reset_posteriors
// writes it where it goes up.
void sync_default_profile_record(BrainState& state) {
    auto it = state.profiles.find(std::string(kDefaultProfileId));
    if (it == state.profiles.end()) return;
    it->second.total_events = state.balanced_recall.total_events;
    it->second.state_snapshot = recall_state_json(state.balanced_recall);
}

void reset_posteriors(BrainState& state) {
    // The live state goes first: the record then copies the raised epoch and the JSON of the
    // priors. The event total survives, so posteriors can be at their priors while total_events is
    // above 0.
    reset_recall_state(state.balanced_recall);
    const std::string id(kDefaultProfileId);
    if (auto it = state.profiles.find(id); it != state.profiles.end()) {
        it->second.exploration_epoch = state.balanced_recall.exploration_epoch;
        it->second.state_snapshot = recall_state_json(state.balanced_recall);
    }
    reset_section_posteriors(state, id);
}

// Without an entry in profile_states only the section posteriors go back. The default profile's
// live state is balanced_recall, which this leaves alone; reset_posteriors handles that one.
void reset_profile_posteriors(BrainState& state, const std::string& profile_id) {
    if (auto it = state.profile_states.find(profile_id); it != state.profile_states.end()) {
        reset_recall_state(it->second);
        if (auto rec = state.profiles.find(profile_id); rec != state.profiles.end()) {
            rec->second.exploration_epoch = it->second.exploration_epoch;
            rec->second.state_snapshot = recall_state_json(it->second);
        }
    }
    reset_section_posteriors(state, profile_id);
}

// The wildcard works from the binding's side: a field "*" fits whatever is asked, but an asked "*"
// fits only a binding field that is "*" too. So a query without an actor skips bindings for a
// named actor. A binding whose profile is absent or archived does not match; the other lifecycles
// pass.
bool binding_matches(const ProfileBinding& b, std::string_view actor, std::string_view namespace_,
                     std::string_view consumer_kind, const std::map<std::string, ProfileRecord>& profiles) {
    auto field_fits = [](const std::string& field, std::string_view asked) { return field == "*" || field == asked; };
    if (!field_fits(b.actor, actor) || !field_fits(b.namespace_, namespace_) ||
        !field_fits(b.consumer_kind, consumer_kind))
        return false;
    auto it = profiles.find(b.profile_id);
    return it != profiles.end() && it->second.lifecycle != ProfileLifecycle::Archived;
}

std::optional<ResolvedProfile> resolve_profile(const BrainState& state, std::optional<std::string_view> actor,
                                               std::optional<std::string_view> namespace_,
                                               std::string_view consumer_kind) {
    const std::string_view a = actor.value_or("*");
    const std::string_view n = namespace_.value_or("*");
    // The defaulted comparison goes through the members in declaration order, so swapping them
    // changes which binding wins.
    struct Rank {
        int specificity;
        std::int32_t priority;
        std::int64_t age;  // negated seconds: older ranks higher
        auto operator<=>(const Rank&) const = default;
    };
    const ProfileBinding* best = nullptr;
    Rank best_rank{};
    for (const auto& b : state.bindings) {
        if (!binding_matches(b, a, n, consumer_kind, state.profiles)) continue;
        // The weights 4, 2 and 1 put each field above the later ones together: a binding that
        // names just an actor scores 4 and beats one with namespace and consumer kind, which
        // scores 3. Of two bindings created at seconds 100 and 200, the first has age -100 and
        // ranks higher.
        const Rank rank{(b.actor != "*" ? 4 : 0) + (b.namespace_ != "*" ? 2 : 0) + (b.consumer_kind != "*" ? 1 : 0),
                        b.priority, -b.created_at.seconds};
        // On equal ranks the later entry in bindings wins. The null test is needed because
        // best_rank starts as zeros, which a real rank can fall below: three wildcards with
        // priority 0, created after 1970, have a negative age.
        if (best == nullptr || !(best_rank > rank)) best = &b, best_rank = rank;
    }
    if (best != nullptr) {
        if (auto it = state.profiles.find(best->profile_id); it != state.profiles.end())
            return ResolvedProfile{&it->second, best->consumer_kind};
    }
    if (state.profiles.empty()) return std::nullopt;
    // Without a matching binding the default profile comes first, if it is active and its kind
    // fits; here a "*" on either side fits.
    if (auto it = state.profiles.find(std::string(kDefaultProfileId)); it != state.profiles.end()) {
        const ProfileRecord& p = it->second;
        if (p.lifecycle == ProfileLifecycle::Active &&
            (p.consumer_kind == consumer_kind || consumer_kind == "*" || p.consumer_kind == "*"))
            return ResolvedProfile{&p, p.consumer_kind};
    }
    // Last resort: the first active profile in ascending id order with exactly the asked kind. The
    // returned pointer refers into state.profiles and must not outlive that entry.
    for (const auto& [id, p] : state.profiles) {
        if (p.lifecycle == ProfileLifecycle::Active && p.consumer_kind == consumer_kind)
            return ResolvedProfile{&p, p.consumer_kind};
    }
    return std::nullopt;
}

// The means run from 1.5 / 5.5 = 0.27 for Formalism up to 6 / 7.5 = 0.8 for OperationalGuidance; a
// larger sum makes feedback move a section more slowly.
std::map<SectionType, BetaPosterior> default_section_priors() {
    return {
        {SectionType::Overview, {2.0, 2.0}},
        {SectionType::CoreModel, {4.0, 2.0}},
        {SectionType::BoundaryConditions, {2.0, 3.0}},
        {SectionType::Formalism, {1.5, 4.0}},
        {SectionType::OperationalGuidance, {6.0, 1.5}},
        {SectionType::Examples, {5.0, 2.0}},
        {SectionType::FailureModes, {3.0, 2.0}},
        {SectionType::ExpertLens, {3.0, 2.0}},
        {SectionType::References, {2.0, 2.0}},
        {SectionType::Other, {2.0, 2.0}},
    };
}

SectionPosteriorState section_state_from_priors(std::map<SectionType, BetaPosterior> priors) {
    // try_emplace keeps a prior that was given and adds Beta(2, 2) for the missing types, so
    // posteriors and priors end up with the same keys. The cast needs the SectionType values to
    // run from 0 without gaps.
    for (std::size_t i = 0; i < kSectionTypeCount; ++i) priors.try_emplace(static_cast<SectionType>(i), kSectionFill);
    SectionPosteriorState s;
    s.posteriors = priors;
    s.priors = std::move(priors);
    return s;
}

SectionPosteriorState default_section_state() { return section_state_from_priors(default_section_priors()); }

// Returns just the sections named in the seed; section_state_from_priors can fill in the rest. The
// first bad key decides the message, and an error yields no partial map.
std::expected<std::map<SectionType, BetaPosterior>, std::string> section_priors_from_seed(const json& seed) {
    auto sections = seed.is_object() ? seed.find("section_posteriors") : seed.end();
    if (!seed.is_object() || sections == seed.end() || !sections->is_object())
        return std::unexpected("seed_priors must contain a 'section_posteriors' object");
    std::map<SectionType, BetaPosterior> out;
    for (const auto& [key, value] : sections->items()) {  // ascending key order
        auto type = section_type_from_name(key);
        if (!type) return std::unexpected(fmt::format("unknown section type: {}", key));
        auto number_at = [&value](const char* name) -> std::optional<double> {
            if (!value.is_object()) return std::nullopt;
            auto it = value.find(name);
            if (it == value.end() || !it->is_number()) return std::nullopt;
            return it->get<double>();
        };
        auto alpha = number_at("alpha");
        if (!alpha) return std::unexpected(fmt::format("missing or invalid alpha for section {}", key));
        auto beta = number_at("beta");
        if (!beta) return std::unexpected(fmt::format("missing or invalid beta for section {}", key));
        if (!(std::isfinite(*alpha) && *alpha > 0 && std::isfinite(*beta) && *beta > 0)) {
            return std::unexpected(fmt::format("alpha and beta must be positive for section {}; got alpha={}, beta={}",
                                               key, format_float(*alpha), format_float(*beta)));
        }
        // The limit itself is refused: 60 and 40 fail, 60 and 39 pass. A prior at the limit would
        // leave the cap no room between the prior and 100.
        if (!(*alpha + *beta < kSectionPriorSumLimit)) {
            return std::unexpected(fmt::format("alpha + beta must be below 100 for section {}; got alpha={}, beta={}",
                                               key, format_float(*alpha), format_float(*beta)));
        }
        out[*type] = BetaPosterior{*alpha, *beta};
    }
    return out;
}

std::map<SectionType, double> section_weights(const std::map<SectionType, BetaPosterior>& posteriors) {
    std::map<SectionType, double> weights;
    double m = -std::numeric_limits<double>::infinity();
    for (const auto& [type, p] : posteriors) {
        const double logit = (p.alpha / (p.alpha + p.beta)) / kSectionTemperature;
        weights[type] = logit;
        if (logit > m) m = logit;  // a NaN never wins
    }
    // Subtracting the largest logit leaves the ratios unchanged and keeps the exponents at or
    // below 0, so exp cannot overflow.
    for (auto& [type, w] : weights) w = std::exp(w - m);
    apply_weight_floor(weights, kSectionWeightFloor);
    return weights;
}

// Scales the weights toward a sum of 1 with none below floor. One pass may not be enough, as
// shrinking the large weights can push one under: with floor 0.05, the weights 0.051, 0.939 and
// 0.01 become 0.0489, 0.901 and 0.05, and the second pass gives 0.05, 0.9 and 0.05.
void apply_weight_floor(std::map<SectionType, double>& weights, double floor) {
    auto normalise = [&weights] {
        double total = 0;
        for (const auto& [t, w] : weights) total += w;
        if (!weights.empty() && total > 0)
            for (auto& [t, w] : weights) w /= total;
    };
    normalise();
    for (int pass = 0; pass < kWeightFloorPasses; ++pass) {
        std::size_t low = 0;
        double above_sum = 0;
        for (const auto& [t, w] : weights) {
            // A weight equal to the floor counts as low, so one set to the floor in an earlier
            // pass stays there. NaN fails the comparison and needs its own test to join the high
            // weights.
            if (w > floor || std::isnan(w))
                above_sum += w;
            else
                ++low;
        }
        // Reached with an empty map, or when the floor cannot be met, such as 25 equal weights of
        // 0.04 against 0.05.
        if (low == weights.size()) {
            normalise();
            return;
        }
        // What the floors leave for the high weights; held at 0 because floor * low can exceed 1.
        const double factor = std::max(1.0 - floor * static_cast<double>(low), 0.0);
        for (auto& [t, w] : weights) {
            if (w > floor || std::isnan(w)) {
                if (above_sum > 0) w = w / above_sum * factor;
            } else {
                w = floor;
            }
        }
        const bool settled = std::all_of(weights.begin(), weights.end(),
                                         [floor](const auto& e) { return e.second >= floor - kWeightFloorTolerance; });
        if (settled) return;
    }
}

// For Beta(7, 3) s is 10, the mean 0.7 and the variance 21 / (11 * 100), about 0.019. s is a
// divisor, so alpha + beta must not be 0.
BetaProjection beta_projection(const BetaPosterior& p) {
    const double s = p.alpha + p.beta;
    return BetaProjection{p.alpha / s, p.alpha * p.beta / ((s + 1) * s * s), s};
}

// JSON has no form for NaN or infinity, so readers of posterior_json output have to expect null
// for alpha and beta.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

}  // namespace vantu::brain
