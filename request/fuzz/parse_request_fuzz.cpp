// Feeds arbitrary bytes to the request parser and checks what holds for every
// input: no crash, bounded results, and that parsed values can be used.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vantu/request/path.hpp"
#include "vantu/request/request.hpp"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

const nlohmann::json& previous_result() {
    static const auto value =
        nlohmann::json::parse(R"({"id": "x", "items": [{"id": "a", "tags": ["t"]}, 2, null], "n": {"m": [[1]]}})");
    return value;
}

void walk(const vantu::ArgValue& value) {
    if (const auto* json = value.as_json()) {
        (void)json->dump();  // throws on text the reader should never have produced
    } else if (const auto* ref = value.as_prev()) {
        (void)vantu::parse_prev_path(ref->path);
    } else if (const auto* list = value.as_list()) {
        for (const auto& item : *list) walk(item);
    } else {
        for (const auto& [key, item] : *value.as_map()) walk(item);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vantu::parse_request(text);
    if (!parsed) {
        check(!vantu::display_request_error(parsed.error()).empty(), "empty error text");
        return 0;
    }
    check(!parsed->ops.empty(), "no operations");
    check(parsed->ops.size() <= vantu::kMaxRequestOps, "too many operations");
    for (const auto& op : parsed->ops) {
        (void)vantu::write_keys(op);
        for (const auto& [name, value] : op.args) {
            walk(value);
            if (const auto resolved = vantu::resolve_prev_path(value, previous_result())) (void)resolved->dump();
        }
    }
    (void)vantu::parse_prev_path(text);
    return 0;
}
