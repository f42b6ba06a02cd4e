#pragma once

// Inside the logger: how a formatted record reaches its sink or the logging
// thread (log_delivery.cpp).

#include <string>

#include "vantu/types/log.hpp"

namespace vantu {

// `body` is the record without its time stamp and line end: "LEVEL target:
// message fields". Leaves out repeats, stamps it and hands it on.
void deliver_log_record(LogLevel level, std::string body);

}  // namespace vantu
