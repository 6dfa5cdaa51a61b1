/*
 * Turns the TOML text of a run config into checked RunSettings and, in parallel, into the
 * ConfigTable tree. read_run_config loads the file and parse_run_config does the work: it checks
 * the tables' shapes, collects the parameters, mirrors the document into the tree, then goes
 * through the known keys and writes checked values and defaults over the mirrored ones. Reader
 * supplies the typed lookups and raises UsageError with file and line, while unknown keys of the
 * host's tables only add warnings. Parameters from the file and from the command line share
 * to_param, so both follow the same rules.
 */
#include "run_config.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "bundle.hpp"
#include "veltra/time.hpp"

namespace veltra::runner {

namespace fs = std::filesystem;

// Sections named here are skipped by the loop that collects plug-ins, so no library is ever looked
// up for them.
bool is_host_section(const std::string& name) {
  return name == "sys_simulation" || name == "sys_risk" || name == "tolvane_data";
}

namespace {

const char* node_kind(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "text";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a real";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// Entries of a TOML table in the order they appear in the file (toml++ sorts by key).
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& t) {
  // The result points into t, so the table must outlive it.
  std::vector<std::pair<std::string, const toml::node*>> out;
  for (auto&& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
  // The column decides within a line, as in `{ STOCK = 1, FUTURE = 2 }`, where both entries share
  // one.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return out;
}

// Each alternative of Value has to convert to ConfigValue by itself; adding one that does not
// stops the build here.
ConfigValue to_config_value(const Value& v) {
  return std::visit([](const auto& x) -> ConfigValue { return x; }, v);
}

std::string toml_text(const toml::node& n) {
  std::ostringstream ss;
  n.visit([&](auto&& v) { ss << v; });
  return ss.str();
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  // i moves over the text as far as the grammar allows, and the text is a number only if i ends at
  // its end. "007" stops at 1 after the first zero and is refused; "5." is refused because no
  // digit follows the point.
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0')
    ++i;
  else if (digits() == 0)
    return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// The text of a value node as written in `source` (the whole TOML text), when its line is
// plain ASCII (columns count characters); empty otherwise.
std::string written_text(const toml::node& n, std::string_view source) {
  const auto& region = n.source();
  if (region.begin.line == 0 || region.end.line != region.begin.line ||
      region.end.column <= region.begin.column)
    return {};
  std::size_t start = 0;
  for (std::size_t line = 1; line < region.begin.line; ++line) {
    start = source.find('\n', start);
    if (start == std::string_view::npos) return {};
    ++start;
  }
  // On a last line without a newline find returns npos, and the minimum turns that into the end of
  // the text.
  const std::size_t stop = std::min(source.find('\n', start), source.size());
  const std::string_view line = source.substr(start, stop - start);
  if (std::any_of(line.begin(), line.end(), [](char c) { return (c & 0x80) != 0; })) return {};
  // Columns count from 1 and the end column lies just past the value. For `x = 0.50` they are 5
  // and 9, so 4 characters are taken from offset 4, giving "0.50".
  const std::size_t from = region.begin.column - 1, count = region.end.column - region.begin.column;
  if (from + count > line.size()) return {};
  return std::string(line.substr(from, count));
}

// A [params] value, or the reason it cannot be one.
std::optional<RunParam> to_param(const std::string& name, const toml::node& n,
                                 std::string_view source, std::string& why) {
  // A parameter is kept in three forms: the typed value, its JSON spelling and the bare word for
  // comments. They differ most for texts, where json is quoted and escaped and word is not.
  RunParam p;
  p.name = name;
  if (const auto* b = n.as_boolean()) {
    p.value = b->get();
    p.json = p.word = b->get() ? "true" : "false";
    return p;
  }
  if (const auto* t = n.as_string()) {
    p.value = std::string(t->get());
    p.word = std::string(t->get());
    p.json = nlohmann::json(p.word).dump();
    return p;
  }
  // Only a hint: the spelling is used for a real only after it proves to be a JSON number that
  // reads back as the parsed value, so an empty or badly cut text does no harm.
  const std::string written = written_text(n, source);
  if (const auto* i = n.as_integer()) {
    p.value = i->get();
    p.json = fmt::format("{}", i->get());
    // 007 or 0x1f are not JSON; 5 and -5 are kept as they are.
    if (is_json_number(written) && written == p.json) p.json = written;
  } else if (const auto* f = n.as_floating_point()) {
    const double v = f->get();
    // TOML allows inf and nan, but JSON has no way to write them.
    if (!std::isfinite(v)) {
      why = fmt::format("{} is not a finite number", toml_text(n));
      return std::nullopt;
    }
    p.value = v;
    p.json = fmt::format("{}", v);
    // 0.50 stays 0.50; 1_000.5 or +2.0 are not JSON.
    if (is_json_number(written) && std::strtod(written.c_str(), nullptr) == v) p.json = written;
  } else {
    why = fmt::format("{} cannot be a parameter (numbers, texts and booleans only)", node_kind(n));
    return std::nullopt;
  }
  p.word = p.json;
  return p;
}

// Holds a reference to the caller's tree, which must outlive it. Of its methods only mirror writes
// to the tree; the lookups work on the parsed TOML root and either return a checked value or
// throw.
class Reader {
 public:
  Reader(const fs::path& file, ConfigTable& tree)
      : _file(file), _dir(fs::absolute(file).parent_path()), _tree(tree) {}

  // Being noreturn, it may end a function that has to return a value, as number and date do. Pass
  // a null node when the key is absent: the message then names the file without a line.
  [[noreturn]] void fail(const toml::node* n, std::string_view path,
                         const std::string& what) const {
    if (n && n->source().begin.line > 0)
      throw UsageError(
          fmt::format("{}:{}: {}: {}", _file.string(), n->source().begin.line, path, what));
    throw UsageError(fmt::format("{}: {}: {}", _file.string(), path, what));
  }

  std::string where(const toml::node* n) const {
    if (n && n->source().begin.line > 0)
      return fmt::format("{}:{}", _file.string(), n->source().begin.line);
    return _file.string();
  }

  // Mirrors a TOML table into the tree under prefix.
  void mirror(const toml::table& t, const std::string& prefix) {
    for (const auto& [key, node] : in_file_order(t)) {
      const std::string path =
          prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
      // Tree paths are joined with dots, so a quoted key "a.b" could not be told from key b in
      // table a.
      if (key.empty() || key.find('.') != std::string::npos)
        fail(node, path, "keys may not be empty or contain '.'");
      if (const auto* sub = node->as_table()) {
        // Creates the table before its entries, so that an empty one exists in the tree too.
        _tree.ensure_table(path);
        mirror(*sub, path);
        continue;
      }
      _tree.set(path, leaf(*node, path));
    }
  }

  ConfigValue leaf(const toml::node& n, const std::string& path) const {
    switch (n.type()) {
      case toml::node_type::string: return std::string(n.as_string()->get());
      case toml::node_type::integer: return n.as_integer()->get();
      case toml::node_type::floating_point: return n.as_floating_point()->get();
      case toml::node_type::boolean: return n.as_boolean()->get();
      // The date is written out as YYYY-MM-DD and read by parse_iso_date, the same check that
      // quoted dates go through.
      case toml::node_type::date: {
        const auto d = n.as_date()->get();
        Date out;
        if (!parse_iso_date(fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day), out))
          fail(&n, path, "not a valid date");
        return out;
      }
      // Times and date-times are stored as their TOML text; an array falls to the default and
      // fails.
      case toml::node_type::time:
      case toml::node_type::date_time: return toml_text(n);
      default: fail(&n, path, fmt::format("{} is not supported here", node_kind(n)));
    }
  }

  // Null when nothing is at the path. The typed lookups below build on this: an absent key gives
  // nullopt so that the caller keeps its default, while a present key of the wrong type throws.
  const toml::node* get(const toml::table& root, std::string_view path) const {
    return root.at_path(path).node();
  }

  std::optional<std::string> text(const toml::table& root, std::string_view path) const {
    const auto* n = get(root, path);
    if (!n) return std::nullopt;
    if (!n->is_string()) fail(n, path, fmt::format("expected text, got {}", node_kind(*n)));
    return std::string(n->as_string()->get());
  }

  std::optional<double> number(const toml::table& root, std::string_view path) const {
    const auto* n = get(root, path);
    if (!n) return std::nullopt;
    // Integers are accepted, so `slippage = 0` works as well as 0.0.
    if (n->is_integer()) return static_cast<double>(n->as_integer()->get());
    if (n->is_floating_point()) {
      const double v = n->as_floating_point()->get();
      if (!std::isfinite(v)) fail(n, path, "expected a finite number");
      return v;
    }
    fail(n, path, fmt::format("expected a number, got {}", node_kind(*n)));
  }

  std::optional<bool> boolean(const toml::table& root, std::string_view path) const {
    const auto* n = get(root, path);
    if (!n) return std::nullopt;
    if (!n->is_boolean())
      fail(n, path, fmt::format("expected true or false, got {}", node_kind(*n)));
    return n->as_boolean()->get();
  }

  // Unlike the other lookups it has no empty result: a missing date is an error. A TOML date and a
  // quoted one are both accepted; a date-time is not.
  Date date(const toml::table& root, std::string_view path) const {
    const auto* n = get(root, path);
    if (!n) fail(nullptr, path, "missing (a date such as 2024-01-02)");
    Date out;
    if (n->is_date()) {
      const auto d = n->as_date()->get();
      if (parse_iso_date(fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day), out)) return out;
    } else if (n->is_string() && parse_iso_date(n->as_string()->get(), out)) {
      return out;
    }
    fail(n, path,
         fmt::format("expected a date (2024-01-02 or \"2024-01-02\"), got {}",
                     n->is_string() ? fmt::format("\"{}\"", n->as_string()->get())
                                    : std::string(node_kind(*n))));
  }

  // Relative paths count from the config file's folder and not from the working directory:
  // "../s.lua" in /a/b/run.toml becomes /a/s.lua.
  fs::path resolve(const std::string& p) const {
    fs::path path(p);
    if (path.is_relative()) path = _dir / path;
    return path.lexically_normal();
  }

  void warn_unknown(const toml::table& root, std::string_view table_path,
                    const std::set<std::string>& known, std::vector<std::string>& warnings) const {
    const auto* n = get(root, table_path);
    // Without the table there is nothing to warn about. Only its direct keys are compared, not
    // those of tables inside it.
    if (!n || !n->is_table()) return;
    for (const auto& [key, node] : in_file_order(*n->as_table()))
      if (!known.count(key))
        warnings.push_back(
            fmt::format("{}: unknown key {}.{} is ignored", where(node), table_path, key));
  }

  // Absence passes; only a present value of another type fails.
  void require_table(const toml::table& root, std::string_view path) const {
    const auto* n = get(root, path);
    if (n && !n->is_table()) fail(n, path, fmt::format("expected a table, got {}", node_kind(*n)));
  }

  const fs::path& file() const { return _file; }

 private:
  fs::path _file;
  fs::path _dir;
  ConfigTable& _tree;
};

}  // namespace

RunSettings parse_run_config(std::string_view text, const fs::path& file, ConfigTable& tree,
                             const std::vector<ParamOverride>& overrides) {
  toml::table root;
  try {
    // The file name is given to the parser for its error positions; the text itself is what gets
    // read.
    root = toml::parse(text, file.string());
  } catch (const toml::parse_error& e) {
    throw UsageError(fmt::format("{}:{}:{}: {}", file.string(), e.source().begin.line,
                                 e.source().begin.column, e.description()));
  }
  Reader r(file, tree);
  // Must come first: the code below dereferences as_table() of params, base.accounts and mod
  // without a test, which this check makes valid.
  for (const char* t : {"base", "extra", "mod", "params", "base.accounts", "mod.sys_simulation",
                        "mod.sys_risk", "mod.tolvane_data"})
    r.require_table(root, t);

  RunSettings s;
  s.config_file = fs::absolute(file).lexically_normal();

  // [params] first: a value that cannot be one is named as a parameter, not as a leaf.
  if (const auto* params = r.get(root, "params")) {
    // Parameters in the file are checked before the overrides are applied, so an unusable one
    // fails the run even if --param would replace it.
    for (const auto& [key, node] : in_file_order(*params->as_table())) {
      std::string why;
      auto p = to_param(key, *node, text, why);
      if (!p) r.fail(node, "params." + key, why);
      s.params.push_back(std::move(*p));
    }
  }
  for (const auto& o : overrides) {
    RunParam p = param_from_text(o.name, o.value, fmt::format("--param {}={}", o.name, o.value));
    // An override replaces the value in place and keeps its position, and a new name goes to the
    // end: n = 3, m = 2 with --param n=5 --param k=1 gives n, m, k. When a name is repeated, the
    // last one wins.
    const auto it = std::find_if(s.params.begin(), s.params.end(),
                                 [&](const RunParam& q) { return q.name == p.name; });
    if (it != s.params.end())
      *it = std::move(p);
    else
      s.params.push_back(std::move(p));
  }
  // The raw document goes in first and each later set overwrites it, so mirroring after them would
  // undo overrides, resolved paths and normalised dates.
  r.mirror(root, "");
  // The file may have no [params] at all when the values come from the command line.
  if (!s.params.empty()) tree.ensure_table("params");
  for (const auto& p : s.params) tree.set("params." + p.name, to_config_value(p.value));

  // [base]
  if (!r.get(root, "base")) r.fail(nullptr, "base", "the run config has no [base] table");
  s.start_date = r.date(root, "base.start_date");
  s.end_date = r.date(root, "base.end_date");
  // Equal dates are allowed and give a range of one day.
  if (s.end_date < s.start_date)
    r.fail(
        r.get(root, "base.end_date"), "base.end_date",
        fmt::format("{} is before base.start_date {}", to_text(s.end_date), to_text(s.start_date)));
  // A date written in quotes was mirrored as text; this stores it as a Date in either case.
  tree.set("base.start_date", s.start_date);
  tree.set("base.end_date", s.end_date);

  const auto strategy = r.text(root, "base.strategy_file");
  if (!strategy || strategy->empty())
    r.fail(r.get(root, "base.strategy_file"), "base.strategy_file",
           "missing (the Lua strategy file)");
  s.strategy_file = r.resolve(*strategy);
  std::error_code ec;
  // The overloads with an error code do not throw, so an unreachable path ends in the message
  // below with its line in the config.
  if (!fs::is_regular_file(s.strategy_file, ec))
    r.fail(r.get(root, "base.strategy_file"), "base.strategy_file",
           fmt::format("{}: {}",
                       fs::is_directory(s.strategy_file, ec) ? "a directory, not a file"
                       : fs::exists(s.strategy_file, ec)     ? "not a regular file"
                                                             : "no such file",
                       s.strategy_file.string()));
  tree.set("base.strategy_file", s.strategy_file.string());

  const auto* accounts = r.get(root, "base.accounts");
  if (!accounts) r.fail(nullptr, "base.accounts", "missing (a table such as { STOCK = 100000 })");
  for (const auto& [key, node] : in_file_order(*accounts->as_table())) {
    const std::string path = "base.accounts." + key;
    DEFAULT_ACCOUNT_TYPE type;
    if (key == "STOCK")
      type = DEFAULT_ACCOUNT_TYPE::STOCK;
    else if (key == "FUTURE")
      type = DEFAULT_ACCOUNT_TYPE::FUTURE;
    else
      r.fail(node, path, "unknown account (STOCK or FUTURE)");
    // The key was just read from this table, so the lookup cannot come back empty; a value that is
    // no number throws inside.
    const double cash = *r.number(root, path);
    if (cash < 0) r.fail(node, path, "the starting cash may not be negative");
    s.accounts.emplace_back(type, cash);
  }
  double total = 0;
  for (const auto& a : s.accounts) total += a.second;
  // A single account may start with 0 as long as another has cash; all zeros or an empty table is
  // refused.
  if (!(total > 0))
    r.fail(accounts, "base.accounts", "the starting cash must add up to more than 0");

  if (auto b = r.text(root, "base.benchmark")) {
    if (b->empty()) r.fail(r.get(root, "base.benchmark"), "base.benchmark", "empty instrument id");
    s.benchmark = *b;
  }
  // The key is optional, but the only value it may have is "1d", and the tree receives that value
  // either way.
  if (auto f = r.text(root, "base.frequency"); f && *f != "1d")
    r.fail(r.get(root, "base.frequency"), "base.frequency",
           fmt::format("\"{}\" is not supported (only \"1d\")", *f));
  tree.set("base.frequency", std::string("1d"));
  if (auto m = r.number(root, "base.margin_multiplier")) {
    if (!(*m > 0))
      r.fail(r.get(root, "base.margin_multiplier"), "base.margin_multiplier", "must be positive");
    s.margin_multiplier = *m;
  }
  // Written whether or not the key was given, so the tree also shows the default in force. The
  // same pattern is used for the settings further down.
  tree.set("base.margin_multiplier", s.margin_multiplier);
  if (auto m = r.number(root, "base.max_callback_seconds")) {
    // At most a year: beyond, the deadline would overflow the clock.
    if (!(*m > 0) || *m > 31536000)
      r.fail(r.get(root, "base.max_callback_seconds"), "base.max_callback_seconds",
             fmt::format("{} is not a number of seconds > 0 (and at most 31536000)", *m));
    s.max_callback_seconds = *m;
  }
  if (auto p = r.text(root, "base.data_bundle_path")) {
    if (p->empty())
      r.fail(r.get(root, "base.data_bundle_path"), "base.data_bundle_path", "empty path");
    // The bundle path is stored in the tree alone, already resolved.
    tree.set("base.data_bundle_path", r.resolve(*p).string());
  }
  if (r.get(root, "base.trading_calendar"))
    r.fail(r.get(root, "base.trading_calendar"), "base.trading_calendar",
           "is set by the runner from the data bundle");
  r.warn_unknown(root, "base",
                 {"start_date", "end_date", "strategy_file", "accounts", "benchmark", "frequency",
                  "margin_multiplier", "data_bundle_path", "max_callback_seconds"},
                 s.warnings);

  // [extra]
  tree.ensure_table("extra");
  if (auto p = r.boolean(root, "extra.enable_profiler")) s.enable_profiler = *p;
  tree.set("extra.enable_profiler", s.enable_profiler);
  std::string level = "info";
  if (auto l = r.text(root, "extra.log_level")) {
    // parse_level reports a bad name by throwing; it is caught here to give an error with the
    // config's line. The tree keeps the level as the user spelled it.
    try {
      s.log_level = logging::parse_level(*l);
    } catch (const std::exception&) {
      r.fail(r.get(root, "extra.log_level"), "extra.log_level",
             fmt::format("\"{}\" is not a level (debug, info, warning, error, critical)", *l));
    }
    level = *l;
  }
  tree.set("extra.log_level", level);
  r.warn_unknown(root, "extra", {"enable_profiler", "log_level"}, s.warnings);

  // The host's own mod sections always exist, so mods can write into them.
  tree.ensure_table("mod.sys_simulation");
  tree.ensure_table("mod.sys_risk");
  tree.ensure_table("mod.tolvane_data");
  if (auto m = r.text(root, "mod.sys_simulation.matching_type")) {
    if (*m == "current_bar")
      s.matching_type = MatchingType::current_bar;
    else if (*m == "next_bar")
      s.matching_type = MatchingType::next_bar;
    else
      r.fail(r.get(root, "mod.sys_simulation.matching_type"), "mod.sys_simulation.matching_type",
             fmt::format("\"{}\" is not \"current_bar\" or \"next_bar\"", *m));
  }
  tree.set("mod.sys_simulation.matching_type",
           std::string(s.matching_type == MatchingType::current_bar ? "current_bar" : "next_bar"));
  if (auto v = r.number(root, "mod.sys_simulation.slippage")) {
    // 0 is allowed and 1 is not. NaN cannot get this far, because number refuses values that are
    // not finite.
    if (*v < 0 || *v >= 1)
      r.fail(r.get(root, "mod.sys_simulation.slippage"), "mod.sys_simulation.slippage",
             "must be a price ratio in [0, 1)");
    s.slippage = *v;
  }
  tree.set("mod.sys_simulation.slippage", s.slippage);
  if (auto v = r.number(root, "mod.sys_simulation.commission_multiplier")) {
    if (*v < 0)
      r.fail(r.get(root, "mod.sys_simulation.commission_multiplier"),
             "mod.sys_simulation.commission_multiplier", "may not be negative");
    s.commission_multiplier = *v;
  }
  tree.set("mod.sys_simulation.commission_multiplier", s.commission_multiplier);
  r.warn_unknown(root, "mod.sys_simulation",
                 {"enabled", "matching_type", "slippage", "commission_multiplier"}, s.warnings);
  if (auto v = r.boolean(root, "mod.sys_risk.validate_position")) s.validate_position = *v;
  tree.set("mod.sys_risk.validate_position", s.validate_position);
  r.warn_unknown(root, "mod.sys_risk", {"enabled", "validate_position"}, s.warnings);

  // [mod.NAME] plug-ins, in file order.
  if (const auto* mods = r.get(root, "mod")) {
    // File order carries over to s.mods.
    for (const auto& [name, node] : in_file_order(*mods->as_table())) {
      const std::string path = "mod." + name;
      if (!node->is_table())
        r.fail(node, path, fmt::format("expected a table, got {}", node_kind(*node)));
      if (is_host_section(name)) continue;
      // A plug-in section without `enabled = true` is not loaded, though its keys remain in the
      // tree.
      const bool enabled = r.boolean(root, path + ".enabled").value_or(false);
      auto lib = r.text(root, path + ".lib");
      // The path is checked and resolved even for a disabled mod, so an empty one shows up before
      // the mod is switched on.
      if (lib) {
        if (lib->empty()) r.fail(r.get(root, path + ".lib"), path + ".lib", "empty path");
        tree.set(path + ".lib", r.resolve(*lib).string());
      }
      if (!enabled) continue;
      ModSpec m;
      m.name = name;
      if (lib) m.lib = r.resolve(*lib);
      s.mods.push_back(std::move(m));
    }
  }
  // The plug-in records a run under its comment: without one, the run says its parameters.
  if (!s.params.empty() && tree.find_table("mod.veltra_pro") &&
      !tree.find("mod.veltra_pro.comment"))
    tree.set("mod.veltra_pro.comment", params_comment(s.strategy_file, s.params));
  return s;
}

ParamOverride parse_param_option(const std::string& text) {
  // The first '=' splits, so "expr=a=b" gives the name expr and the value a=b. An empty value is
  // allowed, an empty name is not.
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    throw UsageError(fmt::format("--param {}: expected NAME=VALUE", text));
  ParamOverride o{text.substr(0, eq), text.substr(eq + 1)};
  if (o.name.find('.') != std::string::npos)
    throw UsageError(fmt::format("--param {}: a parameter name may not contain '.'", text));
  return o;
}

RunParam param_from_text(const std::string& name, const std::string& value,
                         const std::string& where) {
  if (name.empty() || name.find('.') != std::string::npos)
    throw UsageError(fmt::format("{}: a parameter name may not be empty or contain '.'", where));
  // TOML's reading of the value when it has one; anything else is a bare text.
  const std::string line = "v = " + value;
  // The value is read as if it stood in a file: 5 becomes an integer, true a boolean, and abc,
  // which is not TOML, lands in the handler and becomes a text.
  toml::parse_result parsed;
  try {
    parsed = toml::parse(line);
  } catch (const toml::parse_error&) {
    RunParam p{name, value, nlohmann::json(value).dump(), value};
    return p;
  }
  const toml::node* n = parsed.get("v");
  // A value containing a line break could define further keys; it is then taken as one text.
  if (!n || parsed.size() != 1) return RunParam{name, value, nlohmann::json(value).dump(), value};
  std::string why;
  // Passing the composed line as the source lets a real keep its spelling, so 0.50 stays 0.50. A
  // value that TOML reads as something else, such as [1, 2] or 2024-01-02, is an error here and
  // does not fall back to text.
  auto p = to_param(name, *n, line, why);
  if (!p) throw UsageError(fmt::format("{}: {}", where, why));
  return std::move(*p);
}

// Joins the ready JSON pieces by hand, because a nlohmann object would sort the names and reformat
// the numbers. No parameters give "{}".
std::string params_json(const std::vector<RunParam>& params) {
  std::string out = "{";
  for (const auto& p : params) {
    if (out.size() > 1) out += ", ";
    out += nlohmann::json(p.name).dump();
    out += ": ";
    out += p.json;
  }
  return out + "}";
}

// For ma.lua with fast = 5 and slow = 20 the result is "ma fast=5 slow=20".
std::string params_comment(const fs::path& strategy_file, const std::vector<RunParam>& params) {
  std::string out = strategy_file.stem().string();
  for (const auto& p : params) out += fmt::format(" {}={}", p.name, p.word);
  return out;
}

RunSettings read_run_config(const fs::path& file, ConfigTable& tree,
                            const std::vector<ParamOverride>& overrides) {
  std::error_code ec;
  // Checked before opening because a stream on a directory can open without an error on Linux and
  // fail only on reading.
  if (!fs::is_regular_file(file, ec))
    throw UsageError(fmt::format("cannot read the run config {}: {}", file.string(),
                                 fs::exists(file, ec) ? "not a file" : "no such file"));
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError(fmt::format("cannot read the run config {}", file.string()));
  std::ostringstream ss;
  // An empty file yields an empty text, which parses and is then refused for its missing [base]
  // table.
  ss << in.rdbuf();
  return parse_run_config(ss.str(), file, tree, overrides);
}

}  // namespace veltra::runner
