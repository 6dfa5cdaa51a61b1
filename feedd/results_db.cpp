/*
 * Looks up one run's row in the results database and finds that database's path in the package
 * configuration. The two halves share no state: configured_results_db() only yields a path, and a
 * ResultsDb built on a path opens it at the first lookup that finds the file there. The connection
 * and the table check are then kept for later lookups, under one mutex.
 */
#include "feedd/results_db.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace veltra_feedd {
namespace {

// A variable set to empty text counts as unset, so the search moves on to the next place.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::optional<std::filesystem::path> conf_path() {
  // Taken without checking that it exists: a wrong path here ends in no configuration, not in a
  // try of the later places.
  if (const char* path = env_text("VELTRA_PRO_CONF")) return std::filesystem::path(path);
  if (const char* xdg = env_text("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "veltra-pro" / "config.toml";
  }
  if (const char* home = env_text("HOME")) {
    return std::filesystem::path(home) / ".config" / "veltra-pro" / "config.toml";
  }
  // The strings of pw point into this buffer, so it must live until the path is built.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir) / ".config" / "veltra-pro" / "config.toml";
  }
  return std::nullopt;  // no home: no configuration to find
}

// Keeps SQL NULL (none) apart from empty text, and copies, since SQLite's column text does not
// outlast the next step.
std::optional<std::string> text_of(const sql::Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return std::string(st.text(col));
}

}  // namespace

ResultsDb::ResultsDb(std::string path) : _path(std::move(path)) {}

ResultsDb::~ResultsDb() = default;

std::optional<ResultsRow> ResultsDb::find(const sql::Value& algorithm_id,
                                          const sql::Value& backtest_id, bool with_source) {
  // In SQL, = NULL matches no row, so the file need not be touched.
  if (algorithm_id.is_null() || backtest_id.is_null()) return std::nullopt;
  std::lock_guard lock(_mutex);
  if (!_db) {
    std::error_code ec;
    if (!std::filesystem::exists(_path, ec)) return std::nullopt;  // not yet
    _db = std::make_unique<sql::Connection>(_path, sql::Connection::Mode::read_only);
  }
  if (!_has_tables) {
    // The plug-in never creates its tables: until someone has, no run has a row.
    sql::Statement q(*_db,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                     "name = 'backtests'");
    q.step();
    if (q.int64(0) == 0) return std::nullopt;
    // Set only once the table is seen; until then each call asks again.
    _has_tables = true;
  }
  // Ids as posted: 17 or "17" both find row 17 (the column's integer affinity).
  auto q = _db->cached(with_source ? "SELECT comment, exception, uuid, code, config FROM "
                                     "backtests WHERE id = ?1 AND algorithm_id = ?2"
                                   : "SELECT comment, exception, uuid FROM backtests "
                                     "WHERE id = ?1 AND algorithm_id = ?2");
  // The reverse of the parameter order: ?1 is the backtest id.
  q->bind(1, backtest_id).bind(2, algorithm_id);
  if (!q->step()) return std::nullopt;
  ResultsRow row{text_of(*q, 0), text_of(*q, 1), text_of(*q, 2), {}, {}};
  // Columns 3 and 4 exist only in the longer SELECT.
  if (with_source) {
    row.code = text_of(*q, 3);
    row.config = text_of(*q, 4);
  }
  return row;
}

std::optional<std::string> configured_results_db() {
  const auto path = conf_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  // A folder or a failed status check also gives none, not an exception.
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  toml::table table;
  try {
    table = toml::parse_file(path->string());
  } catch (const toml::parse_error& e) {
    // Not the parser's description: it may quote the data-service password.
    throw std::runtime_error(fmt::format("package configuration {}:{}: not valid TOML",
                                         path->string(), e.source().begin.line));
  }
  const auto* node = table.get("sqlite_path");
  if (!node) return std::nullopt;
  const auto* text = node->as_string();
  if (!text || text->get().empty()) {
    throw std::runtime_error(
        fmt::format("package configuration {}:{}: sqlite_path must be a non-empty text",
                    path->string(), node->source().begin.line));
  }
  // Relative to the current folder, as the plug-in takes it.
  return std::filesystem::absolute(text->get()).string();
}

}  // namespace veltra_feedd
