#pragma once
// Takes chosen files of the library out of the output folder: copies into a folder, or one ZIP
// archive, and optionally a contact sheet (a PDF of thumbnails with each file's name, rating and
// prompt under it). Files are copied byte for byte, so the details and marks written into them go
// along. Every file made is finished under a temporary name and then renamed, so a name in the
// destination only ever holds a whole copy, archive or sheet.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.h"

namespace pictavo {

// One file to export, already found inside the output folder by its caller.
struct ExportItem {
  std::string ID;    // what the answer names the file by
  std::string Path;  // the file
  std::string Name;  // its name, in the output folder and in the export
  std::int64_t Rating = 0;
  std::string Flag;  // "pick", "reject" or "" (none)
  std::string Prompt;
};

enum class ExportForm { Folder, Zip };

struct ExportRequest {
  ExportForm Form = ExportForm::Folder;
  // The folder (made when missing), or the archive's path (replaced when it exists). For a folder, a
  // name already taken there gets " (2)", " (3)", ... before its extension: nothing is overwritten.
  std::string Destination;
  // The contact sheet's path ("" for none); replaced when it exists.
  std::string SheetPath;
};

struct ExportFileResult {
  std::string ID;
  bool Success = false;
  std::string Error;
};

struct ExportOutcome {
  std::vector<ExportFileResult> Results;  // one per item, in order
  std::int64_t Exported = 0;
  std::string Destination;
  std::string Sheet;  // "" when none was asked for
};

// Called after each file with the count done and the total.
using ExportProgress = std::function<void(std::size_t done, std::size_t total)>;

// A file that cannot be read fails alone; a destination that cannot be written fails the export
// ("export: ..."). Once `cancel` fires no further file is taken and the export fails with
// "export: cancelled", leaving no archive or sheet behind (files already copied stay).
Result<ExportOutcome> exportFiles(const std::vector<ExportItem>& items, const ExportRequest& request,
                                  std::stop_token cancel = {}, const ExportProgress& progress = {});

// The contact sheet alone: A4 pages of kSheetColumns x kSheetRows thumbnails, in the items' order.
// A file that cannot be shown (a video, a damaged picture) gets an empty frame with its name.
inline constexpr int kSheetColumns = 4;
inline constexpr int kSheetRows = 5;
Status drawContactSheet(const std::vector<ExportItem>& items, const std::string& pdfPath, std::stop_token cancel = {});

}  // namespace pictavo
