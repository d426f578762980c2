#include "platform/desktop/linux/atspi_bus_call.h"

#include <atspi/atspi.h>
// After atspi.h, which brings the GLib and D-Bus types it needs.
#include <atspi/atspi-gmain.h>

namespace deskwave::atspi {
namespace {

std::mutex& busMutex() {
  static std::mutex mutex;
  return mutex;
}

// The library's own main context; only dispatched under the lock.
GMainContext* busContext() {
  static GMainContext* const context = g_main_context_new();
  return context;
}

// What starting the library gave (-1 before the first try), and whether its
// connections were moved; both under the lock. A library that could not reach
// the bus is not tried again: it would take a later call for a connected one.
int initResult = -1;
bool started = false;

void watchOnBusContext(DBusConnection* connection) {
  // Does nothing when the connection is already watched there.
  if (connection) atspi_dbus_connection_setup_with_g_main(connection, busContext());
}

}  // namespace

BusCall::BusCall() : lock_(busMutex()) { g_main_context_push_thread_default(busContext()); }

BusCall::~BusCall() {
  if (started) adoptApplicationConnections();
  g_main_context_pop_thread_default(busContext());
}

bool BusCall::start() {
  if (started) return true;
  // 0 on success, 1 when already done, more when the bus cannot be reached.
  if (initResult < 0) initResult = atspi_init();
  if (initResult > 1) return false;
  // atspi_init watches the bus on the default context: move it, along with
  // the idle source the library defers signal handling to. The first start
  // happens when the desktop opens, on the main thread before its loop runs,
  // so no other thread dispatches the bus in between.
  atspi_set_main_context(busContext());
  started = true;
  return true;
}

void BusCall::dispatchQueued() {
  while (g_main_context_iteration(busContext(), FALSE)) {
  }
}

void BusCall::adoptConnectionOf(AtspiAccessible* object) {
  if (!started || !object) return;
  const AtspiApplication* app = ATSPI_OBJECT(object)->app;
  if (app) watchOnBusContext(app->bus);
}

void BusCall::adoptApplicationConnections() {
  // The desktop object and its list of applications are the library's own
  // bookkeeping: reading them asks nothing of the bus.
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return;
  if (desktop->children)
    for (guint i = 0; i < desktop->children->len; ++i)
      adoptConnectionOf(static_cast<AtspiAccessible*>(g_ptr_array_index(desktop->children, i)));
  g_object_unref(desktop);
}

}  // namespace deskwave::atspi
