#pragma once
// A file opened for reading that is known to be a plain file. Readers of pictures and clips open
// files that anyone may have replaced between listing the folder and opening them: a FIFO put in a
// picture's place would hold a blocking open (and then every read) for good, and a device could
// be read without end. So the open does not block, and the file is checked after it is open.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.h"

namespace pictavo {

class RegularFile {
 public:
  // Errors: "open <path>: <reason>", "stat <path>: <reason>", "<path> is not a regular file".
  static Result<RegularFile> open(const std::string& path);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int fd() const { return fd_; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }
  // Exactly `count` bytes at `offset`; "unexpected end of file" when the file ends first. Read
  // errors are "read <path>: <reason>".
  Result<std::string> read(std::uint64_t offset, std::size_t count) const;
  // Up to `count` bytes at `offset`: fewer only where the file ends.
  Result<std::string> readUpTo(std::uint64_t offset, std::size_t count) const;

 private:
  RegularFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

}  // namespace pictavo
