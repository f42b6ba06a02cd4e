// Range check of time stamp columns (INTEGER microseconds since the Unix
// epoch, UTC): a stored value outside the range is a conversion error for the
// reader, never a substitute time.
#pragma once

#include <cstdint>

namespace vantu {

// Whether the day of `micros` falls within the years -262143 to 262142.
bool micros_in_datetime_range(std::int64_t micros);

}  // namespace vantu
