#include "ui/phone_link_view.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QVBoxLayout>
#include <cmath>

#include "ui/ui_common.h"

namespace deskwave::ui {
namespace {

constexpr const char* kSetPin = "or set a pairing PIN in a terminal with: deskwave pair --pin PIN";

// What the user can do when there is no link.
QString adviceFor(const PhoneLink& link) {
  switch (link.missing) {
    case PhoneLink::Missing::nothingToPairWith:
      return QStringLiteral(
                 "There is nothing to pair a phone with yet. Sign in first (Settings in the Deskwave "
                 "menu), ") +
             QString::fromUtf8(kSetPin) + QStringLiteral(".");
    case PhoneLink::Missing::weakPin:
      return QStringLiteral("The pairing PIN is too weak (") + qs(link.weakness) +
             QStringLiteral(
                 "), so Deskwave keeps its internet link off. Sign in (Settings in the Deskwave menu), "
                 "or set a stronger PIN in a terminal with: deskwave pair --pin PIN.");
    case PhoneLink::Missing::badRelayAddress:
    case PhoneLink::Missing::none:
      break;
  }
  return QStringLiteral(
      "The relay address this computer uses is not one a phone can open (ws://, wss://, http:// "
      "or https://): check DESKWAVE_RELAY_URL.");
}

}  // namespace

QImage drawQrCode(const QrCode& code, int modulePixels) {
  const int modules = code.size + 2 * kQrQuietZone;
  QImage image(modules * modulePixels, modules * modulePixels, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code.size; ++y)
    for (int x = 0; x < code.size; ++x)
      if (code.isDark(x, y))
        painter.fillRect((x + kQrQuietZone) * modulePixels, (y + kQrQuietZone) * modulePixels, modulePixels,
                         modulePixels, Qt::black);
  return image;
}

// ---- PhoneLinkPanel ----

PhoneLinkPanel::PhoneLinkPanel(std::shared_ptr<const BridgeFacade> bridge, QWidget* parent)
    : QWidget(parent), bridge_(std::move(bridge)) {
  setObjectName("phoneLinkPanel");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  code_ = new QLabel(this);
  code_->setObjectName("phoneLinkCode");
  code_->setAlignment(Qt::AlignCenter);
  column->addWidget(code_, 0, Qt::AlignHCenter);

  warning_ = new QLabel(QString::fromUtf8(kWarning), this);
  warning_->setObjectName("phoneLinkWarning");
  warning_->setWordWrap(true);
  column->addWidget(warning_);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  linkField_ = new QLineEdit(this);
  linkField_->setObjectName("phoneLinkField");
  linkField_->setReadOnly(true);
  row->addWidget(linkField_, 1);
  copy_ = new QPushButton(QStringLiteral("Copy link"), this);
  copy_->setObjectName("copyLinkButton");
  copy_->setProperty("role", "inline");
  row->addWidget(copy_);
  column->addLayout(row);

  advice_ = new QLabel(this);
  advice_->setObjectName("phoneLinkAdvice");
  advice_->setWordWrap(true);
  advice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(advice_);

  connect(copy_, &QPushButton::clicked, this, [this] {
    if (!link().isEmpty()) QGuiApplication::clipboard()->setText(link());
  });
  if (bridge_->auth)
    observers_.observe(bridge_->auth->username, [this](const std::optional<std::string>&) { refresh(); });
  refresh();
}

PhoneLinkPanel::~PhoneLinkPanel() { recheck_.cancel(); }

QString PhoneLinkPanel::link() const {
  return shown_ && shown_->missing == PhoneLink::Missing::none ? qs(shown_->link) : QString();
}

void PhoneLinkPanel::refresh() {
  PhoneLink link = bridge_->phoneLink ? bridge_->phoneLink() : PhoneLink{PhoneLink::Missing::badRelayAddress};
  if (link.missing == PhoneLink::Missing::none && link.link.empty()) link.missing = PhoneLink::Missing::badRelayAddress;
  if (shown_ == link) return;
  shown_ = link;
  display(link);
}

void PhoneLinkPanel::display(const PhoneLink& link) {
  const bool hasLink = link.missing == PhoneLink::Missing::none;
  const auto code = hasLink ? encodeQrCode(link.link) : std::nullopt;
  if (code) {
    // Whole device pixels per module: no module is ever smeared over two.
    const qreal ratio = devicePixelRatioF();
    const int modules = code->size + 2 * kQrQuietZone;
    const int modulePixels = static_cast<int>(std::ceil(kMinCodeSide * ratio / modules));
    QPixmap pixmap = QPixmap::fromImage(drawQrCode(*code, modulePixels));
    pixmap.setDevicePixelRatio(ratio);
    code_->setPixmap(pixmap);
  } else {
    code_->clear();
  }
  code_->setVisible(code.has_value());
  warning_->setVisible(hasLink);
  linkField_->setText(hasLink ? qs(link.link) : QString());
  linkField_->setCursorPosition(0);
  linkField_->setVisible(hasLink);
  copy_->setVisible(hasLink);
  if (!hasLink) advice_->setText(adviceFor(link));
  else if (!code) advice_->setText(QStringLiteral("The link is too long for a QR code: copy it to the phone instead."));
  else advice_->clear();
  advice_->setVisible(!advice_->text().isEmpty());
}

void PhoneLinkPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
  recheck_.cancel();
  if (!bridge_->main) return;
  recheck_ = bridge_->main->repeat(Seconds(kRecheckSeconds), Seconds(kRecheckSeconds),
                                   [guarded = QPointer<PhoneLinkPanel>(this)] {
                                     if (guarded) guarded->refresh();
                                   });
}

void PhoneLinkPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  recheck_.cancel();
}

// ---- PhoneLinkWindow ----

PhoneLinkWindow::PhoneLinkWindow(std::shared_ptr<const BridgeFacade> bridge, QWidget* parent) : QWidget(parent) {
  setObjectName("phoneLinkWindow");
  setWindowTitle(QStringLiteral("Connect a phone"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* heading = new QLabel(QStringLiteral("Connect a phone"), this);
  QFont font = heading->font();
  font.setPointSizeF(font.pointSizeF() * 1.4);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  column->addWidget(heading);
  panel_ = new PhoneLinkPanel(std::move(bridge), this);
  column->addWidget(panel_);
  column->addStretch(1);
  setMinimumWidth(380);
  setWindowIcon(dwMarkIcon(palette().color(QPalette::WindowText)));
}

}  // namespace deskwave::ui
