#pragma once
// Helpers of the worker tests: captured log lines, environment names set for one scope,
// small real images made with libvips, and the image a vision request sent.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <vips/vips8>

#include "kit/fake_vendor.h"
#include "shared/log.h"
#include "shared/worker_settings.h"

namespace tovrane::testkit {

// Collects the lines of one named logger (at debug level) for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name = "tovrane_worker") : logger_(shared::get_logger(name)) {
    sink_ = std::make_shared<Sink>();
    logger_->sinks().push_back(sink_);
    level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  // "LEVEL message" per line (levels: debug, info, warning, error).
  std::vector<std::string> lines() const { return sink_->lines(); }
  size_t count(const std::string& part) const {
    auto l = lines();
    return static_cast<size_t>(
        std::count_if(l.begin(), l.end(), [&](const auto& s) { return s.find(part) != std::string::npos; }));
  }
  bool has(const std::string& part) const { return count(part) > 0; }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string level = msg.level == spdlog::level::warn
                              ? "warning"
                              : std::string(spdlog::level::to_string_view(msg.level).data(),
                                            spdlog::level::to_string_view(msg.level).size());
      lines_.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

// Sets (or, with nullopt, removes) environment names for the scope; restores them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [k, v] : values) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every worker setting name cleared (so the host environment plays no part), plus extra values.
inline std::map<std::string, std::optional<std::string>> cleared_worker_env(
    std::map<std::string, std::optional<std::string>> extra = {}) {
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& n : worker::worker_env_names()) env[n] = std::nullopt;
  for (const char* n :
       {"TOVRANE_TEMPLATES_DIR", "TOVRANE_INCOMING_DIR", "TOVRANE_PROCESSING_DIR", "TOVRANE_ARCHIVE_DIR", "DRY_RUN",
        "FAA_API_KEY", "PENDING_SOFT_TIMEOUT", "PENDING_HARD_TIMEOUT", "PENDING_SYNC_TIMEOUT", "HTTP_TIMEOUT",
        "TITLE_CACHE_TTL", "TITLE_CACHE_REFRESH_SECONDS", "SHOPIFY_NAV_MENU_HANDLE"})
    env[n] = std::nullopt;
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// A real image file of the given size (3-band gradient) in the format of its extension.
inline void make_image(const std::filesystem::path& path, int width, int height, int bands = 3) {
  static const bool ready = VIPS_INIT("tovrane-test") == 0;
  (void)ready;
  vips::VImage img = vips::VImage::xyz(width, height)[0].linear(255.0 / std::max(width, 1), 0);
  std::vector<vips::VImage> channels(static_cast<size_t>(bands), img);
  img = vips::VImage::bandjoin(channels).cast(VIPS_FORMAT_UCHAR);
  img.write_to_file(path.c_str());
}

struct ImageInfo {
  int width = 0, height = 0, bands = 0;
  std::string loader;
};
inline ImageInfo image_info(const std::filesystem::path& path) {
  auto img = vips::VImage::new_from_file(path.c_str());
  const char* loader = nullptr;
  vips_image_get_string(img.get_image(), "vips-loader", &loader);
  return {img.width(), img.height(), img.bands(), loader ? loader : ""};
}

// The names of the plain files in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The shape of the image an Anthropic vision request carried: its width and height as decoded
// ({0, 0} when it carried none).
inline std::pair<int, int> sent_image_size(const Recorded& rec) {
  // The parsed body is kept alive for the loop (a range over a part of a temporary would dangle).
  const nlohmann::json body = rec.json();
  for (const auto& part : body["messages"][0]["content"]) {
    if (part.value("type", "") != "image") continue;
    gsize n = 0;
    guchar* raw = g_base64_decode(part["source"]["data"].get<std::string>().c_str(), &n);
    std::string bytes(reinterpret_cast<const char*>(raw), n);
    g_free(raw);
    auto img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    return {img.width(), img.height()};
  }
  return {0, 0};
}

}  // namespace tovrane::testkit
