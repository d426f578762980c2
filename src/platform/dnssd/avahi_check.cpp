#include "platform/dnssd/avahi_check.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

namespace deskwave {

std::optional<std::string> avahiDaemonProblem() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) return "cannot start an Avahi client";
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL the client fails at once when no daemon is
  // there, and otherwise knows the daemon's state when it returns.
  AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
  std::optional<std::string> problem;
  if (!client) {
    problem = avahi_strerror(error);
  } else {
    switch (avahi_client_get_state(client)) {
      case AVAHI_CLIENT_S_RUNNING:
      case AVAHI_CLIENT_S_REGISTERING:
        break;
      case AVAHI_CLIENT_S_COLLISION:
        problem = "the daemon's host name is taken on the network";
        break;
      default:
        problem = "the daemon is not ready";
        break;
    }
    avahi_client_free(client);
  }
  avahi_simple_poll_free(poll);
  return problem;
}

}  // namespace deskwave
