#pragma once

// The body of a function that a C library calls back: an SQL function, a
// tokenizer callback, a handler or hook of SQLite, a transfer's write
// callback, an exit handler. A C++ exception must never unwind through the
// library's frames (which would leave its state half-changed), so each such
// function runs its body in c_callback, and the library gets the value it
// takes for a failure.

#include <exception>
#include <new>
#include <utility>

namespace vantu {

// What `body()` returns, or `on_fault` when it throws (`on_no_memory` when
// it throws std::bad_alloc). Where `kept` is given, the exception is kept
// there too, so that the C++ code that called the library can throw it again
// once the library has returned.
template <class R, class Body>
R c_callback(R on_fault, R on_no_memory, Body&& body, std::exception_ptr* kept = nullptr) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        if (kept != nullptr) *kept = std::current_exception();
        return on_no_memory;
    } catch (...) {
        if (kept != nullptr) *kept = std::current_exception();
        return on_fault;
    }
}

}  // namespace vantu
