#include "parser/json_reader.hpp"

#include "vantu/request/request.hpp"

namespace vantu::request_detail {

namespace {
struct TooDeep {};
}  // namespace

std::string nesting_message() {
    return "nesting deeper than " + std::to_string(kMaxRequestNesting) + " levels";
}

std::expected<nlohmann::json, std::string> read_json(std::string_view text, std::size_t max_depth) {
    using nlohmann::json;
    // The library's reader keeps its own stack, so a deep text cannot exhaust
    // ours while reading; the callback stops it at the bound.
    const json::parser_callback_t limit = [max_depth](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            throw TooDeep{};
        return true;
    };
    try {
        // Without an opening bracket the text cannot nest; skip the callback.
        if (text.find_first_of("[{") == std::string_view::npos) return json::parse(text.begin(), text.end());
        return json::parse(text.begin(), text.end(), limit);
    } catch (const TooDeep&) {
        return std::unexpected(nesting_message());
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vantu::request_detail
