/*
 * Defines the method-name strings once for the whole program, so that code writing or comparing a
 * method shares one spelling. They are std::string objects built during static initialization, so
 * an initializer in another source file must not count on them being ready.
 */
#include "httprtsp/command.h"

namespace httprtsp::command {
const std::string get = "GET";
const std::string head = "HEAD";
const std::string put = "PUT";
const std::string post = "POST";
// The identifier differs from its text because delete is a C++ keyword.
const std::string del = "DELETE";
const std::string link = "LINK";
const std::string unlink = "UNLINK";
const std::string update = "UPDATE";
const std::string options = "OPTIONS";
const std::string describe = "DESCRIBE";
const std::string announce = "ANNOUNCE";
const std::string setup = "SETUP";
const std::string play = "PLAY";
const std::string pause = "PAUSE";
const std::string teardown = "TEARDOWN";
const std::string get_parameter = "GET_PARAMETER";
const std::string set_parameter = "SET_PARAMETER";
const std::string redirect = "REDIRECT";
const std::string record = "RECORD";
}  // namespace httprtsp::command
