#pragma once
// Lines the device layer writes straight to the system log (info) and standard output,
// outside the common log format: the stream-record checks and the link helpers.

namespace ravenna {
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace ravenna
