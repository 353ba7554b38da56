/*
 * Declares the names as extern constants with a single definition in command.cpp, so that
 * includers refer to the same string objects; without extern, a const at namespace scope would
 * have internal linkage and need an initializer here.
 */
#pragma once
// Method names of HTTP and RTSP requests.

#include <string>

namespace httprtsp::command {
extern const std::string get;
extern const std::string head;
extern const std::string put;
extern const std::string post;
extern const std::string del;
extern const std::string link;
extern const std::string unlink;
extern const std::string update;
extern const std::string options;
extern const std::string describe;
extern const std::string announce;
extern const std::string setup;
extern const std::string play;
extern const std::string pause;
extern const std::string teardown;
extern const std::string get_parameter;
extern const std::string set_parameter;
extern const std::string redirect;
extern const std::string record;
}  // namespace httprtsp::command
