/*
 * Renders VantuError as a JSON object and as a one-line debug string. Both forms take their names
 * from the as_str tables and write codes through ErrorCode::to_string, so a changed name shows up
 * in both. The two to_json overloads share one template body, and nlohmann's library finds them by
 * argument-dependent lookup.
 */
#include "vantu/runtime/reply_error.hpp"

#include <nlohmann/json.hpp>

namespace vantu {

namespace {

template <typename Json>
void vantu_error_json(Json& j, const VantuError& e) {
    j = Json::object();
    // The same four keys are written for each error, with null for an absent code or absent
    // details, so a reader can tell absent details from an empty object.
    j["kind"] = as_str(e.kind);
    j["message"] = e.message;
    j["code"] = e.code ? Json(e.code->to_string()) : Json(nullptr);
    if (e.details) {
        Json details = Json::object();
        // Assigning by key means a repeated key keeps its last value here, while debug() lists
        // both entries.
        for (const auto& [key, value] : e.details->entries) details[key] = value;
        j["details"] = std::move(details);
    } else {
        j["details"] = nullptr;
    }
}

}  // namespace

std::string_view as_str(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "not_found";
        case ErrorKind::InvalidInput: return "invalid_input";
        case ErrorKind::Unauthorized: return "unauthorized";
        case ErrorKind::Conflict: return "conflict";
        case ErrorKind::Unavailable: return "unavailable";
        case ErrorKind::Internal: return "internal";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "internal";
}

std::string_view as_str(ErrorDomain domain) {
    switch (domain) {
        case ErrorDomain::Db: return "db";
        case ErrorDomain::Query: return "query";
        case ErrorDomain::Runtime: return "runtime";
        case ErrorDomain::Types: return "types";
    }
    return "runtime";
}

// A Db code of 7 gives "db:7".
std::string ErrorCode::to_string() const { return std::string(as_str(domain)) + ":" + std::to_string(code); }

std::string VantuError::debug() const {
    std::string out = "VantuError { kind: ";
    out += as_str(kind);
    // dump() quotes and escapes the message, so quotes or line breaks inside it cannot blur the
    // fields around it.
    out += ", message: " + nlohmann::json(message).dump();
    out += ", code: " + (code ? code->to_string() : std::string("None"));
    out += ", details: ";
    if (details) {
        out += "[";
        for (std::size_t i = 0; i < details->entries.size(); ++i) {
            if (i > 0) out += ", ";
            out += nlohmann::json(details->entries[i].first).dump() + ": " +
                   nlohmann::json(details->entries[i].second).dump();
        }
        out += "]";
    } else {
        out += "None";
    }
    return out + " }";
}

void to_json(nlohmann::json& j, const VantuError& e) { vantu_error_json(j, e); }
void to_json(nlohmann::ordered_json& j, const VantuError& e) { vantu_error_json(j, e); }

}  // namespace vantu
