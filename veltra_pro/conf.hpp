#pragma once
// The package configuration: one TOML file, $VELTRA_PRO_CONF when set, else
// $XDG_CONFIG_HOME/veltra-pro/config.toml (~/.config/veltra-pro/config.toml when
// XDG_CONFIG_HOME is unset). $VELTRA_PRO_DALVEX_PASSWORD, when set, gives dalvex_password.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "veltra/value.hpp"

namespace veltra_pro::conf {

// Top-level keys -> values (text, integer, real or boolean), as the file holds them.
using Conf = std::map<std::string, veltra::Value>;

std::filesystem::path conf_path();

// Read anew at every call. Null when the file does not exist; veltra::ConfigError naming
// the file, the line and the key when it is malformed. Never shows the password.
std::optional<Conf> get_conf();

// The mapping `conf`: get_conf(), or an empty mapping when there is no file.
Conf conf();

}  // namespace veltra_pro::conf
