#pragma once
#include <string>

#include "platform/error.h"

namespace pictavo {

// Loads KEY=VALUE lines into the process environment without overriding variables already set.
// Understands comments, "export ", single and double quotes (with \n, \t, \" and \\ in double
// quotes) and a " #" comment after an unquoted value.
Status loadDotEnv(const std::string& path);

}  // namespace pictavo
