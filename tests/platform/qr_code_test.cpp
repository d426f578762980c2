#include "platform/qrcode/qr_code.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/processes/run_program.h"
#include "support/temp_home.h"

namespace deskwave {
namespace {

using Grid = std::vector<std::vector<bool>>;  // [row][column], true for light

// The rendered text read back into light and dark modules, one row per half
// block row; fails the test on any character that is not one of the four.
Grid parseRendered(const std::string& text) {
  Grid grid;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line break";
    if (end == std::string::npos) break;
    const auto line = text.substr(start, end - start);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), ++i;
        continue;
      }
      const auto glyph = line.substr(i, 3);
      if (glyph == "\u2588") top.push_back(true), bottom.push_back(true);
      else if (glyph == "\u2580") top.push_back(true), bottom.push_back(false);
      else if (glyph == "\u2584") top.push_back(false), bottom.push_back(true);
      else ADD_FAILURE() << "unexpected character at byte " << i << " of \"" << line << "\"";
      i += 3;
    }
    grid.push_back(top);
    grid.push_back(bottom);
    start = end + 1;
  }
  return grid;
}

// What a QR reader makes of the modules: the grid drawn as a bitmap (PBM,
// dark modules black, four pixels per module) and read by zbarimg.
std::string decode(const Grid& grid, int side) {
  testing::TempHome folder;
  const auto image = folder.path() / "code.pbm";
  constexpr int kScale = 4;
  {
    std::ofstream out(image);
    out << "P1\n" << side * kScale << ' ' << side * kScale << '\n';
    for (int y = 0; y < side * kScale; ++y) {
      for (int x = 0; x < side * kScale; ++x) out << (grid[y / kScale][x / kScale] ? '0' : '1');
      out << '\n';
    }
  }
  const auto result = runProgram({"zbarimg", "--quiet", "--raw", image.string()}, "", Seconds(60));
  EXPECT_TRUE(result.started) << "zbarimg (zbar-tools) is needed by this test: scripts/install-deps.sh installs it";
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  return result.out;
}

// The 7 by 7 finder pattern: a dark ring, a light ring, a dark 3 by 3 centre.
bool finderAt(const QrCode& code, int left, int top) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const int ring = std::max(std::abs(x - 3), std::abs(y - 3));
      if (code.isDark(left + x, top + y) != (ring != 2)) return false;
    }
  return true;
}

TEST(QrCodeTest, RendersTheCodeWithItsQuietZoneAndAReaderDecodesIt) {
  struct Case {
    std::string text;
    bool decoded;  // read back by zbarimg, which prints text only
  };
  const std::vector<Case> cases = {
      {"https://relay.example.com/app/#pair=3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b", true},
      {"http://[fd00::1]:8080/app/#pair=Blue%20Heron%204711%20%C3%A4%E2%9C%93%2B%26%23", true},
      {"https://relay.example.com/app/#pair=" + std::string(400, 'k'), true},
      // Bytes that are not text are kept as they are.
      {std::string(300, 'x') + std::string("\x01\xff\x80", 3), false},
  };
  for (const auto& [text, decoded] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto code = encodeQrCode(text);
    ASSERT_TRUE(code);
    ASSERT_GE(code->size, 21);
    ASSERT_EQ((code->size - 21) % 4, 0) << "a QR code's side is 21 modules plus 4 per version";
    ASSERT_EQ(code->dark.size(), static_cast<std::size_t>(code->size * code->size));
    EXPECT_TRUE(finderAt(*code, 0, 0));
    EXPECT_TRUE(finderAt(*code, code->size - 7, 0));
    EXPECT_TRUE(finderAt(*code, 0, code->size - 7));
    EXPECT_FALSE(finderAt(*code, code->size - 7, code->size - 7)) << "no finder at the fourth corner";

    const int side = code->size + 2 * kQrQuietZone;
    const auto rendered = renderQrCodeForTerminal(*code);
    const auto grid = parseRendered(rendered);
    // Two module rows per line: the odd side leaves one blank row under the last.
    ASSERT_EQ(grid.size(), static_cast<std::size_t>(side + 1));
    for (const auto& row : grid) ASSERT_EQ(row.size(), static_cast<std::size_t>(side));
    for (int x = 0; x < side; ++x) EXPECT_FALSE(grid[side][x]) << "the row past the code stays blank";
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const int cx = x - kQrQuietZone, cy = y - kQrQuietZone;
        const bool inCode = cx >= 0 && cy >= 0 && cx < code->size && cy < code->size;
        ASSERT_EQ(grid[y][x], inCode ? !code->isDark(cx, cy) : true) << "module " << x << "," << y;
      }
    if (decoded) EXPECT_EQ(decode(grid, side), text + "\n");
  }
}

TEST(QrCodeTest, TextTooLongForAnyCodeIsRefused) {
  EXPECT_TRUE(encodeQrCode(std::string(2000, 'a')));
  EXPECT_FALSE(encodeQrCode(std::string(5000, 'a')));
}

}  // namespace
}  // namespace deskwave
