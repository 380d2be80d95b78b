#pragma once
// Native modal dialogs, implemented by the shell.
#include <string>

namespace pictavo {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void showError(const std::string& title, const std::string& message) = 0;
  virtual void showInfo(const std::string& title, const std::string& message) = 0;
  virtual bool askYesNo(const std::string& title, const std::string& message) = 0;
};

}  // namespace pictavo
