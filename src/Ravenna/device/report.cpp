/*
 * Formats each message once into a fixed stack buffer, then hands the same text to both outputs.
 */
#include "Ravenna/device/report.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "tools/limits.h"
#include "tools/log.h"

void ravenna::report(const char* format, ...) {
    char buf[tools::limits::log_record_size];
    va_list ap;
    va_start(ap, format);
    // Text beyond the buffer is cut, keeping the terminating null.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    tools::write_syslog(LOG_INFO, buf);
    std::fputs(buf, stdout);
    // Piped standard output is block-buffered, so without this lines would appear late.
    std::fflush(stdout);
}
