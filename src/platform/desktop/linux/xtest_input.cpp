#include "platform/desktop/linux/xtest_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>

#include "platform/desktop/linux/x11_connection.h"

namespace deskwave {
namespace {

KeySym keysymFor(Key key) {
  switch (key) {
    case Key::A:
      return XK_a;
    case Key::V:
      return XK_v;
    case Key::Return:
      return XK_Return;
    case Key::Escape:
      return XK_Escape;
  }
  return NoSymbol;
}

// The key that produces `keysym` in `map`, the server's keyboard map fetched
// for each keystroke: Xlib's XKeysymToKeycode answers from a copy that can
// miss later changes (another layout, setxkbmap). 0 when no key has it.
KeyCode keycodeFor(KeySym keysym, const KeySym* map, int minKeycode, int count, int perKey) {
  if (!map || keysym == NoSymbol) return 0;
  for (int column = 0; column < perKey; ++column)  // unshifted symbols first, as XKeysymToKeycode does
    for (int k = 0; k < count; ++k)
      if (map[k * perKey + column] == keysym) return static_cast<KeyCode>(minKeycode + k);
  return 0;
}

// A window's _NET_WM_PID; absent when it has none.
std::optional<std::int32_t> windowPid(Display* d, Window w, Atom netWmPid) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::int32_t> pid;
  if (XGetWindowProperty(d, w, netWmPid, 0, 1, False, XA_CARDINAL, &actualType, &actualFormat, &count, &after, &data) ==
          Success &&
      data && actualType == XA_CARDINAL && actualFormat == 32 && count == 1) {
    const auto value = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(data));
    if (value > 0 && value <= INT32_MAX) pid = static_cast<std::int32_t>(value);
  }
  if (data) XFree(data);
  return pid;
}

// The root's _NET_ACTIVE_WINDOW; None when unset.
Window activeWindow(Display* d, Window root) {
  const Atom netActiveWindow = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window w = None;
  if (XGetWindowProperty(d, root, netActiveWindow, 0, 1, False, XA_WINDOW, &actualType, &actualFormat, &count, &after,
                         &data) == Success &&
      data && actualType == XA_WINDOW && actualFormat == 32 && count == 1)
    w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return w;
}

}  // namespace

XTestInput::XTestInput(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

XTestInput::~XTestInput() = default;

std::unique_ptr<XTestInput> XTestInput::open(std::string* whyNot, const std::string& display) {
  try {
    auto connection = X11Connection::open(display, whyNot);
    if (!connection) return nullptr;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->display(), &eventBase, &errorBase, &major, &minor)) {
      if (whyNot) *whyNot = "the X server has no XTEST extension";
      return nullptr;
    }
    return std::unique_ptr<XTestInput>(new XTestInput(std::move(connection)));
  } catch (...) {
    if (whyNot) *whyNot = "out of memory";
    return nullptr;
  }
}

void XTestInput::postKey(Key key, bool primaryModifier, bool shift) {
  std::lock_guard lock(mutex_);
  Display* d = connection_->display();
  if (connection_->lost()) return;
  int minKeycode = 0, maxKeycode = 0, perKey = 0;
  XDisplayKeycodes(d, &minKeycode, &maxKeycode);
  const int count = maxKeycode - minKeycode + 1;
  KeySym* map = count > 0 ? XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode), count, &perKey) : nullptr;
  const KeyCode code = keycodeFor(keysymFor(key), map, minKeycode, count, perKey);
  const KeyCode control = primaryModifier ? keycodeFor(XK_Control_L, map, minKeycode, count, perKey) : 0;
  const KeyCode shiftKey = shift ? keycodeFor(XK_Shift_L, map, minKeycode, count, perKey) : 0;
  if (map) XFree(map);
  if (code == 0 || (primaryModifier && control == 0) || (shift && shiftKey == 0)) return;
  if (control) XTestFakeKeyEvent(d, control, True, CurrentTime);
  if (shiftKey) XTestFakeKeyEvent(d, shiftKey, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shiftKey) XTestFakeKeyEvent(d, shiftKey, False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, control, False, CurrentTime);
  XSync(d, False);
}

void XTestInput::clickAt(ScreenPoint point) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return;
  const auto clamp = [](double v) { return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0))); };
  std::lock_guard lock(mutex_);
  Display* d = connection_->display();
  if (connection_->lost()) return;
  XTestFakeMotionEvent(d, -1, clamp(point.x), clamp(point.y), CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

std::optional<std::int32_t> XTestInput::focusedWindowPid() {
  std::lock_guard lock(mutex_);
  Display* d = connection_->display();
  if (connection_->lost()) return std::nullopt;
  const Window root = DefaultRootWindow(d);
  const Atom netWmPid = XInternAtom(d, "_NET_WM_PID", False);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  // The focus may sit on a child of the client window (toolkits focus their
  // own inner windows): the nearest window up to the root that names a process.
  for (Window w = focus; w != None && w != root;) {
    if (const auto pid = windowPid(d, w, netWmPid)) return pid;
    Window parentRoot = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &parentRoot, &parent, &children, &count)) break;
    if (children) XFree(children);
    w = parent;
  }
  // A window manager that focuses its frames: the client it calls active.
  if (const Window active = activeWindow(d, root); active != None) return windowPid(d, active, netWmPid);
  return std::nullopt;
}

}  // namespace deskwave
