#pragma once
// An event sink for tests: keeps every event the code under test emits.

#include <string_view>
#include <utility>
#include <vector>

#include "support/event.h"

namespace vexa {

/// A sink that keeps every event; installs itself for its lifetime (tests).
class CapturingEventSink : public EventSink {
 public:
  CapturingEventSink() : previous_(set_event_sink(this)) {}
  ~CapturingEventSink() override {
    // The sink handed back is this one, which is going away.
    static_cast<void>(set_event_sink(previous_));
  }
  CapturingEventSink(const CapturingEventSink&) = delete;
  CapturingEventSink& operator=(const CapturingEventSink&) = delete;

  void receive(Event event) override { events.push_back(std::move(event)); }

  /// The captured events whose message is `message`.
  [[nodiscard]] std::vector<Event> with_message(std::string_view message) const {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.message == message) out.push_back(e);
    return out;
  }

  std::vector<Event> events;

 private:
  EventSink* previous_;
};

}  // namespace vexa
