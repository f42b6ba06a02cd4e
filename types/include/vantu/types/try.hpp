#pragma once

// The early return of the code base, for functions returning std::expected:
// VANTU_TRY(expr) returns the error of a failed `expr`; VANTU_LET(name, expr)
// does the same and otherwise binds the value to `name`.

#include <expected>
#include <utility>

#define VANTU_TRY(expr)                                                                       \
    do {                                                                                      \
        auto vantu_try_result_ = (expr);                                                      \
        if (!vantu_try_result_) return std::unexpected(std::move(vantu_try_result_.error())); \
    } while (0)

#define VANTU_LET(name, expr)                                                             \
    auto name##_vantu_let_ = (expr);                                                      \
    if (!name##_vantu_let_) return std::unexpected(std::move(name##_vantu_let_.error())); \
    auto name = std::move(*name##_vantu_let_)
