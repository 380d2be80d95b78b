#pragma once
// The storage service's files, kept in memory and keyed by the MD5 digest of their content.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pictavo::standin {

struct StoredFile {
  std::string md5;
  std::string filename;
  std::string contentType;
  std::string bytes;
};

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits.
std::string md5Hex(std::string_view bytes);

class StorageStore {
 public:
  // Keeps the bytes under their digest (a second upload of the same content replaces the first,
  // as the real service does) and returns the digest.
  std::string put(std::string bytes, std::string filename, std::string contentType);
  bool has(const std::string& md5) const;
  std::shared_ptr<const StoredFile> get(const std::string& md5) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const StoredFile>> files_;
};

}  // namespace pictavo::standin
