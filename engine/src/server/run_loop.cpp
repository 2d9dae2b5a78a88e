/*
 * Keeps an io_context running on this thread: any exception escaping run() is written to standard
 * error, then run() is entered again.
 */
#include "server/run_loop.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>

#include "base/process.h"

namespace pelk {

void run_loop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      // Reached only when run() returns normally, that is stopped or out of work.
      return;
    } catch (const std::exception& e) {
      (void)write_all(STDERR_FILENO, std::string("A task ended on an error: ") + e.what() + "\n");
    } catch (...) {
      (void)write_all(STDERR_FILENO, "A task ended on an unknown error.\n");
    }
  }
}

}  // namespace pelk
