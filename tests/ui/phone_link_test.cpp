#include <gmock/gmock.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <fstream>

#include "platform/processes/run_program.h"
#include "ui_fixture.h"

namespace deskwave::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kStrongPin = "Blue Heron+4711#";
constexpr const char* kPinLink = "http://127.0.0.1:8080/app/#pair=Blue%20Heron%2B4711%23";
constexpr const char* kAccount = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
constexpr const char* kAccountLink = "http://127.0.0.1:8080/app/#pair=0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class PhoneLinkTest : public UiFixture {
 protected:
  ui::PhoneLinkPanel* trayPanel() {
    auto* window = shell->phoneLinkWindow();
    return window ? window->panel() : nullptr;
  }

  // Opens "Connect a phone…" from the tray menu.
  ui::PhoneLinkPanel* openFromMenu() {
    shell->menu().connectPhoneAction()->trigger();
    flushQt();
    return trayPanel();
  }

  // What a QR reader makes of the code on screen: the label's image as a
  // bitmap (PBM, dark pixels black) read by zbarimg.
  static std::string decodeShown(const ui::PhoneLinkPanel& panel) {
    const QImage image = panel.codeLabel()->pixmap().toImage();
    EXPECT_FALSE(image.isNull());
    TempHome folder;
    const auto file = folder.path() / "code.pbm";
    {
      std::ofstream out(file);
      out << "P1\n" << image.width() << ' ' << image.height() << '\n';
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) out << (qGray(image.pixel(x, y)) < 128 ? '1' : '0');
        out << '\n';
      }
    }
    const auto result = runProgram({"zbarimg", "--quiet", "--raw", file.string()}, "", Seconds(60));
    EXPECT_TRUE(result.started) << "zbarimg (zbar-tools) is needed by this test: scripts/install-deps.sh installs it";
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    auto text = result.out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The code on screen is the link's own modules, whole pixels each, black on
  // white inside a white quiet zone, and at least the promised size.
  static void expectCrispCodeOf(const ui::PhoneLinkPanel& panel, const std::string& link) {
    const QPixmap pixmap = panel.codeLabel()->pixmap();
    const QImage image = pixmap.toImage();
    const auto code = encodeQrCode(link);
    ASSERT_TRUE(code);
    const int modules = code->size + 2 * kQrQuietZone;
    ASSERT_EQ(image.width(), image.height());
    ASSERT_EQ(image.width() % modules, 0) << "every module is a whole number of pixels";
    EXPECT_GE(image.width() / pixmap.devicePixelRatio(), ui::PhoneLinkPanel::kMinCodeSide);
    const int scale = image.width() / modules;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const int mx = x / scale - kQrQuietZone, my = y / scale - kQrQuietZone;
        const bool inside = mx >= 0 && my >= 0 && mx < code->size && my < code->size;
        const QRgb expected = inside && code->isDark(mx, my) ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
        if (image.pixel(x, y) != expected) {
          ADD_FAILURE() << "pixel " << x << "," << y << " of module " << mx << "," << my;
          return;
        }
      }
  }

  static std::string text(const QLabel* label) { return label->text().toStdString(); }
};

TEST_F(PhoneLinkTest, ConnectAPhoneShowsACodeThatOpensTheLinkAndCopiesIt) {
  settings->setString(keys::relayPin, kStrongPin);
  build();
  EXPECT_EQ(shell->menu().connectPhoneAction()->text().toStdString(), "Connect a phone\u2026");
  auto* panel = openFromMenu();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(shell->phoneLinkWindow()->isVisible());
  EXPECT_EQ(shell->phoneLinkWindow()->windowTitle(), "Connect a phone");

  EXPECT_TRUE(panel->codeLabel()->isVisible());
  EXPECT_EQ(decodeShown(*panel), kPinLink);
  expectCrispCodeOf(*panel, kPinLink);
  EXPECT_EQ(text(panel->warningLabel()),
            "Scan this with your phone's camera to open Deskwave on it. The link holds this computer's pairing "
            "secret: share it with no one.");
  EXPECT_FALSE(panel->adviceLabel()->isVisible());
  // The link as text to select, not to edit.
  EXPECT_EQ(panel->linkField()->text().toStdString(), kPinLink);
  EXPECT_TRUE(panel->linkField()->isReadOnly());

  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  click(panel->copyButton());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kPinLink);

  // Signing in moves the link to the account, which wins over the PIN.
  settings->setString(AuthState::subKey, kAccount);
  setSignedIn(true);
  flushQt();
  EXPECT_EQ(panel->linkField()->text().toStdString(), kAccountLink);
  EXPECT_EQ(decodeShown(*panel), kAccountLink);

  // Opening it again brings back the same window.
  auto* window = shell->phoneLinkWindow();
  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(openFromMenu(), panel);
  EXPECT_TRUE(window->isVisible());
}

TEST_F(PhoneLinkTest, WithoutAUsableSecretTheWindowSaysWhatToDoAndShowsNoCode) {
  struct Case {
    const char* what;
    std::optional<std::string> pin;
    std::vector<std::string> advice;
  };
  const Case cases[] = {
      {"nothing to pair with", std::nullopt, {"Sign in", "deskwave pair --pin"}},
      {"a weak PIN", "4711", {"too weak (it has 4 characters", "Sign in", "deskwave pair --pin"}},
  };
  setSignedIn(false);
  build();
  for (const auto& c : cases) {
    if (c.pin) settings->setString(keys::relayPin, *c.pin);
    else settings->remove(keys::relayPin);
    auto* panel = openFromMenu();
    ASSERT_NE(panel, nullptr);
    settle();
    EXPECT_TRUE(panel->adviceLabel()->isVisible()) << c.what;
    for (const auto& words : c.advice) EXPECT_THAT(text(panel->adviceLabel()), HasSubstr(words)) << c.what;
    EXPECT_THAT(text(panel->adviceLabel()), Not(HasSubstr("Mac"))) << c.what;
    EXPECT_FALSE(panel->codeLabel()->isVisible()) << c.what;
    EXPECT_TRUE(panel->codeLabel()->pixmap().isNull()) << c.what;
    EXPECT_FALSE(panel->copyButton()->isVisible()) << c.what;
    EXPECT_FALSE(panel->linkField()->isVisible()) << c.what;
    EXPECT_TRUE(panel->link().isEmpty()) << c.what;
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    panel->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched") << c.what;
    shell->phoneLinkWindow()->close();
  }

  // A strong PIN set from a terminal shows up while the window is open.
  auto* panel = openFromMenu();
  settings->setString(keys::relayPin, kStrongPin);
  time->advance(Seconds(ui::PhoneLinkPanel::kRecheckSeconds));
  flushQt();
  EXPECT_TRUE(panel->codeLabel()->isVisible());
  EXPECT_FALSE(panel->adviceLabel()->isVisible());
  EXPECT_EQ(decodeShown(*panel), kPinLink);
}

TEST_F(PhoneLinkTest, TheStatusWindowWithoutATrayOffersConnectAPhone) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the off-screen platform has no tray";
  settings->setString(keys::relayPin, kStrongPin);
  build();
  shell->start();
  QToolButton* connect = nullptr;
  for (auto* b : shell->statusWindow()->findChildren<QToolButton*>())
    if (b->defaultAction() == shell->menu().connectPhoneAction()) connect = b;
  ASSERT_NE(connect, nullptr);
  connect->click();
  flushQt();
  ASSERT_NE(trayPanel(), nullptr);
  EXPECT_TRUE(shell->phoneLinkWindow()->isVisible());
  EXPECT_EQ(trayPanel()->link().toStdString(), kPinLink);
}

TEST_F(PhoneLinkTest, SettingsScreenShowsTheCodeAndFollowsTheAccount) {
  settings->setString(AuthState::subKey, kAccount);
  setSignedIn(true);
  setOnboarded(true);
  build();
  bridge->showSetup();
  settle();
  auto* content = find<ui::SettingsContent>("settingsContent");
  ASSERT_NE(content, nullptr);
  auto* panel = content->phoneLinkPanel();
  ASSERT_NE(panel, nullptr);
  std::vector<std::string> labels;
  for (auto* label : find<QWidget>("connectPhonePanel")->findChildren<QLabel*>()) labels.push_back(text(label));
  EXPECT_THAT(labels, ::testing::Contains("Connect a phone"));
  EXPECT_EQ(panel->linkField()->text().toStdString(), kAccountLink);
  EXPECT_EQ(decodeShown(*panel), kAccountLink);
  expectCrispCodeOf(*panel, kAccountLink);
  click(panel->copyButton());
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kAccountLink);

  // Another account signs in on this computer: its link replaces the old one.
  settings->setString(AuthState::subKey, "AB12");
  auth->username.assign("other@example.com");
  flushQt();
  EXPECT_EQ(panel->link().toStdString(), "http://127.0.0.1:8080/app/#pair=ab12");
  EXPECT_EQ(decodeShown(*panel), "http://127.0.0.1:8080/app/#pair=ab12");

  // The section scrolls into the fixed window above the Close button.
  auto* scroll = find<QScrollArea>("settingsScroll");
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(panel->copyButton());
  flushQt();
  const auto* copy = panel->copyButton();
  const int copyBottom = copy->mapTo(window(), QPoint(0, copy->height())).y();
  EXPECT_LE(copyBottom, scroll->mapTo(window(), QPoint(0, scroll->height())).y());
  EXPECT_LE(copyBottom, content->closeButton()->mapTo(window(), QPoint(0, 0)).y());
}

}  // namespace
}  // namespace deskwave::testing
