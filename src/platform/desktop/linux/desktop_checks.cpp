#include "platform/desktop/linux/desktop_checks.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/desktop/linux/atspi_accessibility.h"
#include "platform/desktop/linux/x11_connection.h"
#include "platform/desktop/linux/xtest_input.h"

namespace deskwave {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether a session bus is there to ask without starting one: its address is
// set, or the standard socket of this login exists.
bool sessionBusConfigured() {
  if (!environment("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const auto runtimeDir = environment("XDG_RUNTIME_DIR");
  std::error_code ec;
  return !runtimeDir.empty() && std::filesystem::exists(std::filesystem::path(runtimeDir) / "bus", ec);
}

std::string consume(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Swallows the library's own warnings while a check runs: the check reports
// what went wrong in its own words.
void quietLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

class QuietGLib {
 public:
  QuietGLib() : previous_(g_log_set_default_handler(&quietLog, nullptr)) {}
  ~QuietGLib() { g_log_set_default_handler(previous_, nullptr); }
  QuietGLib(const QuietGLib&) = delete;
  QuietGLib& operator=(const QuietGLib&) = delete;

 private:
  GLogFunc previous_;
};

constexpr int kBusTimeoutMs = 2000;
constexpr int kBusAttempts = 5;

}  // namespace

DisplayCheck checkDisplay() {
  DisplayCheck check;
  check.display = environment("DISPLAY");
  check.waylandDisplay = environment("WAYLAND_DISPLAY");
  if (!check.waylandDisplay.empty())
    check.server = check.display.empty() ? DisplayServer::waylandOnly : DisplayServer::xwayland;
  else check.server = check.display.empty() ? DisplayServer::none : DisplayServer::x11;
  if (!check.display.empty()) {
    std::string why;
    if (!x11DisplayAvailable(&why)) check.xProblem = why;
  }
  return check;
}

std::optional<std::string> xtestProblem() {
  std::string why;
  if (XTestInput::open(&why)) return std::nullopt;
  return why.empty() ? "XTest cannot be used" : why;
}

std::optional<std::string> accessibilityBusProblem() {
  // Without any of these the library would have to start a session bus to ask.
  if (environment("AT_SPI_BUS_ADDRESS").empty() && environment("DISPLAY").empty() && !sessionBusConfigured())
    return "no session bus to ask for it";
  QuietGLib quiet;
  // The first call may have to wait for the bus to start its registry, which
  // can take longer than one call's time-out: a bus that answers late is asked
  // again before it counts as not answering.
  std::optional<std::string> problem;
  for (int attempt = 0; attempt < kBusAttempts; ++attempt) {
    problem = atspi::connect();
    if (!problem || problem->find("does not answer") == std::string::npos) break;
  }
  return problem;
}

std::optional<bool> gnomeToolkitAccessibility() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  std::optional<bool> value;
  if (g_settings_schema_has_key(schema, "toolkit-accessibility")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    value = g_settings_get_boolean(settings, "toolkit-accessibility") != FALSE;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return value;
}

std::optional<bool> accessibilityStatusEnabled() {
  if (!sessionBusConfigured()) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    consume(error);
    return std::nullopt;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    consume(error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> enabled;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value) != FALSE;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return enabled;
}

bool qtAccessibilityForcedByEnvironment() {
  return environment("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") == "1" || environment("QT_ACCESSIBILITY") == "1";
}

bool chromiumAccessibilityForcedByEnvironment() {
  return environment("ACCESSIBILITY_ENABLED") == "1" || environment("GNOME_ACCESSIBILITY") == "1";
}

}  // namespace deskwave
