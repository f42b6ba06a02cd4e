/*
 * Splits reference paths into steps, replaces references in argument values with parts of an
 * earlier result, and builds keys for the entities and edges that a write names. parse_prev_path
 * turns path text into steps and follow walks them through the JSON; resolve_prev_path joins the
 * two and rebuilds nested lists and maps around what they find. write_keys stands apart from that
 * route and reads only literal string arguments. The functions share no state.
 */
#include "vantu/request/path.hpp"

#include <algorithm>
#include <charconv>

#include "vantu/types/enums.hpp"
#include "vantu/types/uuid.hpp"

namespace vantu {

using nlohmann::json;

namespace {

// One or more ASCII digits, optionally after "+", below 2^64.
std::optional<std::uint64_t> parse_index(std::string_view text) {
    // Only one sign is dropped, so "+7" gives 7, while "++7" and a lone "+" fail the check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still exceed 64 bits: 18446744073709551616 sets ec here and is refused
    // rather than wrapped.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The result points into root, so root must outlive it. An empty step list gives root itself; a
// step that does not fit the value, such as an index on an object, gives null.
const json* follow(const json& root, const std::vector<PathStep>& steps) {
    const json* current = &root;
    for (const auto& step : steps) {
        if (const auto* name = std::get_if<std::string>(&step)) {
            if (!current->is_object()) return nullptr;
            const auto it = current->find(*name);
            if (it == current->end()) return nullptr;
            current = &*it;
        } else {
            const auto index = std::get<std::uint64_t>(step);
            if (!current->is_array() || index >= current->size()) return nullptr;
            current = &(*current)[index];
        }
    }
    return current;
}

// Null stands for a missing argument, a value not held as JSON, and JSON that is not a string.
// Otherwise the pointer refers into op.
const std::string* string_arg(const RequestOp& op, const char* name) {
    const auto it = op.args.find(name);
    if (it == op.args.end()) return nullptr;
    const auto* value = it->second.as_json();
    if (value == nullptr || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
}

// A full identifier in any accepted form becomes its canonical text; short
// identifiers and names would need the database and stay as written.
std::string canonical_id(const std::string& text) {
    const auto id = parse_uuid(text);
    return id ? format_uuid(*id) : text;
}

}  // namespace

std::vector<PathStep> parse_prev_path(std::string_view path) {
    std::vector<PathStep> steps;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '[') {
            const auto close = path.find(']', i + 1);
            const auto index =
                close == std::string_view::npos ? std::nullopt : parse_index(path.substr(i + 1, close - i - 1));
            if (!index) {
                // An unclosed or non-numeric bracket takes the rest of the path as one name, so
                // "a[x].b" gives the steps "a" and "[x].b".
                steps.emplace_back(std::string(path.substr(i)));
                break;
            }
            steps.emplace_back(*index);
            i = close + 1;
        } else {
            const auto end = std::min(path.find_first_of(".[", i), path.size());
            // An empty segment adds no step, so "a..b" reads like "a.b"; the dot skipped below
            // keeps the loop moving.
            if (end > i) steps.emplace_back(std::string(path.substr(i, end - i)));
            i = end;
        }
        if (i < path.size() && path[i] == '.') ++i;
    }
    return steps;
}

std::optional<json> resolve_prev_path(const ArgValue& value, const json& previous) {
    switch (value.kind()) {
        case ArgValue::Kind::Json: return *value.as_json();
        case ArgValue::Kind::PrevRef: {
            const auto* found = follow(previous, parse_prev_path(value.as_prev()->path));
            if (found == nullptr) return std::nullopt;
            return *found;
        }
        case ArgValue::Kind::List: {
            json out = json::array();
            for (const auto& item : *value.as_list()) {
                auto resolved = resolve_prev_path(item, previous);
                // One unresolved item fails the whole list, so a partial value is never returned.
                if (!resolved) return std::nullopt;
                out.push_back(std::move(*resolved));
            }
            return out;
        }
        case ArgValue::Kind::Map: {
            json out = json::object();
            for (const auto& [key, item] : *value.as_map()) {
                auto resolved = resolve_prev_path(item, previous);
                if (!resolved) return std::nullopt;
                out[key] = std::move(*resolved);
            }
            return out;
        }
    }
    return std::nullopt;
}

std::vector<std::string> write_keys(const RequestOp& op) {
    std::vector<std::string> keys;
    if (op.verb == "link") {
        const auto* source = string_arg(op, "source_id");
        const auto* target = string_arg(op, "target_id");
        const auto* relation = string_arg(op, "relation");
        // An edge key needs all three parts; if one is still a reference, the operation yields no
        // key.
        if (source == nullptr || target == nullptr || relation == nullptr) return keys;
        auto from = canonical_id(*source);
        auto to = canonical_id(*target);
        std::string name = *relation;
        if (const auto parsed = edge_relation_from_str(*relation)) {
            name = std::string(as_str(*parsed));
            // These two relations get the same key in both directions: source "b" and target "a"
            // are swapped to a, then b. Comparing after canonical_id keeps that order independent
            // of how a full identifier was written.
            if ((*parsed == EdgeRelation::CompetesWith || *parsed == EdgeRelation::ComposedWith) && to < from)
                std::swap(from, to);
        }
        keys.push_back("edge-natural:" + from + ":" + to + ":" + name);
    } else if (op.verb == "merge") {
        for (const char* name : {"into_id", "from_id"})
            if (const auto* id = string_arg(op, name)) keys.push_back("entity:" + canonical_id(*id));
    } else if (op.verb == "update" || op.verb == "delete") {
        if (const auto* id = string_arg(op, "id")) keys.push_back("entity:" + canonical_id(*id));
    }
    return keys;
}

}  // namespace vantu
