#pragma once
// "pictavo rate --rating N FILE..." and "pictavo flag --pick|--reject|--none FILE...": ratings and
// flags written into the files, where the library (and other photo tools) read them.
#include <string>
#include <string_view>
#include <vector>

namespace pictavo::cli {

bool isMarksCommand(std::string_view arg);

// `args` without the program's name, the command first. Every file is tried; each one that fails is
// named on `errFd` with its reason. Returns 0 when all were marked, 1 when any failed, 2 for bad usage.
int runMarksCommand(const std::vector<std::string>& args, int outFd, int errFd);

}  // namespace pictavo::cli
