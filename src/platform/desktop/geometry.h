#pragma once

namespace deskwave {

// A point on the screen, in screen points from its top-left corner.
struct ScreenPoint {
  double x = 0;
  double y = 0;
};

struct ScreenSize {
  double width = 0;
  double height = 0;
};

}  // namespace deskwave
