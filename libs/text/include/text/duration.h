#pragma once

#include <chrono>
#include <string>

namespace text {

// A duration in its largest whole unit with the fraction trimmed: "1.5s", "20.5ms", "300µs", "12ns".
std::string short_duration(std::chrono::nanoseconds d);

}  // namespace text
