#pragma once
// A private folder for a target's files, on tmpfs when there is one (/dev/shm), removed at
// exit. Targets that read files write each input there.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace veltra_fuzz {

class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    _path = base / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(_path, ec);
    std::filesystem::create_directories(_path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

}  // namespace veltra_fuzz
