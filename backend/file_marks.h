#pragma once
// Ratings and flags kept inside the media files themselves, in the XMP fields photo managers read:
//   xmp:Rating 1-5          the rating (0: no rating property)
//   xmp:Rating -1           a rejected file (it then has no rating of its own)
//   xmp:Label "Pick"        a picked file
// PNG keeps the XMP packet in its "XML:com.adobe.xmp" text, JPEG in APP1, WebP in its "XMP " chunk,
// MP4 in a top-level "uuid" box (BE7ACFCB-97A9-42E8-9C71-999491E3AFAC) that also carries the IPTC
// digital source type. Writing changes only those fields: the image data, every other XMP property
// and every other metadata item stay as they are; the file is replaced atomically.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace pictavo {

enum class MarkFlag { None, Pick, Reject };

struct FileMarks {
  int rating = 0;  // 0-5
  MarkFlag flag = MarkFlag::None;
  bool operator==(const FileMarks&) const = default;
};

inline constexpr int kMaxRating = 5;

// "none", "pick", "reject"
std::string_view flagName(MarkFlag flag);
std::optional<MarkFlag> flagFromName(std::string_view name);

// The marks of a PNG, JPEG, WebP or MP4 file (by its content); a file without them reads as rating
// 0, flag none. Only the metadata is read, under the details reader's byte budget. Errors: the
// read failure, a file of another kind, an XMP packet over the budget or one that does not parse.
Result<FileMarks> readFileMarks(const std::string& path);

// The marks of an XMP packet. Errors: a packet that is not XMP (or declares a document type).
Result<FileMarks> marksFromXmp(const std::string& packet);

// Writes `marks` into the file (PNG, JPEG, WebP or MP4, by extension and content). A rating above 0
// given with the reject flag is not stored (a rejected file is -1). A file whose metadata cannot be
// read (damaged, or an XMP packet that does not parse) is left as it is, with an error.
Status writeFileMarks(const std::string& path, const FileMarks& marks);
// The same with the marks the file has, changed by `change`, read and written in one pass; the
// marks stored go to `written` when given.
Status updateFileMarks(const std::string& path, const std::function<void(FileMarks&)>& change,
                       FileMarks* written = nullptr);

}  // namespace pictavo
