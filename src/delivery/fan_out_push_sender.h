#pragma once

#include <memory>
#include <string>
#include <vector>

#include "delivery/push_sender.h"

namespace deskwave {

// Hands every call on to each of several senders (APNs for the phone app, Web
// Push for the web app), in order; a missing sender is skipped.
class FanOutPushSender final : public PushSender {
 public:
  explicit FanOutPushSender(std::vector<std::shared_ptr<PushSender>> senders);

  void setDeviceToken(const std::string& token, bool sandbox) override;
  void clearDeviceToken() override;
  using PushSender::send;
  void send(const std::string& title, const std::string& body, bool alwaysAlert, PushKind kind) override;

 private:
  const std::vector<std::shared_ptr<PushSender>> senders_;
};

}  // namespace deskwave
