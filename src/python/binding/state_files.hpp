// The state files of save_json and load_json as an interpreter's thread reads and writes them:
// outside the interpreter while a system call waits, and ended by a signal handler's exception.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ondrel::binding {

/// The content of the state file at `path`, as read_state_file reads it. The thread leaves the
/// interpreter around every system call that can wait, as the interpreter's own file functions
/// do. A call interrupted by a signal, and every chunk read, runs the signal handlers: an
/// exception one raises ends the read (raised as the pending error, PyErrorPending) and frees what
/// was read; otherwise the read goes on.
Result<std::vector<unsigned char>> load_state_file(std::string_view path);

/// Writes `text`, made beforehand, to the state file at `path` as write_state_file writes it, in
/// the same way; a handler's exception ends the save with the previous file left in place.
Status save_state_file(std::string_view path, std::string_view text);

}  // namespace ondrel::binding
