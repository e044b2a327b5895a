/*
 * Creates a uniquely named folder for a test and deletes it with its contents when the object
 * goes. The derived class also points an environment variable at the folder and puts the old state
 * back first.
 */
#include "kit/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tovrane::testkit {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "tovrane-test-XXXXXX";
  std::string tmpl = base.string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp fills in the X characters in place, so it needs a writable, null-terminated copy.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string TempDir::read(const std::string& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDataDir::TempDataDir() {
  if (const char* prev = std::getenv("TOVRANE_DATA_DIR")) {
    previous_ = prev;
    // Tells a variable that was set but empty from one that was not set.
    had_previous_ = true;
  }
  setenv("TOVRANE_DATA_DIR", path().c_str(), 1);
}

TempDataDir::~TempDataDir() {
  if (had_previous_)
    setenv("TOVRANE_DATA_DIR", previous_.c_str(), 1);
  else
    unsetenv("TOVRANE_DATA_DIR");
}

}  // namespace tovrane::testkit
