/*
 * Holds the one process-wide sink pointer and looks up event fields by name.
 */
#include "support/event.h"

namespace vexa {
namespace detail {
EventSink* g_event_sink = nullptr;
}

EventSink* set_event_sink(EventSink* sink) {
  EventSink* previous = detail::g_event_sink;
  detail::g_event_sink = sink;
  return previous;
}

const std::string* Event::field(std::string_view name) const {
  // With duplicate names, the first field wins.
  for (const EventField& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

}  // namespace vexa
