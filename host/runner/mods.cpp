/*
 * Finds the shared library of a configured mod, opens it and has it create its mod object.
 * load_mod takes the path from find_mod_library, then resolves the entry function and calls it,
 * collecting name, path, handle and object in one LoadedMod. A failure at any of these steps is
 * thrown as UsageError, and what was already acquired is released by that struct's owners.
 */
#include "mods.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace veltra::runner {

namespace fs = std::filesystem;

void LibraryCloser::operator()(void* handle) const noexcept {
  if (handle) dlclose(handle);
}

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path find_mod_library(const ModSpec& wanted) {
  std::error_code ec;
  if (wanted.lib) {
    if (!fs::is_regular_file(*wanted.lib, ec))
      throw UsageError(
          fmt::format("mod.{}.lib: no such library: {}", wanted.name, wanted.lib->string()));
    return *wanted.lib;
  }
  // An explicit lib that does not exist has already failed above; it does not fall back to this
  // search.
  const std::string file = fmt::format("lib{}_mod.so", wanted.name);
  std::vector<fs::path> dirs;
  if (const char* env = std::getenv("VELTRA_MOD_PATH"); env && *env) {
    std::string_view rest(env);
    while (!rest.empty()) {
      // Empty parts are skipped, so "/a::/b" yields /a and /b and not the current folder.
      const auto colon = rest.find(':');
      const auto part = rest.substr(0, colon);
      if (!part.empty()) dirs.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.push_back((executable_dir() / ".." / "lib").lexically_normal());
  std::string searched;
  for (const auto& d : dirs) {
    fs::path candidate = d / file;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    searched += (searched.empty() ? "" : ", ") + d.string();
  }
  throw UsageError(
      fmt::format("mod.{}: no library {} in $VELTRA_MOD_PATH or beside the runner "
                  "(searched {}); set mod.{}.lib or enabled = false",
                  wanted.name, file, searched, wanted.name));
}

LoadedMod load_mod(const ModSpec& wanted) {
  LoadedMod m;
  m.name = wanted.name;
  m.path = find_mod_library(wanted);
  // Clears an older error, so that the text read after a failed dlopen belongs to this library.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a run, and
  // RTLD_LOCAL keeps one mod's symbols from serving libraries loaded later.
  m.library.reset(dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!m.library) {
    const char* why = dlerror();
    throw UsageError(fmt::format("mod.{}: cannot load {}: {}", wanted.name, m.path.string(),
                                 why ? why : "unknown error"));
  }
  void* entry = dlsym(m.library.get(), mod_entry_name);
  if (!entry)
    throw UsageError(fmt::format("mod.{}: {} has no loading entry {}()", wanted.name,
                                 m.path.string(), mod_entry_name));
  auto create = reinterpret_cast<ModCreateFn>(entry);
  m.mod.reset(create());
  if (!m.mod)
    throw UsageError(fmt::format("mod.{}: {}() of {} returned no mod", wanted.name, mod_entry_name,
                                 m.path.string()));
  return m;
}

}  // namespace veltra::runner
