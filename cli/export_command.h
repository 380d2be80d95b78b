#pragma once
// "pictavo export": the files of the output folder (or --from DIR) whose marks pass the filter,
// copied into a folder or one ZIP archive, with a contact sheet on request. The marks are read from
// the files themselves, so the export needs no running program and no index.
#include <string>
#include <string_view>
#include <vector>

namespace pictavo::cli {

bool isExportCommand(std::string_view arg);

// `args` without the program's name, the command first. Returns 0 when every chosen file was
// exported (or none matched), 1 when any failed or the destination could not be written, 2 for bad
// usage.
int runExportCommand(const std::vector<std::string>& args, int outFd, int errFd);

}  // namespace pictavo::cli
