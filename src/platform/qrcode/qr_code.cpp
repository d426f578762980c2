#include "platform/qrcode/qr_code.h"

#include <qrencode.h>

#include <memory>

namespace deskwave {

std::optional<QrCode> encodeQrCode(const std::string& text) {
  // Version 0: the smallest version that holds the data.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> encoded(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!encoded || encoded->width <= 0) return std::nullopt;
  QrCode code;
  code.size = encoded->width;
  const auto count = static_cast<std::size_t>(code.size) * code.size;
  code.dark.resize(count);
  // Bit 0 of each byte is the module's colour; the other bits say what it is part of.
  for (std::size_t i = 0; i < count; ++i) code.dark[i] = (encoded->data[i] & 1) != 0;
  return code;
}

std::string renderQrCodeForTerminal(const QrCode& code) {
  const int side = code.size + 2 * kQrQuietZone;
  // Light (inked) for the quiet zone and light modules; rows past the bottom are left blank.
  const auto light = [&](int x, int y) {
    if (y >= side) return false;
    const int cx = x - kQrQuietZone, cy = y - kQrQuietZone;
    if (cx < 0 || cy < 0 || cx >= code.size || cy >= code.size) return true;
    return !code.isDark(cx, cy);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      const bool top = light(x, y), bottom = light(x, y + 1);
      if (top && bottom) out += "\u2588";  // full block
      else if (top) out += "\u2580";       // upper half block
      else if (bottom) out += "\u2584";    // lower half block
      else out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace deskwave
