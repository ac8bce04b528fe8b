#pragma once
// An application object whose event loop survives a handler that throws: the error is traced as its
// message alone and the loop goes on. An error that ends the program anyway (one thrown on a thread of
// its own and never caught) is traced before the program aborts, so the trace tells why it ended.
#include "engine/state/EngineState.h"
#include "support/TraceStuff.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

inline void TraceFatalError() {
    std::string what = "an unknown error";
    if (std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    TraceWrite("Fatal error, the program ends: " + what);
    std::abort();
}

template <class App> class TEngineApplication : public App {
public:
    template <class... Args> explicit TEngineApplication(Args&&... args) : App(std::forward<Args>(args)...) {
        std::set_terminate(TraceFatalError);
    }
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return App::notify(receiver, event);
        } catch (const std::exception& e) {
            TraceDev(e.what());
        } catch (...) {
            TraceDev("Unknown error in an event handler");
        }
        return false;
    }
};
