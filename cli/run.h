#pragma once
// The batch commands ("pictavo generate|transform|video ..."): a batch through the application's
// own services, settings, service key and job journal, with no window, page or server.
#include <string>
#include <vector>

namespace pictavo::cli {

// `args` without the program's name, the command first; returns the process's exit status.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace pictavo::cli
