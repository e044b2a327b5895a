/*
 * Plays the sign-in and upload side of OneDrive in memory: the token endpoint hands out a bearer
 * token, a file arrives in one PUT or through an upload session, and a link can then be made for
 * it. Both upload paths end in store(), which files the bytes under their path and issues the item
 * id that create_link() looks up, so a link needs an upload first and a chunk needs an open
 * session. The maps, the chunk log and the id counter are shared under mu_. Handlers holding mu_
 * report faults through violation_unlocked(); token(), which takes no lock, uses expect().
 */
#include "fakes/fake_onedrive.h"

#include <cstdint>
#include <regex>

#include "fakes/fake_token_printers.h"

namespace tovrane::testkit {
using json = nlohmann::json;

namespace {

// 4,194,304 bytes; a body of exactly this size still passes, since the check is for more.
constexpr std::uintmax_t kSimpleUploadLimit = 4u * 1024 * 1024;  // Graph: PUT .../content takes up to 4 MB
constexpr std::uintmax_t kChunkUnit = 320u * 1024;               // session chunks: multiples of 320 KiB
// Equal to 192 units of 320 KiB, so a chunk of the full size meets both rules.
constexpr std::uintmax_t kChunkMax = 60u * 1024 * 1024;          // and at most 60 MiB each

}  // namespace

// No fixed header value goes to the base, because authorized() decides by path which credentials
// count.
FakeOneDrive::FakeOneDrive(std::string client_id, std::string client_secret, std::string refresh_token)
    : FakeApi("authorization", ""),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      refresh_token_(std::move(refresh_token)) {
  route("POST", "/common/oauth2/v2.0/token", [this](const Recorded& r) { return token(r); });
  // The file path sits in the middle of the address, so one wildcard takes them all and
  // item_route() tells the actions apart by what follows the last ":/".
  route("PUT", "/v1.0/me/drive/root:*", [this](const Recorded& r) { return item_route(r); });
  route("POST", "/v1.0/me/drive/root:*", [this](const Recorded& r) { return item_route(r); });
  route("PUT", "/up/*", [this](const Recorded& r) { return session_put(r); });
  route("POST", "/v1.0/me/drive/items/*", [this](const Recorded& r) { return create_link(r); });
}

void FakeOneDrive::redirect_all() const {
  redirect(kTokenHost);
  redirect(kGraphHost);
  // The uploadUrl given out by item_route() is on sn3302.up.1drv.com, which this wildcard covers;
  // without it chunks would head for the real host.
  redirect(kUploadHosts);
}

bool FakeOneDrive::authorized(const Recorded& rec) const {
  // The token endpoint authenticates by its form; a session address by itself (Graph refuses a
  // bearer token there); every Graph call needs the access token.
  if (rec.path.rfind("/common/", 0) == 0) return true;
  if (rec.path.rfind("/up/", 0) == 0) return rec.header("authorization").empty();
  // No expiry is tracked: the token stays good however much time passes after token() issued it.
  return rec.header("authorization") == "Bearer " + access_token_;
}

// Mistakes in the form's shape are recorded and the request goes on; wrong credentials get the
// error reply a client has to handle, and no violation is recorded for them here.
Reply FakeOneDrive::token(const Recorded& rec) {
  // Just the start is compared, so a charset parameter after the type is accepted.
  expect(rec.header("content-type").rfind("application/x-www-form-urlencoded", 0) == 0,
         "token: body is not form-encoded");
  auto f = form_fields(rec.body);
  expect(f["grant_type"] == "refresh_token", "token: grant_type is not refresh_token");
  expect(f["scope"] == "Files.ReadWrite offline_access", "token: scope is '" + f["scope"] + "'");
  if (f["client_id"] != client_id_ || f["client_secret"] != client_secret_)
    return Reply::json({{"error", "invalid_client"}, {"error_description", "AADSTS7000215: Invalid client secret."}},
                       401);
  if (f["refresh_token"] != refresh_token_)
    return Reply::json({{"error", "invalid_grant"}, {"error_description", "AADSTS70000: refresh token expired."}}, 400);
  // The refresh token comes back unchanged, so a client may keep its old one or save this one.
  return Reply::json({{"token_type", "Bearer"},
                      {"scope", "Files.ReadWrite"},
                      {"expires_in", 3600},
                      {"access_token", access_token_},
                      {"refresh_token", refresh_token_}});
}

// The caller must hold mu_. A second upload to the same path replaces the bytes but gets a new id,
// and the earlier id still leads to that path.
Reply FakeOneDrive::store(const std::string& path, std::string bytes, int status) {
  std::string id = "ITEM" + std::to_string(next_id_++);
  items_[id] = path;
  // Read before the move below, which leaves bytes without a dependable size.
  const auto size = bytes.size();
  files_[path] = std::move(bytes);
  // "prints/a.png" gives "a.png"; a path without a slash is its own name.
  auto name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  return Reply::json({{"id", id}, {"name", name}, {"size", size}, {"file", json::object()}}, status);
}

Reply FakeOneDrive::item_route(const Recorded& rec) {
  static const std::string root = "/v1.0/me/drive/root:/";
  std::lock_guard lock(mu_);
  // Searched from the end, so the action is what follows the last ":/". In
  // "/v1.0/me/drive/root:/prints/a.png:/content" the colon is at 33 and root is 21 long, which
  // leaves the 12 characters "prints/a.png". With no second ":/" the search finds root's own colon
  // at 19, below 21, and the address is refused.
  const auto colon = rec.path.rfind(":/");
  if (rec.path.rfind(root, 0) != 0 || colon == std::string::npos || colon < root.size()) {
    violation_unlocked(rec.method + " " + rec.path + ": not a drive item address");
    return error(400, "invalidRequest");
  }
  const auto path = rec.path.substr(root.size(), colon - root.size());
  const auto action = rec.path.substr(colon + 2);
  // An address such as "prints//a.png" is recorded as a violation, yet the request is still
  // carried out; the same goes for the size and length checks below.
  if (!path.empty() && (path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos))
    violation_unlocked("item path '" + path + "' has an empty segment");
  if (rec.method == "PUT" && action == "content") {
    if (rec.body.size() > kSimpleUploadLimit)
      violation_unlocked("simple upload of " + std::to_string(rec.body.size()) + " bytes (limit 4 MB)");
    if (rec.header("content-length") != std::to_string(rec.body.size()))
      violation_unlocked("simple upload: Content-Length differs from the body");
    return store(path, rec.body, 201);
  }
  if (rec.method == "POST" && action == "createUploadSession") {
    auto body = rec.json();
    // The shape is tested first because indexing a body that is not an object would throw.
    if (!body.is_object() || !body.contains("item") ||
        body["item"].value("@microsoft.graph.conflictBehavior", "") != "replace")
      violation_unlocked("createUploadSession without conflictBehavior replace: " + rec.body);
    // Sessions and items draw on one counter: if the first session is SESS1, the file it completes
    // becomes ITEM2.
    std::string id = "SESS" + std::to_string(next_id_++);
    // A total of 0 means not yet known; the first chunk sets it.
    sessions_[id] = Session{path, "", 0};
    return Reply::json({{"uploadUrl", "https://sn3302.up.1drv.com/up/" + id},
                        {"expirationDateTime", "2026-12-16T10:00:00Z"},
                        {"nextExpectedRanges", {"0-"}}});
  }
  violation_unlocked(rec.method + " " + rec.path + ": unknown action");
  return error(400, "invalidRequest");
}

Reply FakeOneDrive::session_put(const Recorded& rec) {
  std::lock_guard lock(mu_);
  const auto id = rec.path.substr(4);
  auto it = sessions_.find(id);
  // A finished session is erased, so a chunk sent after the last one lands here too.
  if (it == sessions_.end()) return error(404, "itemNotFound");
  auto& s = it->second;
  static const std::regex range_re(R"(bytes (\d+)-(\d+)/(\d+))");
  std::smatch m;
  const auto range = rec.header("content-range");
  if (!std::regex_match(range, m, range_re)) {
    violation_unlocked("chunk without a valid Content-Range: '" + range + "'");
    return error(400, "invalidRange");
  }
  const std::uintmax_t first = std::stoull(m[1]), last = std::stoull(m[2]), total = std::stoull(m[3]);
  const auto length = rec.body.size();
  // Logged before the checks, so chunks() also holds chunks that are then refused with 416.
  chunks_.emplace_back(first, length);
  if (s.total == 0) s.total = total;
  bool ok = true;
  // Runs on after a failure, so one bad chunk reports all its faults and not just the first.
  auto check = [&](bool condition, const std::string& what) {
    if (!condition) violation_unlocked(what);
    ok = ok && condition;
  };
  check(total == s.total, "Content-Range total changed from " + std::to_string(s.total));
  // Chunks are simply appended, so a gap or an overlap would corrupt the stored file.
  check(first == s.received.size(),
        "chunk starts at " + std::to_string(first) + ", expected " + std::to_string(s.received.size()));
  // The last position is inclusive: "bytes 0-327679/400000" needs 327,680 bytes. Testing last >=
  // first beforehand keeps the unsigned subtraction from wrapping.
  check(last >= first && last - first + 1 == length,
        "Content-Range " + range + " does not match a body of " + std::to_string(length));
  check(rec.header("content-length") == std::to_string(length), "chunk Content-Length differs from the body");
  check(rec.header("content-type").rfind("application/x-www-form-urlencoded", 0) != 0,
        "chunk labelled as a form: a file's bytes go as they are");
  check(length <= kChunkMax, "chunk larger than 60 MiB");
  // The chunk that reaches the total may have any length: after the one above, "bytes
  // 327680-399999/400000" carries 72,320 bytes and passes.
  check(last + 1 >= total || length % kChunkUnit == 0,
        "a chunk before the last is not a multiple of 320 KiB: " + std::to_string(length));
  // Nothing has been appended yet, so the client can send the chunk again from the same offset.
  if (!ok) return error(416, "invalidRange");
  s.received += rec.body;
  if (s.received.size() < s.total)
    return Reply::json({{"expirationDateTime", "2026-12-16T10:00:00Z"},
                        {"nextExpectedRanges", {std::to_string(s.received.size()) + "-"}}},
                       202);
  // The session is moved out first, because erasing the entry ends the life of what s refers to.
  auto session = std::move(s);
  sessions_.erase(it);
  return store(session.path, std::move(session.received), 201);
}

Reply FakeOneDrive::create_link(const Recorded& rec) {
  std::lock_guard lock(mu_);
  auto parts = path_parts(rec.path);  // v1.0 me drive items <id> createLink
  if (parts.size() != 6 || parts[5] != "createLink") {
    violation_unlocked("POST " + rec.path + ": not createLink");
    return error(400, "invalidRequest");
  }
  auto item = items_.find(parts[4]);
  if (item == items_.end()) return error(404, "itemNotFound");
  auto body = rec.json();
  // A wrong body is recorded, but the link is still given, always as an anonymous view link.
  if (!body.is_object() || body.value("type", "") != "view" || body.value("scope", "") != "anonymous")
    violation_unlocked("createLink body is not type view, scope anonymous: " + rec.body);
  return Reply::json({{"id", "perm-" + parts[4]},
                      {"roles", {"read"}},
                      {"link", {{"type", "view"}, {"scope", "anonymous"}, {"webUrl", web_url_for(item->second)}}}},
                     201);
}

std::string FakeOneDrive::web_url_for(const std::string& path) {
  std::string slug;
  // The cast is needed because isalnum is undefined for negative char values, which UTF-8 bytes
  // can be.
  for (char c : path) slug += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  return "https://1drv.ms/u/s!" + slug;
}

// Returns a copy made under the lock, so later requests don't change what the caller holds.
std::map<std::string, std::string> FakeOneDrive::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

std::vector<std::pair<std::uintmax_t, std::uintmax_t>> FakeOneDrive::chunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}

}  // namespace tovrane::testkit
