#pragma once
// Test-only access to the private state of a RunContext: the poster (a test points it at
// its own server, or takes it away), the results database connection and the statement
// builder.

#include <memory>

#include "veltra_pro/run_context.hpp"

namespace veltra_pro {

struct RunContextTestAccess {
  static std::unique_ptr<BatchPoster>& feeds_writer(RunContext& rc) { return rc._feeds_writer; }
  static SQLite::Database* conn(const RunContext& rc) { return rc._conn.get(); }
  static const SqliteStatementBuilder* statements(const RunContext& rc) {
    return rc._statements.get();
  }
};

}  // namespace veltra_pro
