// What a failed accept on one of the engine's listeners means.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>

namespace pelk {

/// How a listener goes on after a failed accept.
enum class AcceptFailure {
  kConnection,  // only that connection failed: accept the next at once
  kResources,   // out of descriptors or memory for now: pause, then try again
  kListener,    // the listener itself is broken
};

/// How long a listener pauses after an accept that ran out of resources.
constexpr std::chrono::milliseconds kAcceptPause{1000};

/// Sorts an accept error: EMFILE, ENFILE, ENOBUFS and ENOMEM are resources.
AcceptFailure classify_accept_error(const boost::system::error_code& ec);

}  // namespace pelk
