#pragma once
// The update dialogs' texts, in English and Russian.
#include <string>

namespace pictavo {

struct UpdaterTranslations {
  std::string UpdateAvailableTitle;
  std::string UpdateAvailableMessage;
  std::string WhatsNewLabel;
  std::string UpdatePrompt;
  std::string UpdatingMessage;
  std::string UpdateSuccessMessage;
  std::string UpdateErrorMessageFormat;
  // Appended to the versions when a package manager owns the program; "{url}" is where to get it.
  std::string ManagedInstallNotice;
};

// "ru" gives the Russian texts, anything else the English ones.
const UpdaterTranslations& updaterTranslations(const std::string& language);

}  // namespace pictavo
