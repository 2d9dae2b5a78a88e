// The three tasks that serve one running Claude Code process: the input
// writer, the output reader and the exit watch. They own the process, its
// pipes and the receiving ends of its line queue and stop signal; the
// member's Session holds only the sending ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/agent_process.h"
#include "base/line_queue.h"
#include "base/process.h"

namespace pelk {

class Hub;

/// What the tasks of one process are started with.
struct ProcessTasks {
  std::shared_ptr<Hub> hub;
  std::string member_id;
  std::string member_name;
  std::string work_dir;
  uint64_t generation = 0;             // the Session's generation of this process
  std::shared_ptr<AgentProcess> proc;
  std::shared_ptr<LineQueue> lines;    // receiving end
  Child pipes;                         // in/out/err descriptors, taken over here
  // Once the process has ended, given the lines sent to it that it never
  // took or never answered, when there are any and the commander did not
  // stop it; without it (or after a stop) the member's chat says so.
  std::function<void(std::vector<std::string>)> untaken;
};

/// Starts stdin_pump, stdout_pump and exit_watch for the process on `ex`.
/// The exit watch waits for the process itself (not for its pipes, which a
/// grandchild may keep open), then gives the output a short while to drain.
void start_process_tasks(boost::asio::any_io_executor ex, ProcessTasks t);

/// "{name} went below: {stderr}" (stderr cut to 400 characters), or none
/// when the process ended well, was stopped, or wrote nothing that counts.
std::optional<std::string> went_below_text(const std::string& name, const ExitStatus& status, bool stopped,
                                           const std::string& stderr_text);

/// The chat's word for lines an ended process never took, or (`unanswered`)
/// took and never answered because it ended mid-turn.
std::string untaken_text(const std::string& name, bool unanswered);

/// Appends one line of standard error (and a line feed) while the collected
/// text is shorter than 2000 bytes.
void collect_stderr_line(std::string& collected, const std::string& line);

}  // namespace pelk
