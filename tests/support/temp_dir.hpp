#pragma once
// A fresh folder under the system temp folder, removed with everything in it.

#include <filesystem>
#include <string>

namespace veltra_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "veltra-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& name) const { return _path / name; }

 private:
  std::filesystem::path _path;
};

}  // namespace veltra_test
