// Reading time stamp columns (INTEGER microseconds since the Unix epoch, UTC)
// as date-times.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantu {

using MicrosTime = std::chrono::sys_time<std::chrono::microseconds>;

// The instant `micros` microseconds after 1970-01-01T00:00:00Z, counted with
// floor division (-1 is 1969-12-31T23:59:59.999999Z). A value whose day falls
// outside the years -262143 to 262142 gives the current time instead.
MicrosTime micros_to_datetime(std::int64_t micros);

// Whether the day of `micros` falls within the years -262143 to 262142.
bool micros_in_datetime_range(std::int64_t micros);

}  // namespace vantu
