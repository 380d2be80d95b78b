#pragma once
// File system helpers whose errors read "<operation> <path>: <reason>".
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace pictavo {

// The system's text for an errno value, starting lower-case ("permission denied").
std::string errnoText(int err);

Result<std::string> readFile(const std::string& path);
// Creates the folder and every missing parent with `mode` (before the umask).
Status makeDirectories(const std::string& path, mode_t mode);

// Flushed: the content is on disk before the rename (survives a power cut; costs a disk flush).
// Replaced: the rename alone makes the replacement atomic for every reader and against a crash of
// this process, which is what results and cache entries need at batch speed.
enum class Durability { Flushed, Replaced };

// Replaces `path` with `data` so that readers see either the old or the whole new content:
// a temporary file in the same folder is written and renamed over the target.
// The result has exactly `mode` as its permissions.
Status writeFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                           Durability durability = Durability::Flushed);

// Whether `file` (a bare file name) is a temporary file of writeFileAtomically: "." + the target's
// name + ".tmp-" + 16 hex digits; for the target `target` only, unless it is empty. A process killed
// mid-write leaves such a file behind.
bool isAtomicTemporaryName(std::string_view file, std::string_view target = {});

// Writes all of `data` to `fd`, going on after interrupted or partial writes; false on an error,
// with errno set.
bool writeAll(int fd, std::string_view data);

enum class FileKind { Missing, Directory, Regular, Other, Inaccessible };
struct FileStatus {
  FileKind kind = FileKind::Missing;
  int error = 0;  // errno when the look-up itself failed (Inaccessible)
};
FileStatus statFile(const std::string& path);

}  // namespace pictavo
