#pragma once

// "Connect a phone": the QR code and link that open the phone's web app paired
// with this computer, as a panel and as a small window of its own. Qt inside:
// for the interface's sources and tests only.

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <optional>

#include "platform/qrcode/qr_code.h"
#include "platform/runtime/executor.h"
#include "ui/bridge_facade.h"
#include "ui/observer_scope.h"

namespace deskwave::ui {

// The code dark on white, whatever the theme, with its quiet zone; each module
// `modulePixels` pixels square, so that it stays crisp.
QImage drawQrCode(const QrCode& code, int modulePixels);

// The code of the link, the link as selectable text with "Copy link" and a
// warning that it holds the pairing secret; or, when there is no link, what
// to do instead. Reads the link again when shown, when the account changes
// and, while shown, every few seconds (a PIN may be set from a terminal).
class PhoneLinkPanel : public QWidget {
 public:
  static constexpr double kRecheckSeconds = 2.0;
  // The code's smallest side on screen, quiet zone included, in logical pixels.
  static constexpr int kMinCodeSide = 240;
  static constexpr const char* kWarning =
      "Scan this with your phone's camera to open Deskwave on it. The link holds this computer's pairing secret: "
      "share it with no one.";

  explicit PhoneLinkPanel(std::shared_ptr<const BridgeFacade> bridge, QWidget* parent = nullptr);
  ~PhoneLinkPanel() override;

  // Reads the link and shows it, redrawing only when it changed.
  void refresh();

  // The link shown, empty when there is none.
  QString link() const;
  QLabel* codeLabel() const { return code_; }
  QLineEdit* linkField() const { return linkField_; }
  QPushButton* copyButton() const { return copy_; }
  QLabel* adviceLabel() const { return advice_; }
  QLabel* warningLabel() const { return warning_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void display(const PhoneLink& link);

  std::shared_ptr<const BridgeFacade> bridge_;
  ObserverScope observers_;
  TaskHandle recheck_;
  std::optional<PhoneLink> shown_;
  QLabel* code_;
  QLineEdit* linkField_;
  QPushButton* copy_;
  QLabel* warning_;
  QLabel* advice_;
};

// The panel in a window of its own, opened from the tray menu. Closing it
// only hides it.
class PhoneLinkWindow : public QWidget {
 public:
  explicit PhoneLinkWindow(std::shared_ptr<const BridgeFacade> bridge, QWidget* parent = nullptr);
  PhoneLinkPanel* panel() const { return panel_; }

 private:
  PhoneLinkPanel* panel_;
};

}  // namespace deskwave::ui
