/*
 * Picks the update dialogs' texts for a language from two fixed tables.
 */
#include "backend/updater_translations.h"

namespace pictavo {

const UpdaterTranslations& updaterTranslations(const std::string& language) {
  // Both tables are function statics, built once on first call, so the returned reference stays
  // valid for the rest of the program. Their strings follow the struct's member order, which
  // aggregate initialisation relies on. The placeholders {current}, {new}, {error} and {url} are
  // filled in by the callers.
  static const UpdaterTranslations en{
      "Update Available",
      "A new version of Pictavo is available!\n\nCurrent version: {current}\nNew version: {new}",
      "\n\nWhat's New:\n",
      "\n\nThe update will be installed automatically.\nWould you like to continue?",
      "Updating Pictavo...\n\nPlease DO NOT CLOSE this window.\nThis may take a few seconds.",
      "Update installed successfully!\n\nThe application will now restart.",
      "Failed to install update:\n\n{error}",
      "\n\nThis copy of Pictavo was installed by a package manager and cannot update itself.\n"
      "Get the new version from your package manager or from:\n{url}",
  };
  static const UpdaterTranslations ru{
      "Доступно обновление",
      "Доступна новая версия Pictavo!\n\nТекущая версия: {current}\nНовая версия: {new}",
      "\n\nЧто нового:\n",
      "\n\nОбновление будет установлено автоматически.\nХотите продолжить?",
      "Обновление Pictavo...\n\nПожалуйста, НЕ ЗАКРЫВАЙТЕ это окно.\nЭто займет меньше минуты.",
      "Обновление успешно установлено!\n\nНажмите OK для запуска.",
      "Ошибка при установке обновления:\n\n{error}",
      "\n\nЭта копия Pictavo установлена менеджером пакетов и не может обновиться сама.\n"
      "Получите новую версию через менеджер пакетов или по адресу:\n{url}",
  };
  // Only the exact code "ru" selects the Russian table, so "ru_RU" or "RU" get English, and
  // callers pass the bare code.
  return language == "ru" ? ru : en;
}

}  // namespace pictavo
