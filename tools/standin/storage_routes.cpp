// The storage service: existence check and multipart upload, files keyed by their MD5 digest.
#include <httplib.h>

#include "tools/standin/standin.h"

namespace pictavo::standin {

void addStorageRoutes(httplib::Server& server, StandIn& standin) {
  // Registered as GET; the library answers HEAD through GET routes and drops the body.
  server.Get(R"(/exists/([^/]+))", [&standin](const httplib::Request& req, httplib::Response& res) {
    const std::string digest = req.matches[1];
    serveEndpoint(standin, "exists", req.method + " /exists", req, res, digest, [&] {
      standin.stats.countExistsCheck();
      res.status = standin.storage.has(digest) ? 200 : 404;
    });
  });

  server.Post("/upload", [&standin](const httplib::Request& req, httplib::Response& res) {
    const bool hasFile = req.has_file("file");
    const httplib::MultipartFormData part = hasFile ? req.get_file_value("file") : httplib::MultipartFormData{};
    nlohmann::json record = nullptr;
    if (hasFile) {
      record = {{"filename", part.filename}, {"content_type", part.content_type}, {"size", part.content.size()}};
    }
    serveEndpoint(standin, "upload", "POST /upload", req, res, record, [&] {
      if (!hasFile) return answerText(res, 400, "missing multipart part \"file\"");
      const std::string md5 = standin.storage.put(part.content, part.filename, part.content_type);
      standin.stats.recordUpload(md5, part.filename, part.content_type, part.content.size());
      answerJson(res, 200, {{"success", true}, {"hash", md5}});
    });
  });
}

}  // namespace pictavo::standin
