#pragma once

#include <optional>
#include <string>

namespace vantu {

// Makes the vec0 virtual-table module available on every SQLite connection
// the process opens afterwards (an automatic extension). Runs once per
// process; later and concurrent calls return at once. The library is looked
// for next to the executable, then in the build tree, then at the path in
// VANTU_VEC_EXTENSION. A missing library fails nothing here.
void register_vector_extension();

// Why the vector module is unavailable (naming every place looked at), or
// nothing once it is registered. Registers first if not done yet.
std::optional<std::string> vector_extension_error();

}  // namespace vantu
