/*
 * Sorts accept errors into three outcomes by matching asio error constants and raw errno values.
 * Any code not listed here is treated as a broken listener.
 */
#include "server/accept_errors.h"

#include <boost/asio/error.hpp>
#include <cerrno>

namespace pelk {

AcceptFailure classify_accept_error(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::connection_aborted || ec == error::connection_reset || ec == error::connection_refused ||
      ec == error::interrupted || ec == error::try_again || ec == error::would_block || ec.value() == EPROTO ||
      ec.value() == EPERM)
    return AcceptFailure::kConnection;
  if (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM)
    return AcceptFailure::kResources;
  return AcceptFailure::kListener;
}

}  // namespace pelk
