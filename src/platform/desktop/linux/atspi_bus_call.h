#pragma once

#include <atspi/atspi.h>

#include <mutex>

namespace deskwave::atspi {

// One call into libatspi, which is process-wide and not made for concurrent
// use. Holds the one accessibility lock for its lifetime and makes the
// library's private main context the thread's default meanwhile.
//
// libatspi watches its bus connections on GLib's default main context, and
// that context is dispatched by whatever GLib loop the process runs (Qt's event
// loop on the main thread, which knows nothing of our lock). So every
// connection the library opens, to the accessibility bus and directly to each
// application, is kept on a context of its own that only calls holding the
// lock ever dispatch.
class BusCall {
 public:
  BusCall();
  ~BusCall();
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;

  // Starts the library and moves its bus connection to the private context;
  // false when the accessibility bus cannot be reached.
  bool start();
  // Dispatches what the connections have queued (signals the library keeps
  // its cache with), so nothing piles up between calls.
  void dispatchQueued();

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace deskwave::atspi
