#pragma once
// Told about each result file a pipeline has finished with: saved, cropped, resized and its
// generation details written. The media library's index listens, so new results are found at once.
#include <string>

namespace pictavo {

class ResultObserver {
 public:
  virtual ~ResultObserver() = default;
  // Called on the pipeline's worker thread; must not block for long.
  virtual void resultSaved(const std::string& path) = 0;
};

}  // namespace pictavo
