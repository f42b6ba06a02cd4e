// c_callback in SQLite's terms, for the functions of this library that SQLite
// calls: its SQL functions, the text index's auxiliary function and the
// tokenizer callbacks they pass, busy handlers. A fault in one of them, memory
// running out included, fails the statement that called it with SQLITE_ERROR
// and leaves the connection usable, with any transaction it has open still
// open (SQLITE_NOMEM would make SQLite roll that transaction back, and with it
// the other writes of a request).
#pragma once

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "vantu/types/c_callback.hpp"

namespace vantu {

// The SQLite code `body()` returns, or that of its fault.
template <class Body>
int sqlite_callback(Body&& body, std::exception_ptr* kept = nullptr) noexcept {
    return c_callback(SQLITE_ERROR, SQLITE_ERROR, std::forward<Body>(body), kept);
}

// Runs the body of an SQL function, which sets the function's result; a
// fault sets the code of the fault as its error instead.
template <class Body>
void sqlite_function_call(sqlite3_context* ctx, Body&& body) noexcept {
    const int rc = sqlite_callback([&] {
        body();
        return SQLITE_OK;
    });
    if (rc != SQLITE_OK) sqlite3_result_error_code(ctx, rc);
}

}  // namespace vantu
