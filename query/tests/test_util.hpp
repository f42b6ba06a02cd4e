/*
 * Lets GoogleTest print a QueryError as its message text when a check fails.
 */
#pragma once

#include <ostream>

#include "vantu/query/error.hpp"

namespace vantu {

inline void PrintTo(const QueryError& e, std::ostream* os) { *os << e.to_string(); }

}  // namespace vantu
