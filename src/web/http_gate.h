#pragma once
// The web process's connection layer in front of cpp-httplib.
//
// cpp-httplib gives every connection a thread from the moment it is accepted and bounds a
// request header only per read, so clients that trickle header lines hold threads without
// end. Here one thread accepts and watches every connection that is waiting for a request
// header (the first one, or the next one on a kept-alive connection); a connection enters
// the request pool only once its whole header has arrived, and one that has not sent a
// complete header within the deadline is closed. A small body is gathered the same way
// before the request reaches the pool; a larger one (an upload) is read by a pool thread,
// and only a bounded number of those run at once, so slow bodies cannot take every thread.
// Every body must arrive within a time that grows with what has arrived (a minimum rate)
// and never beyond a total deadline; past it the request is answered 408 and the
// connection closed. Each client address may hold a bounded number of open connections
// (trusted proxies exempt). cpp-httplib still parses, routes and answers every request.
//
// The gate also reads every request's framing one way only, as a strict reader does, so
// that no proxy in front can read a request's end elsewhere: a header it cannot read
// unambiguously (two lengths, a length and chunked coding, a coding other than chunked,
// folded or broken lines, a repeated Host or an HTTP/1.1 request without one, an
// absolute-form target naming another host than Host, where an HTTP/1.0 request's empty Host
// names none) is answered 400 and the connection closed; a request without a length or
// chunked coding has no body; a body of a method without one (GET, HEAD, OPTIONS) is read and
// dropped; and a connection whose body was not read to its end (refused, cut
// short or badly framed) is closed after the answer, once what the client still sends has
// been read and dropped for a short while (so that a proxy in front, sending on a body it
// has buffered, gets the answer instead of a reset connection).
//
// Shapes that read one way only but that cpp-httplib takes in one form only are handed on
// in that form: one empty line before a request line is dropped, an absolute-form target
// ("http://host/path") becomes its path, a list of one length becomes that length, a
// chunked body loses its extensions and trailer fields, and the first piece of a body is
// handed on whole (its multipart reader wants the opening boundary line in it).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class Server;
class TaskQueue;
struct Request;
}  // namespace httplib

namespace tovrane::web {

// Who a request thread reads a body for (a large or chunked one), decided from the request's
// line and header before any of the body is read.
enum class BodyAccess {
  // No route takes this body from this client: the request is answered without reading it
  // and the connection closed.
  refused,
  // A client that is not signed in, to a route that takes bodies from anyone (sign-in,
  // contact form, webhooks, storefronts): one of the few slots such bodies may hold.
  anonymous,
  // A signed-in artist (or the desktop's own user): any free slot.
  signed_in,
  // A signed-in account that owns nothing yet (no finished drop, no shop with a paid order):
  // one of the few slots such accounts may hold together.
  newcomer,
};

struct BodyAdmission {
  BodyAccess access = BodyAccess::signed_in;
  // The client's address as the application reads it (through a trusted proxy, the
  // address it forwards); "" for the connecting address.
  std::string client;
  // The signed-in artist's account key; "" for a client not signed in, the operator (the
  // admin key) and the desktop's user, whose bodies count in no account's bound.
  std::string account;
};

// Decides a body's admission from the request's line and header (method, path, headers and
// the connecting address are set; no body).
using BodyAdmitter = std::function<BodyAdmission(const httplib::Request& head)>;

struct GateSettings {
  // A connection that has not sent a complete request header within this time is closed
  // (for a kept-alive connection the time runs from the end of its previous answer).
  double header_deadline_seconds = 10;
  // Open connections per client address.
  std::size_t max_connections_per_address = 64;
  // Addresses (or CIDR ranges) never counted: the proxies every hosted request comes from.
  std::vector<std::string> exempt_addresses;
  // Largest request header.
  std::size_t max_header_bytes = 64 * 1024;
  // Requests served on one connection before it is closed.
  std::size_t max_requests_per_connection = 100;
  // Largest body of a GET, HEAD or OPTIONS request (they have no route that streams one).
  std::size_t max_bodyless_method_body = 1024 * 1024;
  // After an answer, the thread that gave it waits this long for the next request header on
  // the same connection before handing the connection back to the gate: a busy client's next
  // request is served without two hand-overs, and no client holds a thread longer than this
  // between requests.
  int next_request_wait_ms = 2;
  // A request body may take body_deadline_seconds plus one second for every
  // body_min_rate bytes that have arrived, but never more than body_max_seconds in all.
  double body_deadline_seconds = 20;
  double body_min_rate = 500;
  double body_max_seconds = 1800;
  // Bodies up to this size are gathered by the gate, within a budget (bytes that have
  // arrived) for all of them together, per client address (behind a trusted proxy, the
  // address it forwards) and per signed-in account; the budget's last part goes only to a
  // client and account that hold none of it, so a crowd of clients that each hold some leaves
  // it to newcomers (body_shares.h). A body that with its header is no larger than a header may
  // be is gathered without the budget, as a header is. Larger bodies, chunked ones and those
  // past these bounds (at the header, or as they arrive) are read by a pool thread. Each of
  // the last three at 0 means an eighth of the budget.
  std::size_t max_gathered_body = 256 * 1024;
  std::size_t gathered_body_budget = 64 * 1024 * 1024;
  std::size_t gathered_body_budget_per_address = 0;
  std::size_t gathered_body_budget_per_account = 0;
  std::size_t reserved_gathered_body_budget = 0;
  // Bodies read by pool threads at once, in all, of clients not signed in, of accounts that
  // own nothing yet, per client address (behind a trusted proxy, the address it forwards) and
  // per signed-in account; past any of them the request is answered 503. The slots beyond the
  // shares of visitors and new accounts stay free for artists, and the last reserved ones go
  // only to a client and account that hold none. The two shares, the account bound and the
  // reserve at 0 mean an eighth of all slots (at least one).
  std::size_t max_streamed_bodies = 128;
  std::size_t max_anonymous_streamed_bodies = 0;
  std::size_t max_newcomer_streamed_bodies = 0;
  std::size_t max_streamed_bodies_per_address = 8;
  std::size_t max_streamed_bodies_per_account = 0;
  std::size_t reserved_streamed_bodies = 0;
  // Decides who may send a body read by a pool thread; unset, every such body is admitted
  // as a signed-in artist's and counted by the connecting address.
  BodyAdmitter admit_body;
};

// The settings from the environment: HTTP_HEADER_TIMEOUT (seconds, default 10),
// HTTP_MAX_CONNECTIONS_PER_ADDRESS (default 64), the trusted proxies (trusted_proxies.h) for
// the exempt addresses, HTTP_BODY_TIMEOUT (seconds, default 20), HTTP_BODY_MIN_RATE (bytes per
// second, default 500) and HTTP_BODY_MAX_SECONDS (default 1800) for the body deadline.
// `hosted` is the hosted role.
GateSettings gate_settings_from_env(bool hosted);

// Does an address fall in one of the entries (exact addresses or CIDR ranges)?
bool address_matches(const std::string& address, const std::vector<std::string>& entries);

// A cpp-httplib server whose connections the gate serves; install routes on it as usual.
std::unique_ptr<httplib::Server> make_gated_server();

// Serves the connections accepted on the listening socket (bound and listening) with the
// pool until the server stops. The server must come from make_gated_server(). Returns
// false when the socket cannot be watched.
bool serve_gated(httplib::Server& server, int listen_fd, httplib::TaskQueue& pool, const GateSettings& settings);

}  // namespace tovrane::web
