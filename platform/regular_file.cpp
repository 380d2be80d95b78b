/*
 * Holds a read-only descriptor of a regular file, with its path and the size taken at open. Reads
 * use pread at explicit offsets, so they move no shared file position and const callers do not
 * disturb each other. Moves hand the descriptor over and leave -1 behind, which the destructor
 * skips.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace pictavo {

Result<RegularFile> RegularFile::open(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or device, which the S_ISREG check then
  // refuses; O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  // The descriptor is wrapped before fstat, so each early return below closes it through the
  // destructor.
  RegularFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  // The size is fixed here; later growth or truncation of the file is not seen.
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

Result<std::string> RegularFile::readUpTo(std::uint64_t offset, std::size_t count) const {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read " + path_ + ": " + errnoText(errno));
    // A zero read is end of file, so the result comes back shorter than count; read turns that
    // shortfall into an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

Result<std::string> RegularFile::read(std::uint64_t offset, std::size_t count) const {
  PICTAVO_TRY_ASSIGN(std::string out, readUpTo(offset, count));
  if (out.size() < count) return fail("unexpected end of file");
  return out;
}

}  // namespace pictavo
