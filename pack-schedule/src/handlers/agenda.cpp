#include <algorithm>
#include <limits>
#include <numeric>
#include <queue>
#include <vector>

#include <fmt/format.h>

#include "vantu/db/note_filter.hpp"
#include "vantu/pack_schedule/handlers.hpp"
#include "vantu/runtime/runtime.hpp"
#include "vantu/storage/note_store.hpp"
#include "vantu/types/text.hpp"

namespace vantu::schedule {

namespace {

constexpr std::uint32_t kMaxLimit = 200;
constexpr std::uint32_t kPageSize = 200;

// A trigger text's own clock lies less than a day from its instant (offsets
// stay below 24 hours): a text dated a day or more before the date of an
// instant one day earlier than the window's start precedes it, one dated
// after the date of an instant one day later than a bound follows the bound.
constexpr std::int64_t kOffsetMargin = 86'400;
// Pages after the first grow to this size.
constexpr std::uint32_t kLargestPage = 12'800;

// The "YYYY-MM-DD" date of an instant moved by `shift` seconds.
std::string date_text(const UtcInstant& at, std::int64_t shift) {
    return format_rfc3339(at.seconds + shift, 0, "").substr(0, 10);
}

std::expected<std::optional<UtcInstant>, RuntimeError> window_bound(const std::optional<std::string>& text,
                                                                    std::string_view name) {
    if (!text) return std::optional<UtcInstant>{};
    auto instant = parse_rfc3339(*text);
    if (!instant)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("agenda.{}: must be an RFC 3339 timestamp (e.g. \"2027-01-01T00:00:00Z\"), got {}", name,
                        quoted_text(*text))));
    return instant;
}

// The `trigger_at` text of a note's properties.
const std::string* trigger_text(const Note& note) {
    if (!note.properties || !note.properties->is_object()) return nullptr;
    auto it = note.properties->find("trigger_at");
    if (it == note.properties->end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// The trigger instant of a note, when its properties carry a readable one.
std::optional<UtcInstant> trigger_of(const Note& note) {
    const std::string* text = trigger_text(note);
    if (!text) return std::nullopt;
    return parse_rfc3339(*text);
}

// The `limit` earliest events seen so far. Among equal instants the earlier
// seen stay; the final order keeps equal instants in the order seen.
class Selection {
public:
    explicit Selection(std::size_t limit) : limit_(limit) {}

    void offer(UtcInstant key, const Note& note) {
        if (heap_.size() < limit_) {
            add(key, note);
            return;
        }
        const UtcInstant largest = heap_.top();
        if (!(key < largest)) return;
        heap_.pop();
        // Evict the most recently selected event with the largest instant.
        for (std::size_t i = keys_.size(); i-- > 0;) {
            if (keys_[i] == largest) {
                keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
                views_.erase(views_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        add(key, note);
    }

    // Once full: the latest instant selected, which a new event must precede.
    std::optional<UtcInstant> bar() const {
        if (heap_.size() < limit_) return std::nullopt;
        return heap_.top();
    }

    nlohmann::json finish() && {
        std::vector<std::size_t> order(keys_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [this](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
        nlohmann::json events = nlohmann::json::array();
        for (std::size_t i : order) events.push_back(std::move(views_[i]));
        return events;
    }

private:
    void add(UtcInstant key, const Note& note) {
        heap_.push(key);
        keys_.push_back(key);
        views_.push_back(scheduled_event_json(note));
    }

    std::size_t limit_;
    std::priority_queue<UtcInstant> heap_;
    std::vector<UtcInstant> keys_;
    std::vector<nlohmann::json> views_;
};

}  // namespace

std::expected<nlohmann::json, RuntimeError> handle_agenda(const Runtime& runtime, std::string_view namespace_,
                                                          const nlohmann::json& args) {
    auto params = read_agenda_params(args);
    if (!params) return std::unexpected(RuntimeError::invalid_input(fmt::format("bad params: {}", params.error())));
    if (params->limit == 0 || params->limit > kMaxLimit)
        return std::unexpected(RuntimeError::invalid_input(
            fmt::format("agenda: `limit` must be between 1 and 200 (inclusive); got {}", params->limit)));
    auto from = window_bound(params->from, "from");
    if (!from) return std::unexpected(from.error());
    auto to = window_bound(params->to, "to");
    if (!to) return std::unexpected(to.error());

    auto store = runtime.note_store(namespace_);
    if (!store) return std::unexpected(store.error());
    NoteFilter filter;
    filter.kind = std::string(kScheduledEventKind);
    filter.properties.push_back(PropertyPredicate{"$.status", PropertyOp::Eq, SqlValue::text("pending")});
    filter.sort = NoteSort{"$.trigger_at", SortDirection::Asc};
    // Pages come in the text order of `trigger_at`, whose leading date is at
    // most a day away from the instant's: texts dated well before the window
    // are not read, and reading stops at the first text dated well after the
    // window's end or the latest event selected once the selection is full.
    if (*from)
        filter.properties.push_back(
            PropertyPredicate{"$.trigger_at", PropertyOp::Gte, SqlValue::text(date_text(**from, -kOffsetMargin))});
    const std::optional<std::string> to_date =
        *to ? std::optional<std::string>(date_text(**to, kOffsetMargin)) : std::nullopt;

    Selection selection(params->limit);
    std::uint64_t offset = 0;
    std::uint32_t page_size = kPageSize;
    bool past_window = false;
    while (!past_window) {
        auto page = (*store)->query_notes_filtered(namespace_, filter, PageRequest{offset, page_size});
        if (!page) return std::unexpected(RuntimeError(page.error()));
        for (const Note& note : page->items) {
            if (const std::string* text = trigger_text(note)) {
                const std::string_view date = std::string_view(*text).substr(0, 10);
                const auto bar = selection.bar();
                if ((to_date && date > *to_date) || (bar && date > date_text(*bar, kOffsetMargin))) {
                    past_window = true;
                    break;
                }
            }
            auto key = trigger_of(note);
            if (!key) continue;
            if (*from && *key < **from) continue;
            if (*to && **to < *key) continue;
            selection.offer(*key, note);
        }
        if (page->items.size() < page_size) break;
        if (offset > std::numeric_limits<std::uint64_t>::max() - page_size)
            return std::unexpected(RuntimeError::internal("agenda: pagination offset overflow"));
        offset += page_size;
        // Each page re-reads the rows before its offset; growing pages keep
        // the rows read within twice the rows needed.
        page_size = std::min(page_size * 2, kLargestPage);
    }
    nlohmann::json events = std::move(selection).finish();
    const std::size_t count = events.size();
    return nlohmann::json{{"count", count}, {"events", std::move(events)}};
}

}  // namespace vantu::schedule
