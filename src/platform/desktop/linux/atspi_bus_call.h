#pragma once

#include <atspi/atspi.h>

#include <mutex>

namespace deskwave::atspi {

// One call into libatspi, which is process-wide and not made for concurrent
// use. Holds the one accessibility lock for its lifetime and makes the
// library's private main context the thread's default meanwhile.
//
// libatspi watches its bus connections on GLib's default main context unless
// told otherwise, and that context is dispatched by whatever GLib loop the
// process runs (Qt's event loop on the main thread, which knows nothing of our
// lock). So the connections are kept on a context of their own that only calls
// holding the lock ever dispatch: the accessibility bus is moved there once the
// library starts, and every direct connection it opens to an application
// (which it always attaches to the default context) is moved there before the
// call that opened it ends.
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
  // Makes sure the direct connection to `object`'s application, if it has one,
  // is watched on the private context. Each call also does this for every
  // application the library lists, when it ends.
  void adoptConnectionOf(AtspiAccessible* object);

 private:
  void adoptApplicationConnections();

  std::lock_guard<std::mutex> lock_;
};

}  // namespace deskwave::atspi
