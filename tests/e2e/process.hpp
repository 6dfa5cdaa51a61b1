#pragma once
// Child processes for the end-to-end tests: argv, extra environment, standard output and
// error sent to files.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace veltra_e2e {

class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::string& stdout_path, const std::string& stderr_path);
  ~Process();  // kills and reaps a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void signal(int sig);
  // Exit status (or 128 + signal); throws when the child is still running after timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
  bool _reaped = false;
  int _status = 0;
};

std::string read_file(const std::string& path);

}  // namespace veltra_e2e
