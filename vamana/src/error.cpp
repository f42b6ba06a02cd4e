/*
 * Turns each kind of index error into a one-line message, adding the sizes, count or text that the
 * error carries.
 */
#include "vantu/vamana/error.hpp"

#include "vantu/types/overload.hpp"

namespace vantu {

std::string VamanaError::to_string() const {
    // There is one lambda per kind of error and no catch-all, so a new kind without its own
    // message does not compile. Each must return std::string, as std::visit wants one type.
    return std::visit(
        Overload{
            [](const DimensionMismatch& e) {
                return "dimension mismatch: expected " + std::to_string(e.expected) + ", got " + std::to_string(e.got);
            },
            [](const EmptyInput&) { return std::string("input vectors must not be empty"); },
            [](const InvalidConfig& e) { return "invalid config: " + e.message; },
            [](const InvalidIndexFile& e) { return "invalid index file: " + e.message; },
            [](const TooManyVectors& e) { return "too many vectors for u32 node IDs: " + std::to_string(e.count); },
            [](const Io& e) { return "io error: " + e.code.message(); },
            [](const NonFinite& e) { return "non-finite float in " + e.context + ": " + e.detail; },
        },
        value);
}

}  // namespace vantu
