#pragma once
// Ctrl-C during a run of vexa-explore: the first SIGINT asks the run to stop
// at its next check and keep what it found so far; a second one ends the
// process at once, as SIGINT always does.

#include <signal.h>

#include <atomic>

namespace vexa {

/// While alive, catches the first SIGINT: the handler only sets the flag of
/// `interrupt_request`, and the signal's default action is back for the next
/// one. A SIGINT the process was started ignoring stays ignored.
class InterruptCatcher {
 public:
  /// Installs the handler (with SA_RESTART, so that no system call of the run
  /// fails because of the signal).
  InterruptCatcher();
  /// Puts back the action the signal had before.
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  struct sigaction previous_ {};
  /// Whether `previous_` holds an action to put back.
  bool installed_ = false;
};

/// The flag the first caught SIGINT sets; never cleared. Lock-free, so the
/// signal handler may set it.
[[nodiscard]] const std::atomic<bool>& interrupt_request();

}  // namespace vexa
