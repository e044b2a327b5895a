#pragma once
// A temporary folder, removed at the end of the scope; TempDataDir also points
// TOVRANE_DATA_DIR at it for code in this process (and children it starts).
#include <filesystem>
#include <string>

namespace tovrane::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file (creating folders) and returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

class TempDataDir : public TempDir {
 public:
  TempDataDir();
  ~TempDataDir();

 private:
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace tovrane::testkit
