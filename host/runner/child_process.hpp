#pragma once
// A command that strategy code runs (os.execute, io.popen): `/bin/sh -c COMMAND` in a
// process group of its own, known to the signal handlers of interrupt.hpp. A stop of the
// run (SIGINT, SIGTERM, the time limit of a strategy call) signals the whole group from the
// handler itself, so a wait for the command, or a read from its pipe, ends with it, and
// nothing of it outlives the run. (The C library's system() ignores SIGINT while the
// command runs, and no timer can end it.)
// Thread rule: host thread only.

#include <sys/types.h>

#include <string>

namespace veltra::runner {

// A started command. Plain data, so that it can live in a Lua userdata.
struct Child {
  pid_t pid = -1;  // also its process group; -1 once reaped
  int pidfd = -1;  // -1 where the kernel has none: the wait polls
};

enum class ChildPipe { none, read, write };  // read: its standard output comes to us

// Starts the command; with a pipe, `our_end` gets our side of it (close-on-exec). Throws
// veltra::Error when it cannot start.
Child start_child(const std::string& command, ChildPipe pipe, int* our_end);

// Waits for the command's end and returns its wait status (-1 with errno when waitpid
// fails). Once a stop is pending (pending_stop_signal()), the group gets that signal (the
// handlers sent it already; this covers a child started as the stop came) and, when it is
// still there `kill_after_seconds` later, SIGKILL. The child is reaped.
int wait_child(Child& child, double kill_after_seconds = 2.0);

}  // namespace veltra::runner
