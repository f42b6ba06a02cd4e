#pragma once

namespace vantu {

// A broken internal invariant: print the message and stop the process.
[[noreturn]] void invariant_failed(const char* message);

}  // namespace vantu

