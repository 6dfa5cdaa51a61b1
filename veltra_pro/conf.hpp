#pragma once
// The package configuration: one TOML file, $VELTRA_PRO_CONF when set, else
// $XDG_CONFIG_HOME/veltra-pro/config.toml (~/.config/veltra-pro/config.toml when
// XDG_CONFIG_HOME is unset). $VELTRA_PRO_DALVEX_PASSWORD, when set, gives dalvex_password.
//
// Known top-level keys and their types: dalvex_username, dalvex_password, dalvex_host,
// bundle_path, sqlite_path, pid_path (text), dalvex_port (integer) and the optional
// feed_retry_seconds (a number from 0 to 3600). Other top-level keys
// are kept when they hold a plain value (text, integer, real, boolean; a TOML date or time
// becomes its TOML text); other tables and arrays are left out. Nothing here ever puts the
// password into a message.
// Thread rule: any thread; every call reads the file anew and shares no state.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "veltra/value.hpp"
#include "veltra_pro/export.hpp"

namespace veltra_pro::conf {

// Top-level keys -> values (text, integer, real or boolean), as the file holds them.
using Conf = std::map<std::string, veltra::Value>;

// Environment variables read here.
inline constexpr const char* conf_env = "VELTRA_PRO_CONF";
inline constexpr const char* password_env = "VELTRA_PRO_DALVEX_PASSWORD";
inline constexpr const char* password_key = "dalvex_password";
// How long the feed poster tries a post that was not delivered (its default when absent).
inline constexpr const char* retry_key = "feed_retry_seconds";
inline constexpr double max_retry_seconds = 3600;

// The file that get_conf() reads (it need not exist). An empty $VELTRA_PRO_CONF or
// $XDG_CONFIG_HOME counts as unset, and so does a relative $XDG_CONFIG_HOME.
VELTRA_PRO_API std::filesystem::path conf_path();

// Read anew at every call. Null when the file does not exist; veltra::ConfigError naming
// the file, the line and the key when it is malformed. Never shows the password.
VELTRA_PRO_API std::optional<Conf> get_conf();

// The mapping `conf`: get_conf(), or an empty mapping when there is no file.
VELTRA_PRO_API Conf conf();

// Parses TOML text as the package configuration; `file` names it in messages. The
// password variable is not applied here.
VELTRA_PRO_API Conf parse_conf(std::string_view text, const std::string& file);

// feed_retry_seconds as a time; nullopt when absent. veltra::ConfigError naming the key and
// the value when it is not a number from 0 to 3600.
VELTRA_PRO_API std::optional<std::chrono::milliseconds> feed_retry_budget(const Conf& c);

}  // namespace veltra_pro::conf
