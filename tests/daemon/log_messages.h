#pragma once
// The messages of the log records captured so far, without the "In <file>, line <n>: "
// that the log call puts before each, concatenated in order. Takes the records.

#include <string>

#include "common/log_capture.h"

namespace test {

inline std::string log_messages(syslog_capture& capture) {
    std::string out;
    for (auto& record : capture.take()) {
        std::string text = record.text;
        const std::size_t line = text.find(", line ");
        if (text.rfind("In ", 0) == 0 && line != std::string::npos) {
            const std::size_t colon = text.find(": ", line);
            if (colon != std::string::npos) text.erase(0, colon + 2);
        }
        out += text;
    }
    return out;
}

}  // namespace test
