#pragma once
// Native modal dialogs, implemented by the shell.
#include <functional>
#include <string>
#include <thread>

#include "platform/error.h"

namespace pictavo {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void showError(const std::string& title, const std::string& message) = 0;
  virtual void showInfo(const std::string& title, const std::string& message) = 0;
  virtual bool askYesNo(const std::string& title, const std::string& message) = 0;

  // Runs `work` while a notice (title, message) is shown that needs no answer: the work goes on
  // whether or not the user dismisses it. Returns the work's result. A shell that can keep its
  // window responsive meanwhile overrides this; by default the notice comes from a thread of its
  // own, so the dialogs must outlive that notice.
  virtual Status showProgressWhile(const std::string& title, const std::string& message,
                                   const std::function<Status()>& work) {
    std::thread([this, title, message] { showInfo(title, message); }).detach();
    return work();
  }
};

}  // namespace pictavo
