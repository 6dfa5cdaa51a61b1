#pragma once
// Test-only access to the private state of a VeltraProMod: the environment it was given,
// its run context and its feeder.

#include <memory>

#include "veltra_pro/feeder/feeder.hpp"
#include "veltra_pro/mod.hpp"
#include "veltra_pro/run_context.hpp"

namespace veltra_pro {

struct VeltraProModTestAccess {
  static veltra::Environment* env(const VeltraProMod& mod) { return mod._env; }
  static const std::shared_ptr<RunContext>& run_context(const VeltraProMod& mod) {
    return mod._run_context;
  }
  static const std::shared_ptr<Feeder>& feeder(const VeltraProMod& mod) { return mod._feeder; }
};

}  // namespace veltra_pro
