/*
 * Stores uploaded files in a map guarded by one mutex, keyed by an MD5 digest computed through
 * OpenSSL's EVP interface. put computes the digest before taking the lock, so hashing runs outside
 * it. Entries are shared pointers to const files, so a file returned by get stays valid after a
 * later clear or a replacing put.
 */
#include "tools/standin/storage_store.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace pictavo::standin {

std::string md5Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two digits, high nibble first: 0xA5 gives "a5", so a 16-byte MD5 digest
    // becomes 32 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string StorageStore::put(std::string bytes, std::string filename, std::string contentType) {
  std::string md5 = md5Hex(bytes);
  auto file = std::make_shared<const StoredFile>(StoredFile{md5, std::move(filename), std::move(contentType), std::move(bytes)});
  std::lock_guard lock(mutex_);
  files_[md5] = std::move(file);
  return md5;
}

bool StorageStore::has(const std::string& md5) const {
  std::lock_guard lock(mutex_);
  return files_.contains(md5);
}

std::shared_ptr<const StoredFile> StorageStore::get(const std::string& md5) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(md5);
  return it == files_.end() ? nullptr : it->second;
}

void StorageStore::clear() {
  std::lock_guard lock(mutex_);
  files_.clear();
}

}  // namespace pictavo::standin
