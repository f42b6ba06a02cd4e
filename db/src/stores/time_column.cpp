#include "vantu/db/time_column.hpp"

namespace vantu {

namespace {

// Days from 1970-01-01 to the first of January of year `y` (proleptic Gregorian).
constexpr std::int64_t days_to_new_year(std::int64_t y) {
    y -= 1;  // January and February count with the previous year
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = 306;  // 1 January, counted from 1 March
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr std::int64_t kFirstDay = days_to_new_year(-262143);
constexpr std::int64_t kLastDay = days_to_new_year(262143) - 1;

}  // namespace

bool micros_in_datetime_range(std::int64_t micros) {
    std::int64_t seconds = micros / 1'000'000;
    if (micros % 1'000'000 < 0) --seconds;
    std::int64_t day = seconds / 86'400;
    if (seconds % 86'400 < 0) --day;
    return day >= kFirstDay && day <= kLastDay;
}

static_assert(days_to_new_year(1970) == 0);
static_assert(days_to_new_year(2000) == 10957);

}  // namespace vantu
