#include "web/http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "web/app_log.h"
#include "web/body_shares.h"
#include "web/router.h"
#include "web/text_util.h"
#include "web/trusted_proxies.h"
#include "shared/client_network.h"
#include "shared/tovrane_utils.h"

namespace tovrane::web {

namespace {

using text::trim;

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Where a request header ends: just past its blank line ("\r\n\r\n", or a blank line that a
// bare line feed ends, which is refused once found), npos while incomplete.
std::size_t header_end(std::string_view buf) {
  for (auto at = buf.find('\n'); at != std::string_view::npos; at = buf.find('\n', at + 1)) {
    if (at + 1 < buf.size() && buf[at + 1] == '\n') return at + 2;
    if (at + 2 < buf.size() && buf[at + 1] == '\r' && buf[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

bool header_complete(const std::string& buf) { return header_end(buf) != std::string_view::npos; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A character of a method or field name (an HTTP token).
bool token_char(unsigned char c) {
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A control character other than a tab (NUL, CR and LF among them).
bool control_char(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

enum class BodyKind { none, length, chunked };

// The methods the server routes; cpp-httplib reads a body only for the last four.
bool known_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}
bool bodyless_method(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// What the gate needs of a request header, read the one way a strict reader reads it: the
// framing of the body, whether the client waits for "100 Continue", or why the header is
// refused; and where it is read alike in another form that cpp-httplib and the routes take
// in one form only (an absolute-form target, a list of one length). Runs for every request,
// so it reads the header in place.
struct RequestHead {
  static constexpr auto npos = std::string::npos;
  int error = 0;  // the status the header is refused with (0: sound)
  const char* reason = "";
  std::string_view method, target;
  bool http10 = false;
  std::size_t body_begin = 0;  // just past the blank line
  BodyKind body = BodyKind::none;
  unsigned long long length = 0;
  // The "Expect: 100-continue" line, with its line end (npos when absent).
  std::size_t expect_at = npos, expect_size = 0;
  // The Transfer-Encoding line, with its line end.
  std::size_t coding_at = npos, coding_size = 0;
  // The first Content-Length value when it is a list of the same length.
  std::size_t length_list_at = npos, length_list_size = 0;
  // An absolute-form target ("http://host/path"): the host it names (a view into the header
  // while it is read) and the bytes before its path; 0 for a target in origin form.
  std::string_view authority;
  std::size_t authority_end = 0;

  bool has_body() const { return body == BodyKind::chunked || (body == BodyKind::length && length > 0); }
  std::string_view path() const { return target.substr(0, target.find('?')); }

  // Replaces n bytes at `at` of the header in `text` (which it was read from) with `with`,
  // keeping every place noted in it.
  void edit(std::string& text, std::size_t at, std::size_t n, std::string_view with) {
    const auto method_size = method.size(), target_at = method_size + 1;
    auto target_size = target.size();
    if (at >= target_at && at < target_at + target_size) target_size = target_size - n + with.size();
    text.replace(at, n, with);
    for (auto* pos : {&body_begin, &expect_at, &coding_at, &length_list_at}) {
      if (*pos != npos && *pos > at) *pos = *pos + with.size() - n;
    }
    method = std::string_view(text).substr(0, method_size);
    target = std::string_view(text).substr(target_at, target_size);
    authority = {};
  }
};

RequestHead refused_head(RequestHead out, int status, const char* reason) {
  out.error = status;
  out.reason = reason;
  return out;
}

// An absolute-form target ("http://host:port/path?query", as a client sends to a proxy and a
// server must take as well): the host it names and where its path begins. Another scheme, a
// target without a host or one with user information is refused; a target in any other form
// is left as it is.
bool read_absolute_target(RequestHead& out) {
  if (out.target.empty() || out.target.front() == '/') return true;
  const auto scheme_end = out.target.find("://");
  if (scheme_end == std::string_view::npos) return true;
  const auto scheme = out.target.substr(0, scheme_end);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) return false;
  const auto rest = out.target.substr(scheme_end + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  out.authority = authority;
  out.authority_end = scheme_end + 3 + authority.size();
  return true;
}

// The request line: method, target and version, single spaces apart.
bool read_request_line(std::string_view line, RequestHead& out) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  for (unsigned char c : out.method) {
    if (!token_char(c)) return false;
  }
  for (unsigned char c : out.target) {
    if (c == ' ' || control_char(c)) return false;
  }
  if (!read_absolute_target(out)) return false;
  if (version == "HTTP/1.0") {
    out.http10 = true;
  } else if (version != "HTTP/1.1") {
    return false;
  }
  return true;
}

// A Content-Length value: one length, or a list of the same length; digits only.
std::optional<unsigned long long> read_length(std::string_view value) {
  std::optional<unsigned long long> out;
  for (;;) {
    const auto comma = value.find(',');
    const auto member = trim_view(value.substr(0, comma));
    if (member.empty() || member.size() > 18) return std::nullopt;
    unsigned long long n = 0;
    for (unsigned char c : member) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (out && *out != n) return std::nullopt;
    out = n;
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

RequestHead read_request_head(std::string_view text) {
  RequestHead out;
  const auto end = header_end(text);
  if (end == std::string_view::npos) return refused_head(out, 400, "Bad Request");
  out.body_begin = end;
  bool request_line = true, has_length = false;
  int hosts = 0, codings = 0;
  std::size_t pos = 0;
  while (pos < end) {
    const auto lf = text.find('\n', pos);
    // Every line ends in CR LF; a bare line feed is refused.
    if (lf == pos || text[lf - 1] != '\r') return refused_head(out, 400, "Bad Request");
    const auto line = text.substr(pos, lf - 1 - pos);
    const auto line_at = pos;
    pos = lf + 1;
    if (line.empty()) break;  // the blank line: header_end stopped at it
    if (request_line) {
      if (!read_request_line(line, out)) return refused_head(out, 400, "Bad Request");
      request_line = false;
      continue;
    }
    // A line folded onto the one before, or a name with blanks before its colon.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return refused_head(out, 400, "Bad Request");
    const auto name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (!token_char(c)) return refused_head(out, 400, "Bad Request");
    }
    const auto value = trim_view(line.substr(colon + 1));
    for (unsigned char c : value) {
      if (control_char(c)) return refused_head(out, 400, "Bad Request");
    }
    switch (name.size()) {
      case 4:
        if (equals_ignoring_case(name, "host")) {
          // A target naming one host and a Host field naming another would be routed by
          // whichever a reader takes. An HTTP/1.0 request may have no Host, and a proxy
          // forwarding one without it may send the field empty: that names no host.
          const bool names_none = value.empty() && out.http10;
          if (++hosts > 1 || (out.authority_end && !names_none && !equals_ignoring_case(value, out.authority))) {
            return refused_head(out, 400, "Bad Request");
          }
        }
        break;
      case 6:
        if (equals_ignoring_case(name, "expect") && equals_ignoring_case(value, "100-continue")) {
          out.expect_at = line_at;
          out.expect_size = line.size() + 2;
        }
        break;
      case 14:
        if (equals_ignoring_case(name, "content-length")) {
          const auto n = read_length(value);
          if (!n || (has_length && *n != out.length)) return refused_head(out, 400, "Bad Request");
          if (!has_length && value.find(',') != std::string_view::npos) {
            out.length_list_at = static_cast<std::size_t>(value.data() - text.data());
            out.length_list_size = value.size();
          }
          has_length = true;
          out.length = *n;
        }
        break;
      case 17:
        if (equals_ignoring_case(name, "transfer-encoding")) {
          // Only chunked coding, once: any other coding would leave the body's end to a guess.
          if (++codings > 1 || !equals_ignoring_case(value, "chunked")) return refused_head(out, 400, "Bad Request");
          out.coding_at = line_at;
          out.coding_size = line.size() + 2;
        }
        break;
      default:
        break;
    }
  }
  if (request_line) return refused_head(out, 400, "Bad Request");
  if (codings && (has_length || out.http10)) return refused_head(out, 400, "Bad Request");
  if (hosts > 1 || (hosts == 0 && !out.http10)) return refused_head(out, 400, "Bad Request");
  if (!known_method(out.method)) return refused_head(out, 501, "Not Implemented");
  out.body = codings ? BodyKind::chunked : has_length ? BodyKind::length : BodyKind::none;
  return out;
}

// The header fields of a complete, sound request header, for the body admission.
void read_header_fields(std::string_view text, std::size_t body_begin, httplib::Headers& out) {
  std::size_t pos = text.find("\r\n") + 2;
  while (pos + 2 < body_begin) {
    const auto eol = text.find("\r\n", pos);
    const auto line = text.substr(pos, eol - pos);
    pos = eol + 2;
    const auto colon = line.find(':');
    out.emplace(std::string(line.substr(0, colon)), std::string(trim_view(line.substr(colon + 1))));
  }
}

// Reads a chunked body strictly: hexadecimal sizes (no sign, blank or "0x"), extensions only
// after a ";", every line ended by CR LF, each chunk's data followed by CR LF, trailer fields
// as field lines (at most kMaxTrailerBytes of them). It hands on the chunks' data only:
// extensions and trailer fields are read and dropped. A body that breaks this is cut off
// where it breaks.
class ChunkedBody {
 public:
  static constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

  // Reads on from `p` and returns how many of the `n` bytes belong to the body (fewer only
  // once it has ended or broken). The chunks' data is appended to `data` (dropped when null).
  std::size_t feed(const char* p, std::size_t n, std::string* data) {
    std::size_t i = 0;
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      switch (state_) {
        case State::size_first:
          if (!std::isxdigit(c)) return fail(i);
          size_ = hex_value(c);
          digits_ = 1;
          state_ = State::size;
          break;
        case State::size:
          if (std::isxdigit(c)) {
            if (++digits_ > 15) return fail(i);
            size_ = size_ * 16 + hex_value(c);
          } else if (c == ';') {
            state_ = State::extension;
          } else if (c == ' ' || c == '\t') {
            state_ = State::before_extension;
          } else if (c == '\r') {
            state_ = State::size_lf;
          } else {
            return fail(i);
          }
          break;
        case State::before_extension:
          if (c == ';') {
            state_ = State::extension;
          } else if (c == '\r') {
            state_ = State::size_lf;
          } else if (c != ' ' && c != '\t') {
            return fail(i);
          }
          break;
        case State::extension:
          if (c == '\r') {
            state_ = State::size_lf;
          } else if (control_char(c)) {
            return fail(i);
          }
          break;
        case State::size_lf:
          if (c != '\n') return fail(i);
          left_ = size_;
          state_ = size_ == 0 ? State::trailer_first : State::data;
          break;
        case State::data: {
          const auto take = static_cast<std::size_t>(std::min<unsigned long long>(left_, n - i));
          if (data) data->append(p + i, take);
          i += take - 1;
          left_ -= take;
          if (left_ == 0) state_ = State::data_cr;
          break;
        }
        case State::data_cr:
          if (c != '\r') return fail(i);
          state_ = State::data_lf;
          break;
        case State::data_lf:
          if (c != '\n') return fail(i);
          state_ = State::size_first;
          break;
        case State::trailer_first:
          if (c == '\r') {
            state_ = State::final_lf;
            break;
          }
          // A field line: a name, then its colon (a line folded onto the one before is refused).
          if (!token_char(c)) return fail(i);
          state_ = State::trailer_name;
          [[fallthrough]];
        case State::trailer_name:
          if (c == ':') {
            state_ = State::trailer;
          } else if (!token_char(c)) {
            return fail(i);
          }
          if (++trailer_bytes_ > kMaxTrailerBytes) return fail(i);
          break;
        case State::trailer:
          if (c == '\r') {
            state_ = State::trailer_lf;
          } else if (control_char(c)) {
            return fail(i);
          }
          if (++trailer_bytes_ > kMaxTrailerBytes) return fail(i);
          break;
        case State::trailer_lf:
          if (c != '\n') return fail(i);
          state_ = State::trailer_first;
          break;
        case State::final_lf:
          if (c != '\n') return fail(i);
          state_ = State::done;
          return i + 1;
        case State::done:
        case State::broken:
          return i;
      }
    }
    return i;
  }
  bool done() const { return state_ == State::done; }
  bool broken() const { return state_ == State::broken; }

 private:
  enum class State {
    size_first,
    size,
    before_extension,
    extension,
    size_lf,
    data,
    data_cr,
    data_lf,
    trailer_first,
    trailer_name,
    trailer,
    trailer_lf,
    final_lf,
    done,
    broken
  };
  static unsigned hex_value(unsigned char c) {
    return std::isdigit(c) ? c - '0' : static_cast<unsigned>(std::tolower(c) - 'a' + 10);
  }
  std::size_t fail(std::size_t at) {
    state_ = State::broken;
    return at;
  }
  State state_ = State::size_first;
  unsigned long long size_ = 0, left_ = 0;
  int digits_ = 0;
  std::size_t trailer_bytes_ = 0;
};

// The request at the start of `pending` can be served without reading from the socket: its
// header and whole body (if any) have arrived.
bool request_in_hand(const std::string& pending, const RequestHead& head) {
  if (head.body == BodyKind::chunked) return false;
  return pending.size() - head.body_begin >= head.length;
}

// One accepted connection. Bytes read while waiting for a header are kept in `pending` and
// handed to cpp-httplib before anything more is read from the socket.
struct Connection {
  int fd = -1;
  std::string address;
  std::string network;  // what the per-address cap counts it under (shared::client_network)
  int port = 0;
  std::string pending;
  std::size_t pending_off = 0;  // bytes of `pending` already handed on
  double deadline = 0;

  bool has_pending() const { return pending_off < pending.size(); }
  // Drops what was handed on, so `pending` holds only unread bytes.
  void compact() {
    pending.erase(0, pending_off);
    pending_off = 0;
  }
  std::size_t served = 0;
  // This end's address, read once for the connection's requests.
  std::string local_ip;
  int local_port = -1;
  // While the gate gathers a body: the bytes the whole request needs (0 while waiting for
  // a header), where its body begins, when the body began, the bytes of the gathering budget
  // it holds, and whether it is gathered as a header is, without the budget.
  std::size_t body_need = 0;
  std::size_t body_begin = 0;
  double body_start = 0;
  std::size_t gathered = 0;
  bool gathered_as_header = false;
  // Holds one of the slots for bodies read by pool threads.
  bool streamed = false;
  // Whom the gathered bytes or the slot count under.
  BodyHolder holder;
  // The request about to be served, at the start of `pending`: its header's size and its
  // body's framing. A refused body is never read: the request is answered without it.
  std::size_t head_size = 0;
  BodyKind body_kind = BodyKind::none;
  unsigned long long body_length = 0;
  bool body_refused = false;
  // A gathered body of a bodyless method, dropped once it has arrived.
  bool drop_body = false;
  // The client has closed its sending side: the request it sent whole is still answered.
  bool peer_closed = false;
  // Answered before its request was read to the end: what the client still sends is read
  // and dropped until linger_end at the latest.
  bool lingering = false;
  double linger_end = 0;
};

// After an answer given before the request was read to its end, the gate reads and drops
// what the client (or a proxy in front, which sends on a whole body it has buffered) still
// sends, for as long as it keeps coming: closing over unread bytes resets the connection,
// and the answer may be lost with it (a proxy then answers 502 instead). A pause of
// kLingerPauseSeconds or kLingerSeconds in all ends it.
constexpr double kLingerSeconds = 30;
constexpr double kLingerPauseSeconds = 5;
// Read per turn of the gate's loop, so that other connections are served between turns.
constexpr std::size_t kLingerReadPerTurn = 256 * 1024;

// When a body that began at `start` and has `received` bytes so far must be complete.
double body_deadline(const GateSettings& s, double start, std::size_t received) {
  return start +
         std::min(s.body_max_seconds, s.body_deadline_seconds + static_cast<double>(received) / s.body_min_rate);
}

void send_all_best_effort(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    auto n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void refuse(int fd, int status, const char* reason, const char* extra_headers = "") {
  std::string body = std::string("{\"error\": \"") + reason + "\", \"ok\": false}";
  send_all_best_effort(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra_headers +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The stream cpp-httplib reads requests from and writes answers to. A request's header is
// always in `pending` when it is served, so what is read from the socket is its body: that
// must arrive within the body deadline, else the stream answers 408 itself and discards
// whatever cpp-httplib writes after it.
//
// The body is handed on as cpp-httplib reads bodies best: its first piece whole (as much as
// is asked for, or all of the body; its multipart reader takes the opening boundary line
// from the first piece alone), and a chunked body framed anew: its data in chunks of our
// own, without extensions or trailer fields (cpp-httplib's chunked reader takes none after
// the last chunk), ending where the body ends so that what follows it is the next request's.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, int read_timeout_ms, int write_timeout_ms, const GateSettings& settings)
      : c_(c), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms), settings_(settings) {}

  // The next request's body time runs from now; its header and framing are the connection's.
  void begin_request() {
    body_start_ = monotonic_seconds();
    received_ = 0;
    handed_ = 0;
    body_handed_ = 0;
    broken_ = false;
    chunks_ = ChunkedBody();
    data_.clear();
    framed_.clear();
    framed_off_ = 0;
    framed_any_ = false;
  }
  bool timed_out() const { return timed_out_; }
  // The body broke its framing, or was refused and asked for.
  bool broken() const { return broken_; }
  // The request's body has been read to its end (a request without one has).
  bool body_complete() const {
    if (c_.body_refused) return c_.body_kind == BodyKind::none;
    switch (c_.body_kind) {
      case BodyKind::none:
        return true;
      case BodyKind::length:
        return body_handed_ >= c_.body_length;
      case BodyKind::chunked:
        return chunks_.done();
    }
    return false;
  }

  bool is_readable() const override {
    return c_.has_pending() || framed_off_ < framed_.size() || (!c_.body_refused && wait_for_body());
  }

  bool is_writable() const override {
    if (timed_out_) return false;
    if (!wait_for(POLLOUT, write_timeout_ms_)) return false;
    // A peer that has gone away reads as end of stream.
    pollfd p{c_.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && !c_.has_pending()) {
      char byte;
      if (::recv(c_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    }
    return true;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (timed_out_ || broken_) return -1;
    if (handed_ < c_.head_size) {
      // The header (cpp-httplib reads it a byte at a time): always in `pending`.
      const auto n = std::min({size, c_.head_size - handed_, c_.pending.size() - c_.pending_off});
      std::memcpy(ptr, c_.pending.data() + c_.pending_off, n);
      hand_pending(n);
      return static_cast<ssize_t>(n);
    }
    if (c_.body_refused) {
      // The answer goes out without the body, and the connection closes after it.
      broken_ = true;
      return -1;
    }
    if (c_.body_kind == BodyKind::chunked) return read_chunked(ptr, size);
    return read_length(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (timed_out_) return static_cast<ssize_t>(size);  // the 408 was the answer
    for (;;) {
      auto n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for(POLLOUT, write_timeout_ms_)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.address;
    port = c_.port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (c_.local_port < 0) read_local_address(c_.local_ip, c_.local_port);
    ip = c_.local_ip;
    port = c_.local_port;
  }

  socket_t socket() const override { return c_.fd; }

 private:
  // cpp-httplib reads a body in pieces of at most this many bytes.
  static constexpr std::size_t kFirstPiece = 4096;
  // What one read of a chunked body takes from the socket.
  static constexpr std::size_t kChunkedRead = 64 * 1024;

  void read_local_address(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    ip = buf;
  }

  // Hands on n bytes of `pending`.
  void hand_pending(std::size_t n) {
    handed_ += n;
    c_.pending_off += n;
    if (c_.pending_off == c_.pending.size()) {
      c_.pending.clear();
      c_.pending_off = 0;
    }
  }

  // Reads what has arrived of the body (at most `size` bytes), waiting for it within the
  // body deadline: the count, 0 at the end of the stream, -1 on failure or time-out.
  ssize_t receive(char* ptr, std::size_t size) {
    for (;;) {
      auto n = ::recv(c_.fd, ptr, size, 0);
      if (n >= 0) {
        received_ += static_cast<std::size_t>(n);
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_for_body()) return -1;
    }
  }

  // A body of a known length: never read past its end, which is the next request's.
  ssize_t read_length(char* ptr, std::size_t size) {
    const auto left = c_.body_length - body_handed_;
    if (left == 0) return 0;
    const auto want = static_cast<std::size_t>(std::min<unsigned long long>(size, left));
    // The first piece holds all that is asked for.
    const std::size_t whole = body_handed_ == 0 ? want : 1;
    std::size_t got = 0;
    if (c_.has_pending()) {
      while (c_.pending.size() - c_.pending_off < whole) {
        char buf[kFirstPiece];
        const auto n = receive(buf, std::min(sizeof buf, whole - (c_.pending.size() - c_.pending_off)));
        if (n < 0) return -1;
        if (n == 0) break;
        c_.pending.append(buf, static_cast<std::size_t>(n));
      }
      got = std::min(want, c_.pending.size() - c_.pending_off);
      std::memcpy(ptr, c_.pending.data() + c_.pending_off, got);
      hand_pending(got);
    } else {
      do {
        const auto n = receive(ptr + got, want - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      } while (got < whole);
      handed_ += got;
    }
    body_handed_ += got;
    return static_cast<ssize_t>(got);
  }

  ssize_t read_chunked(char* ptr, std::size_t size) {
    while (framed_off_ == framed_.size()) {
      if (chunks_.done()) return 0;  // its end has been handed on
      framed_.clear();
      framed_off_ = 0;
      if (c_.has_pending()) {
        const auto n = chunks_.feed(c_.pending.data() + c_.pending_off, c_.pending.size() - c_.pending_off, &data_);
        body_handed_ += n;
        hand_pending(n);
      } else {
        raw_.resize(kChunkedRead);
        const auto n = receive(raw_.data(), raw_.size());
        if (n <= 0) return -1;
        const auto used = chunks_.feed(raw_.data(), static_cast<std::size_t>(n), &data_);
        body_handed_ += used;
        handed_ += used;
        // What follows the body is the next request's.
        if (chunks_.done()) c_.pending.assign(raw_.data() + used, static_cast<std::size_t>(n) - used);
      }
      if (chunks_.broken()) {
        broken_ = true;
        return -1;
      }
      if (!data_.empty() && (framed_any_ || data_.size() >= kFirstPiece || chunks_.done())) {
        char size_line[24];
        const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data_.size());
        framed_.append(size_line, static_cast<std::size_t>(len)).append(data_).append("\r\n");
        data_.clear();
        framed_any_ = true;
      }
      if (chunks_.done()) framed_.append("0\r\n\r\n");
    }
    const auto n = std::min(size, framed_.size() - framed_off_);
    std::memcpy(ptr, framed_.data() + framed_off_, n);
    framed_off_ += n;
    return static_cast<ssize_t>(n);
  }

  // Waits for more of the body, at most until the body deadline (then the request is
  // answered 408) or cpp-httplib's read time-out, whichever comes first.
  bool wait_for_body() const {
    for (;;) {
      if (timed_out_) return false;
      const double left = body_deadline(settings_, body_start_, received_) - monotonic_seconds();
      if (left <= 0) return expire();
      const int wait_ms = static_cast<int>(std::min<double>(read_timeout_ms_, std::ceil(left * 1000)));
      if (wait_for(POLLIN, wait_ms)) return true;
      // Nothing at all for the read time-out ends the body as well.
      if (wait_ms == read_timeout_ms_) return expire();
    }
  }

  bool expire() const {
    timed_out_ = true;
    refuse(c_.fd, 408, "Request Timeout");
    return false;
  }

  bool wait_for(short events, int timeout_ms) const {
    pollfd p{c_.fd, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
  }

  Connection& c_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  const GateSettings& settings_;
  double body_start_ = 0;
  std::size_t received_ = 0;
  mutable bool timed_out_ = false;
  std::size_t handed_ = 0;              // bytes of this request handed on, header included
  unsigned long long body_handed_ = 0;  // of them, of its body as sent
  bool broken_ = false;
  ChunkedBody chunks_;
  std::string raw_;     // a chunked body as read from the socket
  std::string data_;    // its data not yet framed anew
  std::string framed_;  // and framed anew, from framed_off_ on not yet handed on
  std::size_t framed_off_ = 0;
  bool framed_any_ = false;
};

// The server type of make_gated_server: gives the gate cpp-httplib's request processing.
class GatedServer : public httplib::Server {
 public:
  bool serve_request(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
  }
  int read_timeout_ms() const { return static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000); }
  int write_timeout_ms() const { return static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000); }
};

// Parses "a.b.c.d", "a.b.c.d/n", IPv6 and IPv6/n into (family, bytes, prefix bits).
struct AddressRange {
  int family = 0;
  unsigned char bytes[16] = {0};
  int prefix = -1;
};

bool parse_range(const std::string& text, AddressRange& out) {
  auto slash = text.find('/');
  std::string addr = trim(text.substr(0, slash));
  int max_bits = 0;
  if (::inet_pton(AF_INET, addr.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    max_bits = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    max_bits = 128;
  } else {
    return false;
  }
  out.prefix = max_bits;
  if (slash != std::string::npos) {
    auto bits = shared::parse_int(trim(text.substr(slash + 1)));
    if (!bits || *bits < 0 || *bits > max_bits) return false;
    out.prefix = static_cast<int>(*bits);
  }
  return true;
}

bool in_range(const AddressRange& a, const AddressRange& r) {
  if (a.family != r.family) return false;
  int bits = r.prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a.bytes[i] & mask) != (r.bytes[i] & mask)) return false;
  }
  return true;
}

// The gate: one thread that accepts and waits for headers; the pool serves requests.
class Gate {
 public:
  Gate(GatedServer& server, int listen_fd, httplib::TaskQueue& pool, GateSettings settings)
      : server_(server), listen_fd_(listen_fd), pool_(pool), settings_(std::move(settings)) {}

  bool run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) return false;
    set_nonblocking(listen_fd_);
    if (!watch(listen_fd_) || !watch(wake_)) return false;
    std::vector<epoll_event> events(256);
    double next_sweep = monotonic_seconds() + 0.5;
    for (;;) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 250);
      if (n < 0 && errno != EINTR) return false;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_fd_) {
          accept_all();
        } else if (fd == wake_) {
          std::uint64_t v;
          while (::read(wake_, &v, sizeof v) > 0) {
          }
          take_returned();
        } else {
          on_readable(fd);
        }
      }
      double now = monotonic_seconds();
      if (now >= next_sweep) {
        sweep(now);
        next_sweep = now + 0.5;
      }
    }
  }

 private:
  using WaitingEntry = std::unordered_map<int, std::unique_ptr<Connection>>::iterator;

  static void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }

  bool watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  bool exempt(const std::string& address) const { return address_matches(address, settings_.exempt_addresses); }

  void accept_all() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE) logger()->warn("Connection refused: no file descriptors left");
        return;
      }
      auto conn = std::make_unique<Connection>();
      conn->fd = fd;
      char buf[INET6_ADDRSTRLEN] = {0};
      if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        conn->port = ntohs(a->sin_port);
      } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        conn->port = ntohs(a->sin6_port);
      }
      conn->address = buf;
      // An IPv6 client holds a whole /64: its connections count together, as its other limits do.
      conn->network = shared::client_network(conn->address);
      if (!exempt(conn->address)) {
        std::lock_guard<std::mutex> lock(count_mu_);
        auto& count = per_address_[conn->network];
        if (count >= settings_.max_connections_per_address) {
          if (count == settings_.max_connections_per_address) {
            logger()->warn("Too many connections from {} - refusing new ones",
                           conn->network == conn->address ? conn->address : conn->address + " (" + conn->network + ")");
          }
          ::close(fd);
          continue;
        }
        ++count;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conn->deadline = monotonic_seconds() + settings_.header_deadline_seconds;
      wait_for_header(std::move(conn));
    }
  }

  // Under no lock: the connection belongs to the gate thread from here.
  void wait_for_header(std::unique_ptr<Connection> conn) {
    if (header_complete(conn->pending)) {
      header_ready(std::move(conn));
      return;
    }
    keep_waiting(std::move(conn));
  }

  // Watches the connection for what it sends next (the rest of a header or body, or what a
  // lingering connection still sends).
  void keep_waiting(std::unique_ptr<Connection> conn) {
    const int fd = conn->fd;
    if (!watch(fd)) {
      close_connection(std::move(conn));
      return;
    }
    waiting_[fd] = std::move(conn);
  }

  void on_readable(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    auto& conn = *it->second;
    if (conn.lingering) {
      drop_unread(it);
      return;
    }
    // A body is read up to its end (what follows is the next request's); a header up to one
    // byte past the limit.
    const bool body = conn.body_need > 0;
    const std::size_t enough = body ? conn.body_need : settings_.max_header_bytes + 1;
    char buf[16 * 1024];
    for (;;) {
      auto n = ::recv(fd, buf, std::min(sizeof buf, enough - std::min(enough, conn.pending.size())), 0);
      if (n > 0) {
        conn.pending.append(buf, static_cast<std::size_t>(n));
        if (conn.pending.size() >= enough) break;
        continue;
      }
      if (n == 0 && conn.pending.size() >= enough) break;
      // A client may close its sending side once its request is sent, and still wait for
      // the answer. Only once: at the next end of stream the connection is done.
      if (n == 0 && !body && !conn.peer_closed && header_complete(conn.pending)) {
        conn.peer_closed = true;
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Closed by the peer, or failed.
      drop_waiting(it);
      return;
    }
    if (body) {
      if (conn.pending.size() >= conn.body_need) {
        auto owned = take_waiting(it);
        release_gathered(*owned);
        owned->body_need = 0;
        if (owned->drop_body) drop_gathered_body(*owned);
        dispatch(std::move(owned));
      } else if (!charge_arrived(conn)) {
        overflow(take_waiting(it));
      } else {
        conn.deadline = body_deadline(settings_, conn.body_start, conn.pending.size() - conn.body_begin);
      }
      return;
    }
    if (header_complete(conn.pending)) {
      header_ready(take_waiting(it));
      return;
    }
    if (conn.pending.size() > settings_.max_header_bytes) {
      refuse(fd, 431, "Request header too large");
      linger(take_waiting(it));
    }
  }

  // Reads and drops what has arrived on a lingering connection; closes it at the end of its
  // stream.
  void drop_unread(WaitingEntry it) {
    auto& conn = *it->second;
    char buf[16 * 1024];
    for (std::size_t dropped = 0; dropped < kLingerReadPerTurn;) {
      auto n = ::recv(conn.fd, buf, sizeof buf, 0);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      drop_waiting(it);
      return;
    }
    conn.deadline = std::min(conn.linger_end, monotonic_seconds() + kLingerPauseSeconds);
  }

  // Ends a connection whose answer has gone out (on any thread): its sending side is closed
  // at once, and the gate reads and drops what still arrives before closing it.
  void linger(std::unique_ptr<Connection> conn) {
    ::shutdown(conn->fd, SHUT_WR);
    release_gathered(*conn);
    release_stream_slot(*conn);
    conn->lingering = true;
    conn->pending.clear();
    conn->pending_off = 0;
    const double now = monotonic_seconds();
    conn->linger_end = now + kLingerSeconds;
    conn->deadline = now + kLingerPauseSeconds;
    hand_back(std::move(conn));
  }

  // Gives a connection back to the gate thread (from any thread).
  void hand_back(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard<std::mutex> lock(return_mu_);
      returned_.push_back(std::move(conn));
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  std::unique_ptr<Connection> take_waiting(WaitingEntry it) {
    auto owned = std::move(it->second);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, owned->fd, nullptr);
    waiting_.erase(it);
    return owned;
  }

  void drop_waiting(WaitingEntry it) { close_connection(take_waiting(it)); }

  // wait: the header has arrived but not yet the (small) body the gate reads with it.
  enum class Plan { refused, serve, wait, gather, stream };

  // Reads the complete request header at the start of `pending` and readies the request: a
  // header that cannot be read one way only is answered here (the connection must close); a
  // request without a length or chunked coding gets an empty body; one whose body has
  // arrived is served from what is here (a bodyless method's body dropped); otherwise its
  // body is gathered here or read by a pool thread. Shapes that read one way only but that
  // cpp-httplib or the routes take in one form only are put in that form first. Reading
  // again a header readied before changes nothing.
  Plan plan_request(Connection& conn, RequestHead& head) {
    conn.compact();
    // One empty line before a request line is ignored (a client's line end after the body
    // before it).
    if (conn.pending.compare(0, 2, "\r\n") == 0) {
      conn.pending.erase(0, 2);
    } else if (!conn.pending.empty() && conn.pending.front() == '\n') {
      conn.pending.erase(0, 1);
    }
    head = read_request_head(conn.pending);
    if (head.error) {
      refuse(conn.fd, head.error, head.reason);
      return Plan::refused;
    }
    if (head.authority_end) {
      // An absolute-form target is served as its path (its host is the Host field's).
      const auto rest = head.target.substr(head.authority_end);
      head.edit(conn.pending, head.method.size() + 1, head.authority_end,
                rest.empty() || rest.front() == '?' ? "/" : "");
    }
    if (head.length_list_at != RequestHead::npos) {
      head.edit(conn.pending, head.length_list_at, head.length_list_size, std::to_string(head.length));
    }
    const bool bodyless = bodyless_method(head.method);
    if (head.body == BodyKind::none && !bodyless) {
      // cpp-httplib would read such a body until the client closes.
      head.edit(conn.pending, head.body_begin - 2, 0, "Content-Length: 0\r\n");
      head.body = BodyKind::length;
    }
    if (bodyless && head.body == BodyKind::chunked) {
      // Read and dropped with the header, within the header's bound.
      ChunkedBody chunks;
      const auto end = head.body_begin + chunks.feed(conn.pending.data() + head.body_begin,
                                                     conn.pending.size() - head.body_begin, nullptr);
      if (chunks.broken()) {
        refuse(conn.fd, 400, "Bad Request");
        return Plan::refused;
      }
      if (!chunks.done()) {
        if (conn.pending.size() > settings_.max_header_bytes) {
          refuse(conn.fd, 413, "Request too large");
          return Plan::refused;
        }
        if (head.expect_at != RequestHead::npos) {
          drop_expect_line(conn, head);
          send_all_best_effort(conn.fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        return Plan::wait;
      }
      conn.pending.erase(head.body_begin, end - head.body_begin);
      head.edit(conn.pending, head.coding_at, head.coding_size, "");
      head.body = BodyKind::none;
    }
    if (bodyless && head.has_body() &&
        head.length > std::min(settings_.max_bodyless_method_body, settings_.max_gathered_body)) {
      refuse(conn.fd, 413, "Request too large");
      return Plan::refused;
    }
    conn.head_size = head.body_begin;
    conn.body_kind = head.body;
    conn.body_length = head.length;
    conn.body_refused = false;
    if (request_in_hand(conn.pending, head)) {
      drop_bodyless_body(conn, head);
      return Plan::serve;
    }
    if (head.body == BodyKind::length && head.length <= settings_.max_gathered_body) return Plan::gather;
    return Plan::stream;
  }

  // A GET, HEAD or OPTIONS request's body (all in `pending`) is read and dropped: cpp-httplib
  // does not read one, and it must not be taken for the next request.
  static void drop_bodyless_body(Connection& conn, const RequestHead& head) {
    if (bodyless_method(head.method)) drop_gathered_body(conn);
  }
  static void drop_gathered_body(Connection& conn) {
    conn.drop_body = false;
    if (conn.body_length == 0) return;
    conn.pending.erase(conn.head_size, static_cast<std::size_t>(conn.body_length));
    conn.body_kind = BodyKind::none;
    conn.body_length = 0;
  }

  // A connection whose request header has arrived: refused, served, or kept here until its
  // (small) body has arrived too; a large or chunked body is read by the pool thread that
  // serves the request, if its route takes it from this client and a slot of its share is free.
  void header_ready(std::unique_ptr<Connection> conn) {
    RequestHead head;
    const auto plan = plan_request(*conn, head);
    if (plan == Plan::refused) {
      linger(std::move(conn));
      return;
    }
    if (plan == Plan::serve) {
      dispatch(std::move(conn));
      return;
    }
    if (plan == Plan::wait) {
      keep_waiting(std::move(conn));
      return;
    }
    const auto admission = admit(*conn, head);
    set_holder(*conn, admission);
    if (plan == Plan::gather && start_gathering(*conn, head)) {
      if (head.expect_at != std::string::npos) {
        // The gate asks for the body itself, so the client is told to go on now and
        // cpp-httplib does not tell it again.
        drop_expect_line(*conn, head);
        send_all_best_effort(conn->fd, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      conn->body_need = head.body_begin + static_cast<std::size_t>(head.length);
      conn->body_start = monotonic_seconds();
      conn->deadline = body_deadline(settings_, conn->body_start, conn->pending.size() - conn->body_begin);
      conn->drop_body = bodyless_method(head.method);
      keep_waiting(std::move(conn));
      return;
    }
    if (bodyless_method(head.method)) {
      refuse(conn->fd, 413, "Request too large");
      linger(std::move(conn));
      return;
    }
    if (admission.access == BodyAccess::refused) {
      // Answered without its body (by the route's or the sign-in gate's refusal), which the
      // client is not asked for; the connection closes after the answer.
      if (head.expect_at != std::string::npos) drop_expect_line(*conn, head);
      conn->pending.resize(head.body_begin);
      conn->body_refused = true;
      dispatch(std::move(conn));
      return;
    }
    if (!take_stream_slot(*conn)) {
      refuse(conn->fd, 503, "Server busy", "Retry-After: 5\r\n");
      linger(std::move(conn));
      return;
    }
    dispatch(std::move(conn));
  }

  static void drop_expect_line(Connection& conn, RequestHead& head) {
    head.edit(conn.pending, head.expect_at, head.expect_size, "");
    conn.head_size = head.body_begin;
    head.expect_at = RequestHead::npos;
  }

  // Who the body is read for, from the request's line and header.
  BodyAdmission admit(const Connection& conn, const RequestHead& head) const {
    BodyAdmission out;
    if (settings_.admit_body) {
      httplib::Request raw;
      raw.method = std::string(head.method);
      raw.target = std::string(head.target);
      raw.path = httplib::detail::decode_url(std::string(head.path()), false);
      raw.version = head.http10 ? "HTTP/1.0" : "HTTP/1.1";
      raw.remote_addr = conn.address;
      raw.remote_port = conn.port;
      read_header_fields(conn.pending, head.body_begin, raw.headers);
      out = settings_.admit_body(raw);
    }
    return out;
  }

  // Who a body counts under: the client's network (the connecting address, or behind a
  // trusted proxy the address it forwards; none for a body the proxy sends without naming
  // its client, as the proxy's own address stands for every visitor behind it) and the
  // signed-in account (none for clients not signed in, the operator and the desktop's user).
  void set_holder(Connection& conn, const BodyAdmission& admission) const {
    const bool from_proxy = exempt(conn.address);
    const bool forwarded = from_proxy && !admission.client.empty() && admission.client != conn.address;
    conn.holder.client =
        from_proxy && !forwarded ? std::string() : shared::client_network(forwarded ? admission.client : conn.address);
    conn.holder.account = admission.account;
    conn.holder.access = admission.access;
  }

  // Begins gathering the body of the request at the start of `pending`: one that with its
  // header fits in a header's bound is gathered as a header is; any other must find room in
  // the budget for what has arrived of it (at least a byte), else a pool thread reads it.
  bool start_gathering(Connection& conn, const RequestHead& head) {
    conn.body_begin = head.body_begin;
    conn.gathered_as_header = head.body_begin + head.length <= settings_.max_header_bytes;
    if (conn.gathered_as_header) return true;
    const auto arrived = conn.pending.size() - head.body_begin;
    if (!shares_.charge(conn.holder, std::max<std::size_t>(arrived, 1))) return false;
    conn.gathered = std::max<std::size_t>(arrived, 1);
    return true;
  }

  // Charges the budget with what has arrived of a gathered body since its last charge.
  bool charge_arrived(Connection& conn) {
    if (conn.gathered_as_header) return true;
    const auto arrived = conn.pending.size() - conn.body_begin;
    if (arrived <= conn.gathered) return true;
    if (!shares_.charge(conn.holder, arrived - conn.gathered)) return false;
    conn.gathered = arrived;
    return true;
  }

  void release_gathered(Connection& conn) {
    shares_.refund(conn.holder, conn.gathered);
    conn.gathered = 0;
  }

  // A gathered body whose latest bytes found no room in the budget: a pool thread reads the
  // rest when one of its holder's slots is free; otherwise the request is answered 503.
  void overflow(std::unique_ptr<Connection> conn) {
    release_gathered(*conn);
    conn->body_need = 0;
    if (conn->drop_body || !take_stream_slot(*conn)) {
      refuse(conn->fd, 503, "Server busy", "Retry-After: 5\r\n");
      linger(std::move(conn));
      return;
    }
    dispatch(std::move(conn));
  }

  // One slot for a body read by a pool thread, within the bounds of the body's holder.
  bool take_stream_slot(Connection& conn) {
    if (!shares_.take_slot(conn.holder)) return false;
    conn.streamed = true;
    return true;
  }

  void release_stream_slot(Connection& conn) {
    if (!conn.streamed) return;
    conn.streamed = false;
    shares_.give_back_slot(conn.holder);
  }

  void sweep(double now) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      auto next = std::next(it);
      if (it->second->deadline <= now) {
        // No complete header or body in time (an idle kept-alive connection ends the same
        // way, without an answer).
        if (!it->second->lingering && !it->second->pending.empty()) refuse(it->second->fd, 408, "Request Timeout");
        drop_waiting(it);
      }
      it = next;
    }
  }

  void dispatch(std::unique_ptr<Connection> conn) {
    auto* raw = conn.release();
    pool_.enqueue([this, raw] { serve(std::unique_ptr<Connection>(raw)); });
  }

  // On a pool thread: answer the requests whose headers have arrived, then hand the
  // connection back to wait for the next one.
  void serve(std::unique_ptr<Connection> conn) {
    ConnectionStream stream(*conn, server_.read_timeout_ms(), server_.write_timeout_ms(), settings_);
    for (;;) {
      ++conn->served;
      bool closed = false;
      bool last = conn->served >= settings_.max_requests_per_connection;
      bool ok = false;
      stream.begin_request();
      try {
        ok = server_.serve_request(stream, last, closed);
      } catch (const std::exception& e) {
        logger()->error("Request failed: {}", e.what());
      }
      release_stream_slot(*conn);
      bool must_close = take_close_connection_flag();
      // A body not read to its end (refused, cut short or badly framed) leaves no sure
      // place where the next request begins.
      const bool body_left = conn->body_refused || stream.broken() || !stream.body_complete();
      if (body_left && !stream.timed_out()) {
        linger(std::move(conn));
        return;
      }
      if (!ok || closed || last || must_close || stream.timed_out()) {
        close_connection(std::move(conn));
        return;
      }
      conn->compact();
      // The next header's time runs from the end of this answer.
      conn->deadline = monotonic_seconds() + settings_.header_deadline_seconds;
      const auto next = header_complete(conn->pending) ? HeaderRead::complete : read_next_header(*conn);
      if (next == HeaderRead::closed) {
        close_connection(std::move(conn));
        return;
      }
      if (next == HeaderRead::too_large) {
        refuse(conn->fd, 431, "Request header too large");
        linger(std::move(conn));
        return;
      }
      // Wait for the rest of the header, or of the body, off the pool.
      if (next == HeaderRead::incomplete) break;
      RequestHead head;
      const auto plan = plan_request(*conn, head);
      if (plan == Plan::refused) {
        linger(std::move(conn));
        return;
      }
      if (plan != Plan::serve) break;
    }
    hand_back(std::move(conn));
  }

  enum class HeaderRead { complete, incomplete, too_large, closed };

  // Waits at most next_request_wait_ms for the connection's next request header and reads
  // what has arrived, without blocking beyond that.
  HeaderRead read_next_header(Connection& conn) {
    if (settings_.next_request_wait_ms <= 0) return HeaderRead::incomplete;
    char buf[16 * 1024];
    bool waited = false;
    for (;;) {
      // A busy client's next request is often there already: read before waiting.
      auto n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        conn.pending.append(buf, static_cast<std::size_t>(n));
        if (header_complete(conn.pending)) return HeaderRead::complete;
        if (conn.pending.size() > settings_.max_header_bytes) return HeaderRead::too_large;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return HeaderRead::closed;
      if (waited) return HeaderRead::incomplete;
      waited = true;
      pollfd p{conn.fd, POLLIN, 0};
      int r;
      do {
        r = ::poll(&p, 1, settings_.next_request_wait_ms);
      } while (r < 0 && errno == EINTR);
      if (r <= 0) return HeaderRead::incomplete;
    }
  }

  void take_returned() {
    std::vector<std::unique_ptr<Connection>> back;
    {
      std::lock_guard<std::mutex> lock(return_mu_);
      back.swap(returned_);
    }
    for (auto& c : back) {
      if (c->lingering) {
        keep_waiting(std::move(c));
      } else {
        wait_for_header(std::move(c));
      }
    }
  }

  void close_connection(std::unique_ptr<Connection> conn) {
    // What the client sent that will never be read is dropped first (as much as has
    // arrived): closing over unread bytes resets the connection, and the client could lose
    // the answer just sent.
    char unread[4096];
    for (int i = 0; i < 16 && ::recv(conn->fd, unread, sizeof unread, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(conn->fd, SHUT_RDWR);
    ::close(conn->fd);
    release_gathered(*conn);
    release_stream_slot(*conn);
    if (exempt(conn->address)) return;
    std::lock_guard<std::mutex> lock(count_mu_);
    auto it = per_address_.find(conn->network);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }

  GatedServer& server_;
  int listen_fd_;
  httplib::TaskQueue& pool_;
  GateSettings settings_;
  int epoll_ = -1;
  int wake_ = -1;
  std::unordered_map<int, std::unique_ptr<Connection>> waiting_;  // gate thread only
  std::mutex count_mu_;
  std::map<std::string, std::size_t> per_address_;
  // What the bodies being gathered and read hold, and who holds it.
  BodyShares shares_{settings_};
  std::mutex return_mu_;
  std::vector<std::unique_ptr<Connection>> returned_;
};

}  // namespace

bool address_matches(const std::string& address, const std::vector<std::string>& entries) {
  if (entries.empty()) return false;
  AddressRange a;
  std::string plain = address;
  // An IPv4 client on an IPv6 socket.
  if (plain.rfind("::ffff:", 0) == 0 && plain.find('.') != std::string::npos) plain = plain.substr(7);
  if (!parse_range(plain, a)) return false;
  for (const auto& e : entries) {
    AddressRange r;
    if (parse_range(e, r) && in_range(a, r)) return true;
  }
  return false;
}

namespace {

// A positive number from the environment; nothing when unset or not one.
std::optional<double> positive_seconds(const char* name) {
  auto text = trim(shared::env_or(name));
  char* end = nullptr;
  double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  if (!text.empty() && end && *end == '\0' && v > 0) return v;
  return std::nullopt;
}

}  // namespace

GateSettings gate_settings_from_env(bool hosted) {
  GateSettings s;
  if (auto v = positive_seconds("HTTP_HEADER_TIMEOUT")) s.header_deadline_seconds = *v;
  if (auto v = positive_seconds("HTTP_BODY_TIMEOUT")) s.body_deadline_seconds = *v;
  if (auto v = positive_seconds("HTTP_BODY_MIN_RATE")) s.body_min_rate = *v;
  if (auto v = positive_seconds("HTTP_BODY_MAX_SECONDS")) s.body_max_seconds = *v;
  if (auto v = shared::parse_int(trim(shared::env_or("HTTP_MAX_CONNECTIONS_PER_ADDRESS"))); v && *v > 0) {
    s.max_connections_per_address = static_cast<std::size_t>(*v);
  }
  s.exempt_addresses = trusted_proxies_from_env(hosted).exempt;
  return s;
}

std::unique_ptr<httplib::Server> make_gated_server() { return std::make_unique<GatedServer>(); }

bool serve_gated(httplib::Server& server, int listen_fd, httplib::TaskQueue& pool, const GateSettings& settings) {
  Gate gate(static_cast<GatedServer&>(server), listen_fd, pool, settings);
  return gate.run();
}

}  // namespace tovrane::web
