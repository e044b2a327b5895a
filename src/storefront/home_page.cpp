#include "storefront/home_page.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "shared/text_util.h"
#include "shared/tovrane_utils.h"
#include "web/security.h"

namespace tovrane::storefront {

namespace {

// The cards of one catalogue version of one store.
struct HomeCards {
  std::shared_ptr<const std::vector<StorefrontProduct>> products;  // the version they were made from
  std::string html;
  std::once_flag deflating;
  std::string deflated;  // made at the first request that takes gzip
  uLong crc = 0;
};

// Stores whose cards are kept; beyond it the kept cards are dropped and made again when asked.
constexpr size_t kKeptStores = 64;

std::shared_ptr<HomeCards> cards_of(const StorefrontConfig& c,
                                    const std::shared_ptr<const std::vector<StorefrontProduct>>& products) {
  static std::mutex mu;
  static auto* kept = new std::map<std::string, std::shared_ptr<HomeCards>>();  // lives as long as the process
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = kept->find(c.shop_slug);
    if (it != kept->end() && it->second->products == products) return it->second;
  }
  auto made = std::make_shared<HomeCards>();
  made->products = products;
  made->html = _home_cards(c, *products);
  std::lock_guard<std::mutex> lock(mu);
  if (kept->size() >= kKeptStores && !kept->count(c.shop_slug)) kept->clear();
  (*kept)[c.shop_slug] = made;
  return made;
}

// A text that no setting or product can hold: where the cards go in the page around them.
const std::string& cards_marker() {
  static const std::string marker = std::string("\x01home-cards-") + shared::hex_lower(web::random_bytes(16)) + "\x01";
  return marker;
}

// Sends bytes made for this reply as they are (the reply keeps them; never compressed again).
void send_owned(web::Response& res, std::shared_ptr<const std::string> body, const std::string& encoding) {
  res.status(200);
  if (!encoding.empty()) res.header("Content-Encoding", encoding);
  auto& raw = res.raw();
  raw.body.clear();
  const auto size = body->size();
  raw.set_content_provider(size, "text/html; charset=utf-8",
                           [body = std::move(body)](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= body->size()) return false;
                             return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                           });
}

// Sends the page made for this reply with the kept cards in place of its marker, writing the
// cards from where they are kept: a plain reply copies only the page around them.
void send_around(web::Response& res, std::string page, size_t at, size_t marker_size,
                 std::shared_ptr<const HomeCards> cards) {
  res.status(200);
  auto& raw = res.raw();
  raw.body.clear();
  const size_t size = page.size() - marker_size + cards->html.size();
  raw.set_content_provider(
      size, "text/html; charset=utf-8",
      [page = std::move(page), at, marker_size, cards = std::move(cards)](size_t offset, size_t length,
                                                                          httplib::DataSink& sink) {
        const std::string_view whole(page);
        const std::string_view parts[] = {whole.substr(0, at), cards->html, whole.substr(at + marker_size)};
        for (const auto part : parts) {
          if (length == 0) break;
          if (offset >= part.size()) {
            offset -= part.size();
            continue;
          }
          const size_t n = std::min(length, part.size() - offset);
          if (!sink.write(part.data() + offset, n)) return false;
          length -= n;
          offset = 0;
        }
        return true;
      });
}

void put_le32(std::string& out, uLong v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

bool accepts_gzip(const std::string& accept_encoding) {
  size_t start = 0;
  while (start <= accept_encoding.size()) {
    auto end = accept_encoding.find(',', start);
    if (end == std::string::npos) end = accept_encoding.size();
    auto item = accept_encoding.substr(start, end - start);
    auto semi = item.find(';');
    if (shared::text::lower(shared::text::trim(item.substr(0, semi))) == "gzip") {
      if (semi == std::string::npos) return true;
      auto q = shared::text::lower(shared::text::trim(item.substr(semi + 1)));
      q.erase(std::remove(q.begin(), q.end(), ' '), q.end());
      if (q.rfind("q=", 0) != 0) return true;
      return q.find_first_not_of("0.", 2) != std::string::npos;  // q=0, q=0.0 ... refuse it
    }
    start = end + 1;
  }
  return false;
}

std::string deflate_piece(std::string_view bytes, bool last) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate unavailable");
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, last ? Z_FINISH : Z_FULL_FLUSH);
    if (rc == Z_STREAM_ERROR) break;
    if (last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0)) break;
    out.resize(out.size() * 2);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
  return out;
}

void serve_home_page(const web::Request& req, web::Response& res, const PageContext& ctx, const StorefrontConfig& c,
                     std::shared_ptr<const std::vector<StorefrontProduct>> products) {
  auto cards = cards_of(c, products);
  const auto& marker = cards_marker();
  auto page = _render_home_around(ctx, c, products->empty(), marker);
  const auto at = page.find(marker);
  const auto head = std::string_view(page).substr(0, at);
  const auto tail = std::string_view(page).substr(at + marker.size());
  res.header("Vary", "Accept-Encoding");
  if (!accepts_gzip(req.header("Accept-Encoding"))) {
    send_around(res, std::move(page), at, marker.size(), std::move(cards));
    return;
  }
  std::call_once(cards->deflating, [&] {
    cards->deflated = deflate_piece(cards->html, false);
    cards->crc = crc32(0, reinterpret_cast<const Bytef*>(cards->html.data()), static_cast<uInt>(cards->html.size()));
  });
  // One gzip member: the page's head and tail deflated for this request around the cards'
  // blocks deflated once; the check value and length cover the whole page.
  auto body = std::make_shared<std::string>("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  *body += deflate_piece(head, false);
  *body += cards->deflated;
  *body += deflate_piece(tail, true);
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  crc = crc32_combine(crc, cards->crc, static_cast<z_off_t>(cards->html.size()));
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())),
                      static_cast<z_off_t>(tail.size()));
  put_le32(*body, crc);
  put_le32(*body, static_cast<uLong>((head.size() + cards->html.size() + tail.size()) & 0xFFFFFFFFu));
  send_owned(res, std::move(body), "gzip");
}

}  // namespace tovrane::storefront
