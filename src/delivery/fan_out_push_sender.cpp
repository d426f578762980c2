/*
 * Forwards each push call to every sender it was given, one after another, in the order given.
 */
#include "delivery/fan_out_push_sender.h"

#include <algorithm>
#include <utility>

namespace deskwave {
namespace {

std::vector<std::shared_ptr<PushSender>> present(std::vector<std::shared_ptr<PushSender>> senders) {
  // Null senders are dropped once, keeping the order of the rest, so the loops below never need a
  // check.
  std::erase(senders, nullptr);
  return senders;
}

}  // namespace

FanOutPushSender::FanOutPushSender(std::vector<std::shared_ptr<PushSender>> senders)
    : senders_(present(std::move(senders))) {}

void FanOutPushSender::setDeviceToken(const std::string& token, bool sandbox) {
  for (const auto& sender : senders_) sender->setDeviceToken(token, sandbox);
}

void FanOutPushSender::clearDeviceToken() {
  for (const auto& sender : senders_) sender->clearDeviceToken();
}

void FanOutPushSender::send(const std::string& title, const std::string& body, bool alwaysAlert, PushKind kind) {
  for (const auto& sender : senders_) sender->send(title, body, alwaysAlert, kind);
}

}  // namespace deskwave
