#pragma once
// A fake of the Microsoft identity platform's token endpoint and of the Microsoft Graph drive
// routes a file upload uses: the simple PUT, upload sessions with their Content-Range chunks,
// and createLink. Point kTokenHost, kGraphHost and kUploadHosts at it. Every request is checked
// as Graph's reference describes; what differs is a violation.
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_api.h"

namespace tovrane::testkit {

class FakeOneDrive : public FakeApi {
 public:
  static constexpr const char* kTokenHost = "login.microsoftonline.com";
  static constexpr const char* kGraphHost = "graph.microsoft.com";
  static constexpr const char* kUploadHosts = "*.up.1drv.com";

  FakeOneDrive(std::string client_id = "od-client", std::string client_secret = "od-secret",
               std::string refresh_token = "od-refresh");
  void redirect_all() const;

  // The drive's files by path ("prints/a.png"), as stored.
  std::map<std::string, std::string> files() const;
  // Chunk PUTs of upload sessions: {offset, length} in the order they came.
  std::vector<std::pair<std::uintmax_t, std::uintmax_t>> chunks() const;
  // The webUrl createLink answers for an item that lives at this path.
  static std::string web_url_for(const std::string& path);

 protected:
  bool authorized(const Recorded& rec) const override;

 private:
  struct Session {
    std::string path;
    std::string received;
    std::uintmax_t total = 0;
  };
  Reply token(const Recorded& rec);
  Reply item_route(const Recorded& rec);  // ":/content" and ":/createUploadSession"
  Reply session_put(const Recorded& rec);
  Reply create_link(const Recorded& rec);
  Reply store(const std::string& path, std::string bytes, int status);

  std::string client_id_, client_secret_, refresh_token_;
  const std::string access_token_ = "od-access-1";
  std::map<std::string, std::string> files_;  // path -> bytes
  std::map<std::string, std::string> items_;  // id -> path
  std::map<std::string, Session> sessions_;   // id -> session
  std::vector<std::pair<std::uintmax_t, std::uintmax_t>> chunks_;
  int next_id_ = 1;
};

}  // namespace tovrane::testkit
