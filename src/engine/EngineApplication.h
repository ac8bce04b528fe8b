#pragma once
// An application object whose event loop survives a handler that throws: the error is traced as its
// message alone and the loop goes on.
#include "engine/state/EngineState.h"

#include <exception>

template <class App> class TEngineApplication : public App {
public:
    using App::App;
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
