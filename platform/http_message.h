#pragma once
// Requests a server received and the answers it sends, as plain values, so that request handlers
// are written and tested without an HTTP server library; the server that hosts them converts at
// its edge. (The client side of HTTP has its own types, in http_client.h.)
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace pictavo {

// Header fields in the order set; names compare without regard to case.
class HttpHeaders {
 public:
  // The first value of the field, or "" when it is absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(const std::string& name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct ServerRequest {
  std::string method = "GET";
  std::string path;  // percent-decoded, as servers hand it to handlers
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order given
  HttpHeaders headers;

  // Splits a request target ("/images/a%20b.png?w=100") into a decoded path and query. A bad
  // escape in the path is an error; a query pair with one is dropped.
  static Result<ServerRequest> fromTarget(std::string method, std::string_view target);
  // The first value given for `key`.
  std::optional<std::string> queryValue(std::string_view key) const;
};

// Decodes %XX escapes; with `plusIsSpace`, "+" too (query strings).
Result<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// A regular file opened for an answer, with its size and time as of opening; it stays open for as
// long as an answer refers to it, so what is sent is the file that was checked.
class OpenFile {
 public:
  // Fails with "open <path>: <reason>"; something other than a regular file is refused.
  static Result<std::shared_ptr<const OpenFile>> open(const std::string& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::int64_t size() const { return size_; }
  std::time_t modifiedSeconds() const { return modified_; }
  // `length` bytes from `offset`; fewer only when the file has been cut short since it was opened.
  Result<std::string> read(std::int64_t offset, std::int64_t length) const;
  int descriptor() const { return fd_; }

 private:
  OpenFile(int fd, std::int64_t size, std::time_t modified) : fd_(fd), size_(size), modified_(modified) {}
  int fd_;
  std::int64_t size_;
  std::time_t modified_;
};

// Part of a file sent as the body.
struct FileBody {
  std::shared_ptr<const OpenFile> file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::optional<FileBody> file;  // when set, the body is this part of a file and `body` is empty

  // A plain-text answer: the message and a line feed.
  static ServerResponse text(int status, std::string_view message);
  std::int64_t contentLength() const { return file ? file->length : static_cast<std::int64_t>(body.size()); }
  // The body's bytes, reading the file part when there is one.
  Result<std::string> readBody() const;
};

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when);
// The three date forms HTTP allows; nullopt for anything else.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// Answers a request for a whole file as a file server does. `headers` already carries the
// content type, cache policy and "ETag" that the caller chose; added are "Last-Modified" and
// "Accept-Ranges". Conditional requests are answered from the "ETag" and the modification time
// (304 Not Modified, 412 Precondition Failed); a single byte range gives 206 with "Content-Range",
// an unsatisfiable or malformed one 416, and a request for several ranges the whole file.
ServerResponse serveFileContent(const ServerRequest& request, std::shared_ptr<const OpenFile> file, HttpHeaders headers);

}  // namespace pictavo
