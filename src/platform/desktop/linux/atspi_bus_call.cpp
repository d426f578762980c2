#include "platform/desktop/linux/atspi_bus_call.h"

#include <atspi/atspi.h>
// After atspi.h, which brings the GLib and D-Bus types it needs.
#include <atspi/atspi-gmain.h>
#include <dlfcn.h>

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

}  // namespace

BusCall::BusCall() : lock_(busMutex()) { g_main_context_push_thread_default(busContext()); }

BusCall::~BusCall() { g_main_context_pop_thread_default(busContext()); }

bool BusCall::start() {
  if (started) return true;
  // 0 on success, 1 when already done, more when the bus cannot be reached.
  if (initResult < 0) initResult = atspi_init();
  if (initResult > 1) return false;
  // The bus connection is on the private context already (see below); this
  // moves the idle source the library defers signal handling to.
  atspi_set_main_context(busContext());
  started = true;
  return true;
}

void BusCall::dispatchQueued() {
  while (g_main_context_iteration(busContext(), FALSE)) {
  }
}

}  // namespace deskwave::atspi

// libatspi attaches its connections, including every direct connection it
// opens to an application, to GLib's default context, whatever context it was
// given. That context is dispatched by the process's GLib loop (Qt's, on the
// main thread), which knows nothing of the lock: it could handle an
// application's answer and change the library's cache while a call on another
// thread reads it. The library reaches this function of its own through the
// dynamic linker, so the program's definition (exported by this library's link
// option) takes those calls and puts every connection on the private context
// from the moment it is opened.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* /*context*/) {
  using Setup = void (*)(DBusConnection*, GMainContext*);
  static const auto library = reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
  if (library && connection) library(connection, deskwave::atspi::busContext());
}
