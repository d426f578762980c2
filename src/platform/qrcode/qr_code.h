#pragma once

#include <optional>
#include <string>
#include <vector>

namespace deskwave {

// A QR code as a square of modules, without its quiet zone.
struct QrCode {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // row by row, size * size entries; true for a dark module

  bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

// `text` (its bytes as they are, UTF-8 for a link) as the smallest QR code that
// holds it with medium error correction (about 15% of the code can be damaged
// or hidden). nullopt when it is too long for any QR code.
std::optional<QrCode> encodeQrCode(const std::string& text);

// The modules a QR code must have blank around it for a reader to find it.
inline constexpr int kQrQuietZone = 4;

// The code for a terminal, as lines of Unicode half blocks: each character is
// two modules above each other, so the code stays square in a terminal's tall
// cells. The ink is drawn for the light modules and the quiet zone, so on a
// terminal with light text on a dark background the code reads dark on light,
// as a camera expects. Every line ends with '\n'.
std::string renderQrCodeForTerminal(const QrCode& code);

}  // namespace deskwave
