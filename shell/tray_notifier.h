#pragma once
// Desktop notifications as balloon messages of a system tray icon; on macOS Qt hands these to the
// notification centre, which asks the user for permission the first time. Used where no session
// bus carries the freedesktop notification service.
#include <memory>
#include <string>

#include "platform/notifier.h"

namespace pictavo {

class GuiCaller;

class TrayNotifier final : public Notifier {
 public:
  // The icon is made on the GUI thread that `gui` serves, the first time it is needed.
  explicit TrayNotifier(GuiCaller& gui);
  ~TrayNotifier() override;

  // Authorised once the icon is up and the system shows its messages.
  Result<bool> checkAuthorization() override;
  // Puts the icon up; the system asks the user on the first message where it asks at all.
  Result<bool> requestAuthorization() override;
  // The subtitle, when given, becomes the message's first line.
  Status post(const std::string& identifier, const std::string& title, const std::string& subtitle,
              const std::string& body) override;

 private:
  struct Icon;
  GuiCaller& gui_;
  std::unique_ptr<Icon> icon_;  // touched on the GUI thread only
};

// The notifier for this session: the freedesktop service when the session bus (or the bus at
// `busAddress`) can be reached, the system tray otherwise.
std::unique_ptr<Notifier> makeDesktopNotifier(GuiCaller& gui, const std::string& busAddress = {});

}  // namespace pictavo
