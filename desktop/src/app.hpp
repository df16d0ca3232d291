#pragma once
// What the desktop's command bodies reach besides their arguments: the page's
// events and the user's consent. The window shell provides the real ones; the
// test harness records events and answers consents from a script.

#include <string>
#include <string_view>

#include "support/json.hpp"
#include "wire.hpp"

namespace vorlane::desktop {

// Sends named events to the page. Engines call it from any thread; the shell
// delivers on the window's thread. A failed delivery is dropped: a run never
// stops because of it.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const json::OrderedJson& payload) noexcept = 0;
};

// One question put to the user in a native modal dialog with two buttons.
struct ConsentQuestion {
    std::string title;
    std::string message;
    std::string accept_label;
    std::string decline_label;
};

// Asks the user on the window's thread and waits for the answer; true only
// when the accept button was chosen (closing the dialog declines).
class ConsentDialog {
public:
    virtual ~ConsentDialog() = default;
    virtual bool ask(const ConsentQuestion& question) = 0;
};

// The application handle that event-sending commands receive.
struct AppHandle {
    EventSink& events;
    ConsentDialog& consent;
};

// Writes a record (or any value) as the event's payload.
template <class T>
void emit(EventSink& sink, std::string_view event, const T& payload) {
    sink.emit(event, wire::to_json(payload));
}

}  // namespace vorlane::desktop
