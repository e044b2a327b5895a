#pragma once
// A shop's orders.json read from outside the program, as a test sees it. The program writes the
// end of the file in place (behind its journal), and its notice rounds write it from a
// background thread: a read that meets a write in progress reads again.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "shared/tovrane_utils.h"

namespace tovrane::testkit {

// The file's orders ([] when there is no file); after a second of reads that all met a write,
// the last text parsed as it stands (throws).
template <class Json = nlohmann::json>
Json read_orders_file(const std::filesystem::path& file) {
  for (int attempt = 0;; ++attempt) {
    auto text = shared::read_text_file(file).value_or("[]");
    auto parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded() || attempt >= 50) return Json::parse(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tovrane::testkit
