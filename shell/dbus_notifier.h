#pragma once
// Desktop notifications through the freedesktop notification service on the session bus. Linux
// has no notion of asking the user for permission, so authorisation is always granted.
#include <string>
#include <utility>

#include "platform/notifier.h"

namespace pictavo {

class DbusNotifier final : public Notifier {
 public:
  // Posts on the user's session bus.
  DbusNotifier() = default;
  // Posts on the bus at `busAddress` ("unix:path=..."), a private bus for example.
  explicit DbusNotifier(std::string busAddress) : busAddress_(std::move(busAddress)) {}

  Result<bool> checkAuthorization() override { return true; }
  Result<bool> requestAuthorization() override { return true; }
  // The title becomes the summary; the subtitle, when given, becomes the first line of the body,
  // since notification servers show the summary on one line and often cut it short. The service
  // has no use for the identifier. A server that does not answer within a few seconds is given up.
  Status post(const std::string& identifier, const std::string& title, const std::string& subtitle,
              const std::string& body) override;

 private:
  std::string busAddress_;
};

}  // namespace pictavo
