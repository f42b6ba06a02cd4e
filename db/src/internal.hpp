#pragma once

namespace vantu {

// A broken internal invariant: print the message and stop the process.
[[noreturn]] void invariant_failed(const char* message);

}  // namespace vantu

#include <string>

#include "vantu/db/sql.hpp"

namespace vantu {

// 36-character lowercase hyphenated form.
std::string uuid_text(const SqlUuid& u);

}  // namespace vantu
