#include <algorithm>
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
    // Pages come in the text order of `trigger_at` (texts only: a value of
    // another type has no instant), whose leading date lies within a day of
    // the instant's. Each page starts at the last text read, past the rows of
    // that text already read, and ends with the last date that can hold an
    // event to list: a day after the window's end or, once the selection is
    // full, a day after its latest instant. Texts dated more than a day before
    // the window's start are not read.
    const std::optional<std::string> to_date =
        *to ? std::optional<std::string>(date_text(**to, kOffsetMargin)) : std::nullopt;
    std::string after = *from ? date_text(**from, -kOffsetMargin) : std::string();
    std::uint64_t read_at_after = 0;  // rows of the text `after` already read

    Selection selection(params->limit);
    for (;;) {
        std::optional<std::string> last_date = to_date;
        if (const auto bar = selection.bar()) {
            std::string bar_date = date_text(*bar, kOffsetMargin);
            if (!last_date || bar_date < *last_date) last_date = std::move(bar_date);
        }
        NoteFilter page_filter = filter;
        page_filter.properties.push_back(PropertyPredicate{"$.trigger_at", PropertyOp::Gte, SqlValue::text(after)});
        // "~" follows every character of a readable text.
        if (last_date)
            page_filter.properties.push_back(
                PropertyPredicate{"$.trigger_at", PropertyOp::Lte, SqlValue::text(*last_date + "~")});
        auto page = (*store)->query_notes_filtered(namespace_, page_filter, PageRequest{read_at_after, kPageSize});
        if (!page) return std::unexpected(RuntimeError(page.error()));
        for (const Note& note : page->items) {
            const std::string* text = trigger_text(note);
            if (!text) continue;
            if (*text == after) {
                ++read_at_after;
            } else {
                after = *text;
                read_at_after = 1;
            }
            auto key = parse_rfc3339(*text);
            if (!key) continue;
            if (*from && *key < **from) continue;
            if (*to && **to < *key) continue;
            selection.offer(*key, note);
        }
        if (page->items.size() < kPageSize) break;
    }
    nlohmann::json events = std::move(selection).finish();
    const std::size_t count = events.size();
    return nlohmann::json{{"count", count}, {"events", std::move(events)}};
}

}  // namespace vantu::schedule
