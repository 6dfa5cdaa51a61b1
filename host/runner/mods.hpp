#pragma once
// Loading mods from shared libraries. A library is opened with RTLD_NODELETE: handlers a
// mod leaves in process-wide logs must keep their code mapped until the process ends.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "run_config.hpp"
#include "veltra/mod.hpp"

namespace veltra::runner {

struct LibraryCloser {
  void operator()(void* handle) const noexcept;
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// One loaded mod. The mod object goes before its library is closed.
struct LoadedMod {
  std::string name;
  std::filesystem::path path;
  LibraryHandle library;
  std::unique_ptr<AbstractMod> mod;
  bool started = false;  // start_up was called
};

// Where the library of [mod.NAME] is: `lib` when given, else lib<NAME>_mod.so in each folder
// of $VELTRA_MOD_PATH and then in ../lib beside the runner. UsageError when none exists.
std::filesystem::path find_mod_library(const ModSpec& wanted);

// Opens the library and creates the mod; UsageError naming the mod and the library.
LoadedMod load_mod(const ModSpec& wanted);

// The folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace veltra::runner
