#pragma once
// Finding a result a task already saved, so that a resumed job never pays twice for a file written
// just before the program ended.
#include <string>

#include "platform/clock.h"

namespace pictavo {

enum class ResultKind { Image, Video };

// The file `prefix`.<extension> in `folder`, for each extension the pipelines save `kind` under,
// that is a plain file modified at or after `notBefore` and reads whole: a picture starts with its
// format's signature and ends with its format's closing bytes (PNG's IEND chunk, JPEG's end
// marker, GIF's trailer, WebP's RIFF length), an MP4's boxes fill the file. Only the ends are read,
// so thousands of large results are checked in moments. "" when there is none (a file cut short
// included, and a format that cannot be checked, which is then sent again).
std::string findWholeResult(const std::string& folder, const std::string& prefix, ResultKind kind,
                            Clock::TimePoint notBefore);

// Whether `folder` holds a file `prefix`.<extension> under any extension a `kind` result is saved
// under, whole or not.
bool hasResultNamed(const std::string& folder, const std::string& prefix, ResultKind kind);

}  // namespace pictavo
