#include "lua_strategy.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <lua.hpp>

#include "child_process.hpp"
#include "interrupt.hpp"

namespace veltra::runner {

namespace fs = std::filesystem;

const char* to_string(OrderKind kind) {
  switch (kind) {
    case OrderKind::shares: return "order_shares";
    case OrderKind::target_percent: return "order_target_percent";
    case OrderKind::buy_open: return "buy_open";
    case OrderKind::sell_close: return "sell_close";
    case OrderKind::sell_open: return "sell_open";
    case OrderKind::buy_close: return "buy_close";
  }
  return "order";
}

void LuaCloser::operator()(lua_State* L) const noexcept {
  // No signal may reach a state that is closing; finalizers run without a time limit.
  set_interruptible_lua(nullptr, nullptr);
  lua_sethook(L, nullptr, 0, 0);
  lua_close(L);
}

namespace {

constexpr const char* function_names[] = {"init", "before_trading", "handle_bar", "after_trading"};

// A wrong argument of a strategy call: a plain Lua error, the run need not keep it.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string arg_text(lua_State* L, int i, const char* fn) {
  if (lua_type(L, i) != LUA_TSTRING)
    throw ArgError(fmt::format("bad argument #{} to '{}' (text expected, got {})", i, fn,
                               luaL_typename(L, i)));
  std::size_t n = 0;
  const char* s = lua_tolstring(L, i, &n);
  return std::string(s, n);
}

double arg_number(lua_State* L, int i, const char* fn) {
  if (lua_type(L, i) != LUA_TNUMBER)
    throw ArgError(fmt::format("bad argument #{} to '{}' (number expected, got {})", i, fn,
                               luaL_typename(L, i)));
  return lua_tonumber(L, i);
}

void push_value(lua_State* L, const Value& v) {
  if (const auto* b = std::get_if<bool>(&v))
    lua_pushboolean(L, *b);
  else if (const auto* i = std::get_if<std::int64_t>(&v))
    lua_pushinteger(L, *i);
  else if (const auto* d = std::get_if<double>(&v))
    lua_pushnumber(L, *d);
  else if (const auto* s = std::get_if<std::string>(&v))
    lua_pushlstring(L, s->data(), s->size());
  else
    lua_pushnil(L);
}

constexpr const char* stock_fields[] = {
    "order_book_id", "type",         "quantity", "last_price",
    "avg_price",     "market_value", "pnl",      "transaction_cost"};
constexpr const char* future_fields[] = {"order_book_id",
                                         "type",
                                         "quantity",
                                         "last_price",
                                         "market_value",
                                         "margin",
                                         "pnl",
                                         "transaction_cost",
                                         "buy_quantity",
                                         "sell_quantity",
                                         "buy_avg_open_price",
                                         "sell_avg_open_price",
                                         "buy_pnl",
                                         "sell_pnl",
                                         "buy_margin",
                                         "sell_margin",
                                         "buy_market_value",
                                         "sell_market_value"};

// A plain table holding the position's values at this moment.
void push_position(lua_State* L, const AttrObject& p) {
  const bool future = std::string_view(p.type_name()) == "FuturePosition";
  lua_createtable(L, 0, future ? 18 : 8);
  auto fill = [&](const auto& names) {
    for (const char* name : names) {
      const Value v = p.attr(name);
      // Quantities are whole numbers: Lua sees integers (100, not 100.0).
      const auto* d = std::get_if<double>(&v);
      if (d && std::string_view(name).ends_with("quantity") && std::trunc(*d) == *d &&
          std::abs(*d) < 9e15)
        lua_pushinteger(L, static_cast<lua_Integer>(*d));
      else
        push_value(L, v);
      lua_setfield(L, -2, name);
    }
  };
  if (future)
    fill(future_fields);
  else
    fill(stock_fields);
}

// Text-only loaders. Lua does not check binary chunks: a damaged one can crash the process.

// The slot that keeps the last piece a reader function returned alive.
constexpr int reader_slot = 5;

const char* read_piece(lua_State* L, void*, std::size_t* size) {
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
  lua_replace(L, reader_slot);
  return lua_tolstring(L, reader_slot, size);
}

// The loaded function (its first upvalue set to the value at env, when env is not 0), or
// fail and the message.
int load_result(lua_State* L, int status, int env) {
  if (status != LUA_OK) {
    luaL_pushfail(L);
    lua_insert(L, -2);
    return 2;
  }
  if (env != 0) {
    lua_pushvalue(L, env);
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
  }
  return 1;
}

// load(chunk [, chunkname [, mode [, env]]]): the mode is always "t".
int load_text(lua_State* L) {
  std::size_t n = 0;
  const char* s = lua_tolstring(L, 1, &n);
  luaL_optstring(L, 3, "t");
  const int env = lua_isnone(L, 4) ? 0 : 4;
  int status;
  if (s) {
    status = luaL_loadbufferx(L, s, n, luaL_optstring(L, 2, s), "t");
  } else {
    const char* name = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, reader_slot);
    status = lua_load(L, read_piece, nullptr, name, "t");
  }
  return load_result(L, status, env);
}

// loadfile([filename [, mode [, env]]]): the mode is always "t".
int loadfile_text(lua_State* L) {
  const char* name = luaL_optstring(L, 1, nullptr);
  luaL_optstring(L, 2, "t");
  const int env = lua_isnone(L, 3) ? 0 : 3;
  return load_result(L, luaL_loadfilex(L, name, "t"), env);
}

int dofile_done(lua_State* L, int, lua_KContext) { return lua_gettop(L) - 1; }

int dofile_text(lua_State* L) {
  const char* name = luaL_optstring(L, 1, nullptr);
  lua_settop(L, 1);
  if (luaL_loadfilex(L, name, "t") != LUA_OK) return lua_error(L);
  lua_callk(L, 0, LUA_MULTRET, 0, dofile_done);
  return dofile_done(L, 0, 0);
}

// require's searcher of Lua files along package.path (upvalue 1 is the package table).
int search_lua_text(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "searchpath");
  lua_pushvalue(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (lua_type(L, -1) != LUA_TSTRING) return luaL_error(L, "'package.path' must be a string");
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return 1;  // the list of files tried
  const char* file = lua_tostring(L, -2);
  if (luaL_loadfilex(L, file, "t") != LUA_OK)
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file,
                      lua_tostring(L, -1));
  lua_pushstring(L, file);
  return 2;
}

// debug.debug(): lines from standard input, as text.
int debug_text(lua_State* L) {
  for (;;) {
    char line[250];
    std::fputs("lua_debug> ", stderr);
    std::fflush(stderr);
    if (!std::fgets(line, sizeof line, stdin) || std::strcmp(line, "cont\n") == 0) return 0;
    if (luaL_loadbufferx(L, line, std::strlen(line), "=(debug command)", "t") != LUA_OK ||
        lua_pcall(L, 0, 0, 0) != LUA_OK) {
      std::fputs(luaL_tolstring(L, -1, nullptr), stderr);
      std::fputs("\n", stderr);
      std::fflush(stderr);
    }
    lua_settop(L, 0);
  }
}

// coroutine.resume and coroutine.wrap that tell the signal handlers which coroutine runs,
// so that a stop reaches it (each coroutine has its own hook).

// Resumes co with the narg values on top of L; the results moved to L and their count, or
// -1 and the error on top of L.
int resume_tracked(lua_State* L, lua_State* co, int narg) {
  if (!lua_checkstack(co, narg)) {
    lua_pushliteral(L, "too many arguments to resume");
    return -1;
  }
  lua_xmove(L, co, narg);
  int nres = 0;
  lua_State* before = set_running_coroutine(co);
  const int status = lua_resume(co, L, narg, &nres);
  set_running_coroutine(before);
  if (status != LUA_OK && status != LUA_YIELD) {
    lua_xmove(co, L, 1);
    return -1;
  }
  if (!lua_checkstack(L, nres + 1)) {
    lua_pop(co, nres);
    lua_pushliteral(L, "too many results to resume");
    return -1;
  }
  lua_xmove(co, L, nres);
  return nres;
}

int coroutine_resume(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argexpected(L, co != nullptr, 1, "coroutine");
  const int n = resume_tracked(L, co, lua_gettop(L) - 1);
  if (n < 0) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_insert(L, -(n + 1));
  return n + 1;
}

int coroutine_wrapped(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int n = resume_tracked(L, co, lua_gettop(L));
  if (n >= 0) return n;
  // As Lua's own wrap: the coroutine is closed, a text error gets the caller's position.
  int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD) {
#if LUA_VERSION_RELEASE_NUM >= 50406
    status = lua_closethread(co, L);
#else
    status = lua_resetthread(co);
#endif
    lua_xmove(co, L, 1);
  }
  if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int coroutine_wrap(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  lua_pushcclosure(L, &coroutine_wrapped, 1);
  return 1;
}

void install_tracked_coroutines(lua_State* L) {
  lua_getglobal(L, "coroutine");
  lua_pushcfunction(L, &coroutine_resume);
  lua_setfield(L, -2, "resume");
  lua_pushcfunction(L, &coroutine_wrap);
  lua_setfield(L, -2, "wrap");
  lua_pop(L, 1);
}

void install_text_loaders(lua_State* L) {
  lua_pushcfunction(L, &load_text);
  lua_setglobal(L, "load");
  lua_pushcfunction(L, &loadfile_text);
  lua_setglobal(L, "loadfile");
  lua_pushcfunction(L, &dofile_text);
  lua_setglobal(L, "dofile");
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "searchers");
  lua_pushvalue(L, -2);
  lua_pushcclosure(L, &search_lua_text, 1);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 2);
  lua_getglobal(L, "debug");
  lua_pushcfunction(L, &debug_text);
  lua_setfield(L, -2, "debug");
  lua_pop(L, 1);
}

}  // namespace

// The C functions that Lua calls. Each one reaches its LuaStrategy through upvalue 1.
struct LuaAccess {
  static LuaStrategy& self(lua_State* L) {
    return *static_cast<LuaStrategy*>(lua_touserdata(L, lua_upvalueindex(1)));
  }

  // Runs body; a C++ exception becomes a Lua error raised once body's objects are gone.
  template <class Body>
  static int protect(lua_State* L, LuaStrategy& s, Body&& body) {
    int results = -1;
    try {
      results = body();
    } catch (const ArgError& e) {
      s._error_text = e.what();
    } catch (...) {
      s._pending = std::current_exception();
      s._error_text = exception_text(s._pending);
    }
    if (results >= 0) return results;
    // Only trivially destructible locals remain on the frames lua_error jumps over.
    luaL_where(L, 1);
    lua_pushlstring(L, s._error_text.data(), s._error_text.size());
    lua_concat(L, 2);
    return lua_error(L);
  }

  // Message handler of every protected call: the error object as text.
  static int message_handler(lua_State* L) {
    if (lua_type(L, 1) == LUA_TSTRING) return 1;
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    return 1;
  }

  // Called under lua_pcall with the strategy as argument 1: looks the function up, builds
  // its arguments and calls it. Returns whether the function exists.
  static int dispatch(lua_State* L) {
    auto& s = *static_cast<LuaStrategy*>(lua_touserdata(L, 1));
    const char* name = function_names[s._calling];
    const int type = lua_getglobal(L, name);
    if (type == LUA_TNIL) {
      lua_pushboolean(L, 0);
      return 1;
    }
    if (type != LUA_TFUNCTION)
      return luaL_error(L, "%s is a %s, not a function", name, lua_typename(L, type));
    lua_rawgeti(L, LUA_REGISTRYINDEX, s._context_ref);
    int nargs = 1;
    if (s._calling == LuaStrategy::handle_bar_fn) {
      lua_createtable(L, 0, static_cast<int>(s._bars.size()));
      for (const DayBar& b : s._bars) {
        lua_createtable(L, 0, 5);
        lua_pushnumber(L, b.bar->open);
        lua_setfield(L, -2, "open");
        lua_pushnumber(L, b.bar->high);
        lua_setfield(L, -2, "high");
        lua_pushnumber(L, b.bar->low);
        lua_setfield(L, -2, "low");
        lua_pushnumber(L, b.bar->close);
        lua_setfield(L, -2, "close");
        lua_pushnumber(L, b.bar->volume);
        lua_setfield(L, -2, "volume");
        lua_setfield(L, -2, b.order_book_id->c_str());
      }
      nargs = 2;
    }
    lua_call(L, nargs, 0);
    lua_pushboolean(L, 1);
    return 1;
  }

  static int order(lua_State* L) {
    LuaStrategy& s = self(L);
    const auto kind = static_cast<OrderKind>(lua_tointeger(L, lua_upvalueindex(2)));
    return protect(L, s, [&]() -> int {
      const char* fn = to_string(kind);
      const std::string id = arg_text(L, 1, fn);
      const double amount = arg_number(L, 2, fn);
      const auto order_id = s._api.order(kind, id, amount);
      if (order_id)
        lua_pushinteger(L, *order_id);
      else
        lua_pushnil(L);
      return 1;
    });
  }

  static int history(lua_State* L) {
    LuaStrategy& s = self(L);
    return protect(L, s, [&]() -> int {
      const std::string id = arg_text(L, 1, "history");
      int is_count = 0;
      const lua_Integer count = lua_type(L, 2) == LUA_TNUMBER ? lua_tointegerx(L, 2, &is_count) : 0;
      if (!is_count || count < 0)
        throw ArgError(
            fmt::format("bad argument #2 to 'history' (a whole count >= 0 expected, "
                        "got {})",
                        luaL_typename(L, 2)));
      s._history_buffer.clear();
      if (!s._api.history(id, count, s._history_buffer))
        throw ArgError(fmt::format("bad argument #1 to 'history' (unknown instrument '{}')", id));
      lua_createtable(L, static_cast<int>(s._history_buffer.size()), 0);
      for (std::size_t i = 0; i < s._history_buffer.size(); ++i) {
        lua_pushnumber(L, s._history_buffer[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
      }
      return 1;
    });
  }

  static int plot(lua_State* L) {
    LuaStrategy& s = self(L);
    return protect(L, s, [&]() -> int {
      const std::string name = arg_text(L, 1, "plot");
      PlotValue value;
      switch (lua_type(L, 2)) {
        case LUA_TNONE:
        case LUA_TNIL: value = Null{}; break;
        case LUA_TBOOLEAN: value = lua_toboolean(L, 2) != 0; break;
        case LUA_TNUMBER:
          if (lua_isinteger(L, 2))
            value = static_cast<std::int64_t>(lua_tointeger(L, 2));
          else
            value = static_cast<double>(lua_tonumber(L, 2));
          break;
        case LUA_TSTRING: {
          std::size_t n = 0;
          const char* text = lua_tolstring(L, 2, &n);
          value = std::string(text, n);
          break;
        }
        default: value = Container{luaL_typename(L, 2)}; break;
      }
      s._api.plot(name, std::move(value));
      return 0;
    });
  }

  static int log(lua_State* L) {
    LuaStrategy& s = self(L);
    const auto level = static_cast<logging::Level>(lua_tointeger(L, lua_upvalueindex(2)));
    // The text first, while no C++ object is alive: __tostring may raise.
    const int n = lua_gettop(L);
    // One slot per argument and one per separator; a C function is promised only 20.
    luaL_checkstack(L, 2 * n + 1, "too many arguments to logger");
    for (int i = 1; i <= n; ++i) {
      if (i > 1) lua_pushliteral(L, " ");
      luaL_tolstring(L, i, nullptr);
    }
    lua_concat(L, n == 0 ? 0 : 2 * n - 1);
    std::size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    return protect(L, s, [&]() -> int {
      s._api.log(level, std::string(text, len));
      return 0;
    });
  }

  static int portfolio_index(lua_State* L) {
    LuaStrategy& s = self(L);
    if (lua_type(L, 2) != LUA_TSTRING) {
      lua_pushnil(L);
      return 1;
    }
    const char* key = lua_tostring(L, 2);
    if (std::string_view(key) == "positions") {
      lua_pushvalue(L, lua_upvalueindex(2));
      return 1;
    }
    return protect(L, s, [&]() -> int {
      try {
        push_value(L, s._api.portfolio().attr(key));
      } catch (const AttributeError&) {
        lua_pushnil(L);
      }
      return 1;
    });
  }

  static int positions_index(lua_State* L) {
    LuaStrategy& s = self(L);
    if (lua_type(L, 2) != LUA_TSTRING) {
      lua_pushnil(L);
      return 1;
    }
    return protect(L, s, [&]() -> int {
      const std::string id = arg_text(L, 2, "positions");
      if (const AttrObject* p = s._api.position(id)) {
        push_position(L, *p);
        return 1;
      }
      // An instrument not held shows as an empty position of its kind.
      const auto type = s._api.instrument_type(id);
      if (!type) {
        lua_pushnil(L);
      } else if (*type == INSTRUMENT_TYPE::FUTURE) {
        FuturePosition empty;
        empty.order_book_id = id;
        push_position(L, empty);
      } else {
        StockPosition empty;
        empty.order_book_id = id;
        push_position(L, empty);
      }
      return 1;
    });
  }

  // pairs(context.portfolio.positions): the held positions at this moment.
  static int positions_pairs(lua_State* L) {
    LuaStrategy& s = self(L);
    return protect(L, s, [&]() -> int {
      lua_pushvalue(L, lua_upvalueindex(2));  // next
      const auto& positions = s._api.portfolio().positions;
      lua_createtable(L, 0, static_cast<int>(positions.size()));
      for (const auto& [id, p] : positions) {
        push_position(L, *p);
        lua_setfield(L, -2, id.c_str());
      }
      lua_pushnil(L);
      return 3;
    });
  }

  static int read_only(lua_State* L) { return luaL_error(L, "context.portfolio is read-only"); }

  // From a hook or a coroutine: the strategy of the state (its extra space).
  static LuaStrategy& owner(lua_State* L) {
    return **static_cast<LuaStrategy**>(lua_getextraspace(L));
  }

  // Every instruction from now on raises, in the running thread and the main one, so no
  // pcall of the strategy can go on.
  static void stop_everywhere(lua_State* L, LuaStrategy& s) {
    lua_sethook(L, &hook, LUA_MASKCOUNT, 1);
    if (L != s._lua.get()) lua_sethook(s._lua.get(), &hook, LUA_MASKCOUNT, 1);
  }

  // "file:line:" of the innermost Lua function from level on (C functions have no line).
  static void push_where(lua_State* L, int level) {
    lua_Debug ar;
    for (; lua_getstack(L, level, &ar); ++level) {
      if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
        lua_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
        return;
      }
    }
    lua_pushliteral(L, "");
  }

  static void note_timeout(lua_State* L, LuaStrategy& s) {
    push_where(L, 0);
    s._stop_text = fmt::format("{}{} ran longer than {} s (base.max_callback_seconds)",
                               lua_tostring(L, -1), s._running, s._max_seconds);
    lua_pop(L, 1);
    s._stop = LuaStrategy::Stop::timeout;
  }

  // The count hook, set by a signal handler (SIGINT, SIGTERM, the alarm) or by a stop.
  static void hook(lua_State* L, lua_Debug*) {
    LuaStrategy& s = owner(L);
    if (s._stop == LuaStrategy::Stop::none && interrupt_signal() == 0) {
      if (!s._alarm || !s._alarm->fired()) {
        // Left on a coroutine by an alarm that came as its call ended: it would slow it.
        if (L != s._lua.get()) lua_sethook(L, nullptr, 0, 0);
        return;
      }
      note_timeout(L, s);
    }
    stop_everywhere(L, s);
    if (s._stop == LuaStrategy::Stop::none)
      lua_pushliteral(L, "the run is interrupted");
    else
      lua_pushlstring(L, s._stop_text.data(), s._stop_text.size());
    lua_error(L);
  }

  static void note_exit(lua_State* L, LuaStrategy& s, lua_Integer code, const char* shown) {
    push_where(L, 1);
    s._stop_text = fmt::format("{}the strategy called os.exit({})", lua_tostring(L, -1), shown);
    lua_pop(L, 1);
    s._exit_code = code == 0 ? 0 : 1;
    s._stop = LuaStrategy::Stop::exit;
  }

  // os.exit([code [, close]]): ends the strategy, never the process.
  static int os_exit(lua_State* L) {
    LuaStrategy& s = owner(L);
    if (lua_isboolean(L, 1)) {
      const bool ok = lua_toboolean(L, 1) != 0;
      note_exit(L, s, ok ? 0 : 1, ok ? "true" : "false");
    } else {
      const lua_Integer code = luaL_optinteger(L, 1, 0);
      lua_pushinteger(L, code);
      note_exit(L, s, code, lua_isnone(L, 1) ? "" : lua_tostring(L, -1));
      lua_pop(L, 1);
    }
    stop_everywhere(L, s);
    lua_pushlstring(L, s._stop_text.data(), s._stop_text.size());
    return lua_error(L);
  }

  // Lua's answer to a command that could not start: fail and the message.
  static int push_failure(lua_State* L, const char* message) {
    luaL_pushfail(L);
    lua_pushstring(L, message);
    return 2;
  }

  // os.execute([command]) as Lua's own, but the command runs as child_process.hpp says, so
  // a stop of the run ends it (the hook then stops the strategy at its next instruction).
  static int os_execute(lua_State* L) {
    const char* command = luaL_optstring(L, 1, nullptr);
    if (!command) {
      lua_pushboolean(L, 1);  // a shell is there
      return 1;
    }
    LuaStrategy& s = owner(L);
    return protect(L, s, [&]() -> int {
      std::fflush(nullptr);  // what the strategy wrote comes before the command's output
      Child child;
      try {
        child = start_child(command, ChildPipe::none, nullptr);
      } catch (const Error& e) {
        return push_failure(L, e.what());
      }
      return luaL_execresult(L, wait_child(child));
    });
  }

  // A file of io.popen: the io library sees the stream; the command is ours.
  struct PipeStream {
    luaL_Stream stream;  // first
    Child child;
  };

  static int close_pipe(lua_State* L) {
    auto* p = static_cast<PipeStream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    std::fclose(p->stream.f);
    return luaL_execresult(L, wait_child(p->child));
  }

  // io.popen(command [, mode]) as Lua's own (mode "r" or "w").
  static int io_popen(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
    auto* p =
        std::construct_at(static_cast<PipeStream*>(lua_newuserdatauv(L, sizeof(PipeStream), 0)));
    p->stream.f = nullptr;
    p->stream.closef = nullptr;  // closed until the command runs
    luaL_setmetatable(L, LUA_FILEHANDLE);
    LuaStrategy& s = owner(L);
    return protect(L, s, [&]() -> int {
      std::fflush(nullptr);
      int fd = -1;
      try {
        p->child = start_child(command, mode[0] == 'r' ? ChildPipe::read : ChildPipe::write, &fd);
      } catch (const Error& e) {
        return push_failure(L, e.what());
      }
      p->stream.f = fdopen(fd, mode);
      if (!p->stream.f) {
        const int e = errno;
        close(fd);
        wait_child(p->child);
        errno = e;
        return luaL_fileresult(L, 0, command);
      }
      p->stream.closef = &close_pipe;
      return 1;
    });
  }

  // The strategy file: loaded as text and run (under lua_pcall, argument 1 the strategy).
  static int run_file(lua_State* L) {
    auto& s = *static_cast<LuaStrategy*>(lua_touserdata(L, 1));
    if (luaL_loadfilex(L, s._chunk.c_str(), "t") != LUA_OK) return lua_error(L);
    lua_call(L, 0, 0);
    lua_pushboolean(L, 1);
    return 1;
  }
};

namespace {

// Display name of the file in Lua's messages: relative to the working folder when it lies
// below it (Lua shortens long names from the front).
std::string chunk_path(const fs::path& file) {
  std::error_code ec;
  const fs::path rel = fs::proximate(file, fs::current_path(ec), ec);
  if (!ec && !rel.empty() && *rel.begin() != "..") return rel.string();
  return file.string();
}

}  // namespace

LuaStrategy::LuaStrategy(const fs::path& file, StrategyApi& api, const LuaStrategyOptions& options)
    : _file(file),
      _chunk(chunk_path(file)),
      _api(api),
      _lua(luaL_newstate()),
      _max_seconds(options.max_callback_seconds) {
  for (int f = 0; f < function_count; ++f) _stats[f].name = function_names[f];
  lua_State* L = _lua.get();
  if (!L) throw StrategyError("cannot create a Lua state (out of memory)");
  *static_cast<LuaStrategy**>(lua_getextraspace(L)) = this;
  if (_max_seconds > 0) _alarm = std::make_unique<CallAlarm>();
  set_interruptible_lua(L, &LuaAccess::hook);
  luaL_openlibs(L);
  install_text_loaders(L);
  install_tracked_coroutines(L);
  lua_getglobal(L, "os");
  lua_pushcfunction(L, &LuaAccess::os_exit);
  lua_setfield(L, -2, "exit");
  lua_pushcfunction(L, &LuaAccess::os_execute);
  lua_setfield(L, -2, "execute");
  lua_pop(L, 1);
  lua_getglobal(L, "io");
  lua_pushcfunction(L, &LuaAccess::io_popen);
  lua_setfield(L, -2, "popen");
  lua_pop(L, 1);

  // require() finds modules beside the strategy.
  const std::string dir = file.parent_path().string();
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  const std::string path = dir + "/?.lua;" + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "");
  lua_pop(L, 1);
  lua_pushlstring(L, path.data(), path.size());
  lua_setfield(L, -2, "path");
  lua_pop(L, 1);

  auto closure = [&](lua_CFunction fn, const char* name, lua_Integer extra, bool has_extra) {
    lua_pushlightuserdata(L, this);
    if (has_extra) lua_pushinteger(L, extra);
    lua_pushcclosure(L, fn, has_extra ? 2 : 1);
    lua_setglobal(L, name);
  };
  for (auto kind : {OrderKind::shares, OrderKind::target_percent, OrderKind::buy_open,
                    OrderKind::sell_close, OrderKind::sell_open, OrderKind::buy_close})
    closure(&LuaAccess::order, to_string(kind), static_cast<lua_Integer>(kind), true);
  closure(&LuaAccess::history, "history", 0, false);
  closure(&LuaAccess::plot, "plot", 0, false);

  lua_newtable(L);  // logger
  const std::pair<const char*, logging::Level> levels[] = {{"debug", logging::Level::DEBUG},
                                                           {"info", logging::Level::INFO},
                                                           {"warn", logging::Level::WARNING},
                                                           {"warning", logging::Level::WARNING},
                                                           {"error", logging::Level::ERROR}};
  for (const auto& [name, level] : levels) {
    lua_pushlightuserdata(L, this);
    lua_pushinteger(L, static_cast<lua_Integer>(level));
    lua_pushcclosure(L, &LuaAccess::log, 2);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, "logger");

  // context = { now = "...", portfolio = <live view> }
  lua_newtable(L);
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "now");
  lua_newtable(L);           // portfolio proxy
  lua_createtable(L, 0, 2);  // its metatable
  lua_pushlightuserdata(L, this);
  lua_newtable(L);           // positions proxy
  lua_createtable(L, 0, 2);  // its metatable
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, &LuaAccess::positions_index, 1);
  lua_setfield(L, -2, "__index");
  lua_pushlightuserdata(L, this);
  lua_getglobal(L, "next");
  lua_pushcclosure(L, &LuaAccess::positions_pairs, 2);
  lua_setfield(L, -2, "__pairs");
  lua_pushcfunction(L, &LuaAccess::read_only);
  lua_setfield(L, -2, "__newindex");
  lua_setmetatable(L, -2);  // positions proxy gets its metatable
  lua_pushcclosure(L, &LuaAccess::portfolio_index, 2);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, &LuaAccess::read_only);
  lua_setfield(L, -2, "__newindex");
  lua_setmetatable(L, -2);  // portfolio proxy gets its metatable
  lua_setfield(L, -2, "portfolio");
  lua_createtable(L, 0, static_cast<int>(options.params.size()));
  for (const auto& [name, value] : options.params) {
    lua_pushlstring(L, name.data(), name.size());
    push_value(L, value);
    lua_rawset(L, -3);
  }
  lua_setfield(L, -2, "params");
  _context_ref = luaL_ref(L, LUA_REGISTRYINDEX);

  _running = "the strategy file's top level";
  run_protected(&LuaAccess::run_file);
}

// The state closes first: its finalizers may still call the host functions, which use the
// members below it.
LuaStrategy::~LuaStrategy() { _lua.reset(); }

void LuaStrategy::set_now(const std::string& text) {
  lua_State* L = _lua.get();
  lua_rawgeti(L, LUA_REGISTRYINDEX, _context_ref);
  lua_pushliteral(L, "now");
  lua_pushlstring(L, text.data(), text.size());
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

bool LuaStrategy::run_protected(int (*fn)(lua_State*)) {
  stop_if_interrupted();
  lua_State* L = _lua.get();
  lua_pushcfunction(L, &LuaAccess::message_handler);
  const int handler = lua_gettop(L);
  lua_pushcfunction(L, fn);
  lua_pushlightuserdata(L, this);
  if (_alarm) _alarm->arm(_max_seconds);
  const int status = lua_pcall(L, 1, 1, handler);
  if (_alarm) _alarm->disarm();
  std::string text;
  if (status != LUA_OK) text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "unknown Lua error";
  const bool found = status == LUA_OK && lua_toboolean(L, -1) != 0;
  lua_settop(L, handler - 1);
  // The hook a stop or a signal set must not slow the calls that follow.
  if (_stop != Stop::none || interrupt_signal() != 0 || (_alarm && _alarm->fired()))
    lua_sethook(L, nullptr, 0, 0);
  if (const int sig = interrupt_signal()) {
    _pending = nullptr;
    throw Interrupted(sig);
  }
  // The strategy may have caught the error of a host exception with pcall: it still ends
  // the run.
  if (_pending) std::rethrow_exception(std::exchange(_pending, nullptr));
  if (_stop == Stop::timeout || (_stop == Stop::exit && _exit_code != 0))
    throw StrategyError(_stop_text);
  if (_stop == Stop::exit) {
    _finished = true;
    _stop = Stop::none;
    return false;
  }
  if (status != LUA_OK) throw StrategyError(text);
  return found;
}

void LuaStrategy::call(Function f, std::span<const DayBar> bars) {
  _calling = f;
  _bars = bars;
  if (_finished) return;
  _running = function_names[f];
  const auto start = std::chrono::steady_clock::now();
  const bool found = run_protected(&LuaAccess::dispatch);
  if (found) {
    _stats[f].calls += 1;
    _stats[f].total += std::chrono::steady_clock::now() - start;
  }
  _bars = {};
}

}  // namespace veltra::runner
