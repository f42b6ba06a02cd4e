// Feeds arbitrary bytes to both query parsers and compiles what parses:
// nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vantu/query/compile.hpp"
#include "vantu/query/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vantu::CompileOptions options{{"local", "other"}, 100};
    for (auto parsed : {vantu::parse_gql(text), vantu::parse_sparql(text), vantu::parse_query(text)}) {
        if (parsed)
            (void)vantu::compile_query(*parsed, options);
        else
            (void)parsed.error().to_string();
    }
    return 0;
}
