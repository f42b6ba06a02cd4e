#pragma once

// How successful results are shown: compacted for agents, unchanged for the
// verbose and human presentations.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "vantu/storage/note.hpp"

namespace vantu {

// `Unset` marks an operation without a mode of its own; callers settle it
// before presenting, and `present_value` treats it as the default, `Agent`.
enum class PresentationMode : std::uint8_t { Agent = 0, Verbose = 1, Human = 2, Unset = 3 };

// The value as the mode presents it. `now_seconds` is the current time in whole
// seconds since the Unix epoch, read once per request. In the agent mode nulls
// (except under a few time and link keys) and empty texts, arrays and objects
// are dropped, identifiers shortened to 8 characters, scores rounded to three
// significant digits and recent time stamps shown as ages ("5s ago").
nlohmann::json present_value(nlohmann::json value, PresentationMode mode, std::int64_t now_seconds);

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before
// it). Month and day are not range-checked.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// A number under a score key as the agent presentation shows it: three
// significant digits, always a float; zero stays as it is; NaN, infinities and
// results that overflow become null.
nlohmann::json round_score(double x);

// A note's label in search hits: its name unless that is blank, else its
// identifier in square brackets.
std::string hit_label(const Note& note);

}  // namespace vantu
