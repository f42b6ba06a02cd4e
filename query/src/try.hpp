#pragma once

// Early return of the error of a std::expected: TRY binds the value to `var`,
// TRY_VOID only checks.
#define TRY(var, expr)                                                \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)
#define TRY_VOID(expr)                                          \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return std::unexpected(std::move(r_.error())); \
    } while (0)
