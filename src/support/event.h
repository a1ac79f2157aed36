#pragma once
// Structured log events: a target (the component path), a level, a message and
// named fields. No sink is installed by default, so emitting an event costs one
// branch; the fields are only formatted when a sink is listening.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

/// Severity of an event.
enum class EventLevel { Error, Warn, Info, Debug, Trace };

/// One named field with its value already rendered as text.
struct EventField {
  std::string name;
  std::string value;
  bool operator==(const EventField&) const = default;
};

/// One structured event.
struct Event {
  std::string target;
  EventLevel level;
  std::string message;
  std::vector<EventField> fields;

  /// The value of field `name`, or nullptr.
  [[nodiscard]] const std::string* field(std::string_view name) const;
};

/// Receives every emitted event while installed.
class EventSink {
 public:
  virtual ~EventSink() = default;
  /// Called once per event.
  virtual void receive(Event event) = 0;
};

namespace detail {
extern EventSink* g_event_sink;
}

/// Installs `sink` (nullptr removes it); returns the previous sink.
[[nodiscard]] EventSink* set_event_sink(EventSink* sink);

/// True when a sink listens.
[[nodiscard]] inline bool event_sink_installed() { return detail::g_event_sink != nullptr; }

/// Emits an event; `make_fields` (returning std::vector<EventField>) runs only
/// when a sink is installed.
template <class MakeFields>
inline void emit_event(std::string_view target, EventLevel level, std::string_view message,
                       MakeFields&& make_fields) {
  if (detail::g_event_sink == nullptr) [[likely]]
    return;
  detail::g_event_sink->receive(
      Event{std::string(target), level, std::string(message), make_fields()});
}

}  // namespace vexa
