#include "reply_fit.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantu/runtime/reply_error.hpp"
#include "vantu/types/text.hpp"

namespace vantu::mcp {

using nlohmann::json;

namespace {

// Bytes a byte gains once escaped into a JSON string: one for a quote, a
// backslash and the control characters with a short escape, five for the
// other control characters (\u00XX). The protocol writer escapes nothing else.
constexpr std::array<std::uint8_t, 256> kReplyFitEscapeGain = [] {
    std::array<std::uint8_t, 256> gain{};
    for (int c = 0; c < 0x20; ++c) gain[c] = 5;
    for (int c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) gain[static_cast<unsigned char>(c)] = 1;
    return gain;
}();

struct ReplyFitMeasure {
    std::size_t escaped = 0;  // bytes once escaped into a JSON string
    std::size_t lines = 0;    // line feeds
};

ReplyFitMeasure reply_fit_measure(std::string_view text) {
    std::size_t gain = 0, lines = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        gain += kReplyFitEscapeGain[c];
        lines += c == '\n';
    }
    return {text.size() + gain, lines};
}

// Bytes an entry of the results takes in the escaped reply text: printed
// alone, then indented by four more spaces on every line after its first.
std::size_t reply_fit_entry_bytes(const json& entry) {
    const auto m = reply_fit_measure(print_reply(entry));
    return m.escaped + 4 * m.lines;
}

// Bytes of the compact JSON text of `v`, counted without printing it.
std::size_t reply_fit_json_bytes(const json& v) {
    auto text_bytes = [](std::string_view text) { return 2 + reply_fit_measure(text).escaped; };
    switch (v.type()) {
        case json::value_t::string: return text_bytes(v.get_ref<const std::string&>());
        case json::value_t::object: {
            std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
            for (auto it = v.begin(); it != v.end(); ++it) n += text_bytes(it.key()) + 1 + reply_fit_json_bytes(*it);
            return n;
        }
        case json::value_t::array: {
            std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
            for (const json& item : v) n += reply_fit_json_bytes(item);
            return n;
        }
        default: return v.dump().size();
    }
}

// The size a left-out value is reported with: a text's bytes, else its JSON's.
std::size_t reply_fit_reported_bytes(const json& v) {
    return v.is_string() ? v.get_ref<const std::string&>().size() : reply_fit_json_bytes(v);
}

constexpr std::size_t kReplyFitWholeEntry = 4096;   // an entry this small is never made smaller
constexpr std::size_t kReplyFitIdentifying = 1024;  // an identifying member is kept up to this size
constexpr std::size_t kReplyFitShortMember = 256;   // any other member is kept up to this size
constexpr std::size_t kReplyFitKeptBytes = 8192;    // the most kept of one write's result
constexpr std::size_t kReplyFitSmallEntry = 16384;  // the most a made-smaller entry may take
constexpr std::size_t kReplyFitTrimDepth = 4;       // containers deeper than this are left out whole
constexpr std::size_t kReplyFitSlack = 1024;        // the summary's numbers may grow by this

bool reply_fit_identifying(std::string_view key) {
    static constexpr std::string_view keys[] = {"id",   "namespace", "kind",      "name",     "slug",       "title",
                                                "type", "source_id", "target_id", "relation", "event_kind", "version"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The short and identifying members of a write's result; what it leaves out
// is recorded in `left_out` by path.
struct ReplyFitTrim {
    json left_out = json::object();
    std::size_t kept = 0;

    json trim(const json& value, const std::string& path, std::size_t depth) {
        if (value.is_object()) {
            json out = json::object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                const std::string member = path + "." + it.key();
                const std::size_t bytes = reply_fit_json_bytes(*it);
                const bool identifying = reply_fit_identifying(it.key());
                if (bytes <= (identifying ? kReplyFitIdentifying : kReplyFitShortMember) &&
                    (identifying || kept + bytes <= kReplyFitKeptBytes)) {
                    out[it.key()] = *it;
                    kept += bytes;
                } else if (it->is_structured() && depth < kReplyFitTrimDepth && kept < kReplyFitKeptBytes) {
                    out[it.key()] = trim(*it, member, depth + 1);
                } else {
                    left_out[member] = reply_fit_reported_bytes(*it);
                }
            }
            return out;
        }
        json out = json::array();
        for (std::size_t k = 0; k < value.size(); ++k) {
            const std::string item = path + "[" + std::to_string(k) + "]";
            if (kept >= kReplyFitKeptBytes) {
                std::size_t rest = 0;
                for (std::size_t j = k; j < value.size(); ++j) rest += reply_fit_json_bytes(value[j]) + 1;
                left_out[path + "[" + std::to_string(k) + ":]"] = rest - 1;
                break;
            }
            const std::size_t bytes = reply_fit_json_bytes(value[k]);
            if (bytes <= kReplyFitShortMember) {
                out.push_back(value[k]);
                kept += bytes;
            } else if (value[k].is_structured() && depth < kReplyFitTrimDepth) {
                out.push_back(trim(value[k], item, depth + 1));
            } else {
                out.push_back(nullptr);
                left_out[item] = reply_fit_reported_bytes(value[k]);
            }
        }
        return out;
    }
};

std::string reply_fit_limit_text() { return std::to_string(kMaxReplyLineBytes) + " bytes (8 MiB)"; }

// A committed write's entry with its result's long members left out.
json reply_fit_trimmed_write(const json& entry) {
    const json& result = entry["result"];
    ReplyFitTrim trim;
    json kept = nullptr;
    if (result.is_structured())
        kept = trim.trim(result, "result", 0);
    else
        trim.left_out["result"] = reply_fit_reported_bytes(result);
    json out{{"ok", true},
             {"tool", entry["tool"]},
             {"result", std::move(kept)},
             {"left_out", std::move(trim.left_out)},
             {"reason",
              "the write is stored whole; the members in left_out (their sizes in bytes) are not shown, "
              "since the reply holds at most " +
                  reply_fit_limit_text()}};
    if (reply_fit_entry_bytes(out) <= kReplyFitSmallEntry) return out;
    // Too many members even so: the identifying ones alone.
    json ids = json::object();
    if (result.is_object())
        for (auto it = result.begin(); it != result.end(); ++it)
            if (reply_fit_identifying(it.key()) && reply_fit_json_bytes(*it) <= kReplyFitIdentifying)
                ids[it.key()] = *it;
    out["result"] = std::move(ids);
    out["left_out"] = json{{"result", reply_fit_reported_bytes(result)}};
    return out;
}

// An error value with its long texts cut.
json reply_fit_cut_error(const json& error, std::size_t depth = 0) {
    if (error.is_string()) return cut_long_text(error.get_ref<const std::string&>());
    if (reply_fit_json_bytes(error) <= kReplyFitIdentifying) return error;
    if (!error.is_object() || depth > 2)
        return cut_long_text(error.dump(-1, ' ', false, json::error_handler_t::replace));
    json out = json::object();
    for (auto it = error.begin(); it != error.end(); ++it) out[it.key()] = reply_fit_cut_error(*it, depth + 1);
    return out;
}

// A failure's entry (an aborted one's too) with its tool's name and its
// error's long texts cut.
json reply_fit_cut_failure(json entry) {
    const auto tool = entry.find("tool");
    if (tool != entry.end() && tool->is_string()) *tool = cut_long_text(tool->get_ref<const std::string&>());
    const auto error = entry.find("error");
    if (error == entry.end()) return entry;
    *error = reply_fit_cut_error(*error);
    if (reply_fit_entry_bytes(entry) <= kReplyFitSmallEntry) return entry;
    const auto message = error->is_object() ? error->find("message") : error->end();
    *error = cut_long_text(message != error->end() && message->is_string()
                               ? message->get_ref<const std::string&>()
                               : error->dump(-1, ' ', false, json::error_handler_t::replace));
    return entry;
}

// The failure that answers a read whose result takes `bytes` of the reply
// text, more than the `room` it had there.
json reply_fit_read_failure(const json& tool, std::size_t bytes, std::size_t room) {
    std::string message = "the result of " + quoted_text(tool.is_string() ? tool.get_ref<const std::string&>() : "") +
                          " takes " + std::to_string(bytes) + " bytes of the reply, more than the " +
                          std::to_string(room) + " bytes left for it (a reply holds at most " + reply_fit_limit_text() +
                          ", less the message around the results and the other results); ask for less: a smaller "
                          "`limit`, an `offset`, or fewer operations in one request";
    json error;
    to_json(error, VantuError{ErrorKind::InvalidInput, std::move(message), std::nullopt,
                              Details{}
                                  .add("result_bytes", std::to_string(bytes))
                                  .add("room_bytes", std::to_string(room))
                                  .add("limit_bytes", std::to_string(kMaxReplyLineBytes))});
    return json{{"error", std::move(error)}, {"ok", false}, {"tool", tool}};
}

}  // namespace

std::string print_reply_within(json reply, const OpHost& host, std::size_t budget) {
    std::string text = print_reply(reply);
    // Printed strictly, the text holds no control character but the line
    // feeds of its layout: no byte takes more than two once escaped.
    if (text.size() <= budget / 2) return text;
    const std::size_t total = reply_fit_measure(text).escaped;
    const auto results = reply.find("results");
    if (total <= budget || results == reply.end() || !results->is_array()) return text;
    json& entries = *results;

    // Each entry whole, and the smaller form that answers it when it does
    // not fit (none for an entry that is small already). A read's form is
    // measured with the largest room it may name.
    struct Form {
        std::size_t whole = 0;
        std::optional<json> small;
        std::size_t small_bytes = 0;
        bool read = false;
        bool taken = false;  // the entry stands in its smaller form
    };
    std::vector<Form> forms(entries.size());
    std::size_t wholes = 0, smallest = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json& entry = entries[i];
        Form& form = forms[i];
        form.whole = reply_fit_entry_bytes(entry);
        wholes += form.whole;
        form.small_bytes = form.whole;
        if (form.whole > kReplyFitWholeEntry && entry.is_object()) {
            const auto tool = entry.find("tool");
            const json verb = tool != entry.end() ? *tool : json();
            if (entry.value("ok", false) != true) {
                form.small = reply_fit_cut_failure(entry);
            } else if (verb.is_string() && host.verb_writes(verb.get_ref<const std::string&>())) {
                form.small = reply_fit_trimmed_write(entry);
            } else {
                form.small = reply_fit_read_failure(verb, form.whole, budget);
                form.read = true;
            }
            form.small_bytes = reply_fit_entry_bytes(*form.small);
            if (form.small_bytes >= form.whole) {
                form.small.reset();
                form.small_bytes = form.whole;
            }
        }
        smallest += form.small_bytes;
    }
    const std::size_t skeleton = total > wholes ? total - wholes : 0;  // the text around the entries

    std::size_t reads_failed = 0;
    // Entry `i` in its smaller form; `room` is what the reply had left for it.
    auto take_small = [&](std::size_t i, std::size_t room) {
        Form& form = forms[i];
        if (!form.small || form.taken) return;
        form.taken = true;
        if (form.read) {
            ++reads_failed;
            entries[i] = reply_fit_read_failure((*form.small)["tool"], form.whole, room);
        } else {
            entries[i] = std::move(*form.small);
        }
    };
    auto count_failed_reads = [&] {
        if (reads_failed == 0) return;
        json& summary = reply["summary"];
        summary["succeeded"] = summary.value("succeeded", std::size_t{0}) - reads_failed;
        summary["failed"] = summary.value("failed", std::size_t{0}) + reads_failed;
        reads_failed = 0;
    };
    // The results whole, in order, while they fit beside the smaller forms of
    // the others. The room an entry had is the budget less the text around
    // the entries, the ones before it as they stand and the smaller forms of
    // the ones after it.
    const std::size_t fixed = skeleton + smallest + kReplyFitSlack;
    const std::size_t least_room = budget > fixed ? budget - fixed : 0;
    std::size_t room = least_room;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Form& form = forms[i];
        if (!form.small) continue;
        if (form.whole - form.small_bytes <= room) {
            room -= form.whole - form.small_bytes;
            continue;
        }
        take_small(i, room + form.small_bytes);
    }
    count_failed_reads();
    text = print_reply(reply);
    if (reply_fit_measure(text).escaped <= budget) return text;
    // Were the sizes above short of the printed ones: every entry takes its
    // smallest form, each read naming the room it had beside the others'.
    for (std::size_t i = 0; i < entries.size(); ++i) take_small(i, least_room + forms[i].small_bytes);
    count_failed_reads();
    return print_reply(reply);
}

}  // namespace vantu::mcp
