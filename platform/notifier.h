/*
 * An interface the shell implements for desktop notifications: checking or requesting
 * authorization, each a boolean or an error, and posting one notification.
 */
#pragma once
// Desktop notifications, implemented by the shell.
#include <string>

#include "platform/error.h"

namespace pictavo {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<bool> checkAuthorization() = 0;
  virtual Result<bool> requestAuthorization() = 0;
  virtual Status post(const std::string& identifier, const std::string& title, const std::string& subtitle,
                      const std::string& body) = 0;
};

}  // namespace pictavo
