#pragma once

#include <string>

namespace deskwave {

// What a notification announces.
enum class PushKind { reply, question, permission };

// Announces replies, questions and permission requests by push notification.
class PushSender {
 public:
  virtual ~PushSender() = default;
  virtual void setDeviceToken(const std::string& token, bool sandbox) = 0;
  // Forgets the device token (another account took over): nothing is pushed
  // until the phone registers one again.
  virtual void clearDeviceToken() = 0;
  virtual void send(const std::string& title, const std::string& body, bool alwaysAlert, PushKind kind) = 0;
  // A reply.
  void send(const std::string& title, const std::string& body, bool alwaysAlert) {
    send(title, body, alwaysAlert, PushKind::reply);
  }
};

}  // namespace deskwave
