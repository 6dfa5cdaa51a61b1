#include "veltra_pro/mod.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "veltra/errors.hpp"
#include "veltra/time.hpp"
#include "veltra_pro/conf.hpp"
#include "veltra_pro/feeder/feeder.hpp"
#include "veltra_pro/feeder/journal_sink.hpp"
#include "veltra_pro/run_context.hpp"

namespace veltra_pro {

namespace {

// Package configuration key -> host configuration entry, in the order they are copied.
constexpr std::pair<const char*, const char*> host_entries[] = {
    {"dalvex_username", "mod.tolvane_data.dalvex_client_username"},
    {"dalvex_password", "mod.tolvane_data.dalvex_client_password"},
    {"dalvex_host", "mod.tolvane_data.dalvex_client_addr"},
    {"dalvex_port", "mod.tolvane_data.dalvex_client_port"},
    {"bundle_path", "base.data_bundle_path"},
};

veltra::ConfigValue to_config_value(const veltra::Value& v) {
  return std::visit([](const auto& x) -> veltra::ConfigValue { return x; }, v);
}

// The sink's callback. The host's logs keep their sinks after the plug-in is gone, so the
// callback holds the run weakly: once the run context and feeder are released, records
// are no longer the run's and are dropped.
SendJournalSink sink_callback(const std::shared_ptr<RunContext>& run_context,
                              const std::shared_ptr<Feeder>& feeder) {
  return [weak_context = std::weak_ptr<RunContext>(run_context),
          weak_feeder = std::weak_ptr<Feeder>(feeder)](
             const LogTime& dt, const std::optional<std::string>& text, std::int64_t tag) {
    const auto context = weak_context.lock();
    const auto f = weak_feeder.lock();
    if (context && f) f->send_log(dt, text, tag);
  };
}

bool is_delivery_failure(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const FeedDeliveryError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string notice_time_stamp(veltra::DateTime local_time) {
  return veltra::format_datetime(local_time, "%Y-%m-%d %H:%M:%S") + ".00";
}

VeltraProMod::VeltraProMod() = default;
VeltraProMod::~VeltraProMod() = default;

void VeltraProMod::start_up(veltra::Environment& env_, const veltra::ConfigTable& mod_config_) {
  const auto package_conf = conf::get_conf();
  if (!package_conf) return;

  for (const auto& [key, entry] : host_entries) {
    const auto it = package_conf->find(key);
    if (it == package_conf->end())
      throw veltra::ConfigError(
          fmt::format("package configuration {} has no key '{}'{}", conf::conf_path().string(), key,
                      std::string_view(key) == conf::password_key
                          ? fmt::format(" (or set {} in the environment)", conf::password_env)
                          : std::string()));
    env_.config.set(entry, to_config_value(it->second));
  }

  _env = &env_;
  _run_context = std::make_shared<RunContext>(env_, mod_config_);
  if (!_run_context->active()) return;

  _feeder = std::make_shared<Feeder>(*_run_context);
  _register_event();
  env_.user_log.handlers.push_back(std::make_shared<JournalSink>(
      sink_callback(_run_context, _feeder), veltra::logging::Level::NOTSET, std::nullopt,
      std::nullopt, veltra::logging::Filter{}, true));
  veltra::user_system_log().handlers.push_back(std::make_shared<JournalSink>(
      sink_callback(_run_context, _feeder), veltra::logging::Level::NOTSET, std::nullopt,
      std::nullopt, veltra::logging::Filter{}, true));
  _active = true;

  const auto bundle_path =
      veltra::to_display(veltra::to_value(env_.config.at("base.data_bundle_path")));
  std::error_code ec;
  if (std::filesystem::exists(bundle_path, ec)) return;
  const veltra::DateTime now = veltra::local_now();
  _feeder->send_log(now, fmt::format("{} 找不到bundle {}", notice_time_stamp(now), bundle_path), 0);
}

void VeltraProMod::_register_event() {
  _feeder->register_event();
  _env->event_bus.add_listener(veltra::EVENT::ON_LINE_PROFILER_RESULT,
                               [this](const veltra::Event& e) { _on_line_profiler_result(e); });
}

void VeltraProMod::_on_line_profiler_result(const veltra::Event& event) {
  const std::string& report = event.result;
  const veltra::DateTime now = veltra::local_now();
  _feeder->send_log(now, fmt::format("{} PERF {}", notice_time_stamp(now), report), 1);
}

void VeltraProMod::tear_down(int /*code*/, std::exception_ptr exception) {
  if (!_run_context) return;  // inert, or start_up failed before the run context

  // A run that failed because its posts were not delivered: tear-down's posts failing the
  // same way would only repeat the run's own message.
  const bool run_not_delivered = is_delivery_failure(exception);
  // Every step runs even when an earlier one failed: a feed server that is down must not
  // keep the exception out of the results database. The first failure is reported.
  std::exception_ptr first_failure;
  const auto step = [&](auto&& action) {
    try {
      action();
    } catch (const FeedDeliveryError&) {
      if (!first_failure && !run_not_delivered) first_failure = std::current_exception();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  };

  step([&] { _run_context->feeds_writer().flush(); });
  if (exception && _active) {
    step([&] { _run_context->save_exception(exception); });
    step([&] { _feeder->send_log(veltra::local_now(), veltra::exception_text(exception), 0); });
    // Post once more so the exception's record reaches the feed server.
    step([&] { _run_context->feeds_writer().flush(); });
  }
  // A run whose records the feed server refused must not end as a success.
  step([&] {
    const std::int64_t refused = _run_context->feeds_writer().refused_records();
    if (refused == 0) return;
    const std::string text = fmt::format(
        "the feed server refused {} feed record{} of this run, which are not stored; the "
        "system log names each refused post",
        refused, refused == 1 ? "" : "s");
    if (!first_failure)
      first_failure = std::make_exception_ptr(veltra::Error(text));
    else if (is_delivery_failure(first_failure))
      first_failure = std::make_exception_ptr(FeedDeliveryError(
          fmt::format("{}; besides, {}", veltra::exception_text(first_failure), text)));
  });
  // Neither a refusal nor a post that failed at tear-down may leave a clean results row;
  // a run that failed keeps its own exception there.
  if (first_failure && !exception && _active)
    step([&] { _run_context->save_exception(first_failure); });
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace veltra_pro

// noexcept: the host calls it through C. A mod that cannot be made is reported here and
// by the host, which refuses the null mod with the library's name.
extern "C" veltra::AbstractMod* veltra_mod_create() noexcept {
  try {
    return std::make_unique<veltra_pro::VeltraProMod>().release();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltra-pro: cannot create the mod: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "veltra-pro: cannot create the mod\n");
  }
  return nullptr;
}
