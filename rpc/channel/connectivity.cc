// The names of the connectivity states, and the lines their changes write.
#include <string>

#include "rpc/channel/channel.h"

namespace reedrpc::channel {

const char* StateName(ConnectivityState s) {
  switch (s) {
    case ConnectivityState::IDLE:
      return "IDLE";
    case ConnectivityState::CONNECTING:
      return "CONNECTING";
    case ConnectivityState::READY:
      return "READY";
    case ConnectivityState::TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case ConnectivityState::SHUTDOWN:
      return "SHUTDOWN";
  }
  return "?";
}

// The line of a change of state: "<who> Connectivity change to <STATE>",
// with the error that caused it.
std::string StateLine(const char* who, ConnectivityState s, const std::string& error) {
  return std::string(who) + " Connectivity change to " + StateName(s) +
         (error.empty() ? "" : ", last error: " + error);
}

}  // namespace reedrpc::channel
