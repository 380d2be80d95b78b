#pragma once
// The clip returned by every finished video operation: fixtures/sample.mp4, compiled into the
// program by a build step so the stand-in runs on its own.
#include <string_view>

namespace pictavo::standin {

std::string_view sampleVideoBytes();

}  // namespace pictavo::standin
