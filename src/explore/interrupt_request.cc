#include "explore/interrupt_request.h"

namespace vexa {
namespace {

// A signal handler may touch a lock-free atomic and nothing else of this kind.
static_assert(std::atomic<bool>::is_always_lock_free);

std::atomic<bool> interrupted{false};

extern "C" void note_interrupt(int) { interrupted.store(true, std::memory_order_relaxed); }

}  // namespace

InterruptCatcher::InterruptCatcher() {
  if (::sigaction(SIGINT, nullptr, &previous_) != 0) return;
  // Started in the background by a shell, the process keeps ignoring it.
  if (previous_.sa_handler == SIG_IGN) return;
  struct sigaction caught {};
  caught.sa_handler = note_interrupt;
  ::sigemptyset(&caught.sa_mask);
  // SA_RESETHAND: the default action is back once the handler runs.
  caught.sa_flags = static_cast<int>(SA_RESTART | SA_RESETHAND);
  installed_ = ::sigaction(SIGINT, &caught, nullptr) == 0;
}

InterruptCatcher::~InterruptCatcher() {
  if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
}

const std::atomic<bool>& interrupt_request() { return interrupted; }

}  // namespace vexa
