#pragma once

// Installing a log filter given by a user (command line or environment), for
// the programs' start-up.

#include <functional>
#include <string>
#include <string_view>

namespace vantu {

// Splits `directives` at commas, skips blank pieces, passes each piece that is
// not a directive to `refused(piece, reason)` and leaves it out, and installs
// the others together ("warn" when none is left).
void install_log_filter_pieces(std::string_view directives,
                               const std::function<void(const std::string& piece, const std::string& reason)>& refused);

}  // namespace vantu
