// Every pass the program makes over the application's pending events goes
// through here. The passes are counted, so a step that must leave no event
// waiting can tell that one ran a moment ago in the same notification or poll
// and need not run a second, empty one (each empty pass costs over a
// microsecond, and the upload makes several per byte).
//
// Passes can also be put off for a moment: between reading a request and
// writing its answer a pass could run a repaint of a millisecond or more,
// which the device would wait for. A Deferral holds them back; the pass it
// held back runs when it ends.
#pragma once

#include <QCoreApplication>
#include <cstdint>

namespace eventpass {

struct State {
    std::uint64_t passes = 0;
    int deferrals = 0;
    bool owed = false;
};

inline State &state()
{
    static State s;
    return s;
}

// Passes made so far; compare two readings to see whether one ran between them.
inline std::uint64_t count() { return state().passes; }

// True while a deferral holds the passes back.
inline bool deferring() { return state().deferrals > 0; }

// Processes all pending events, or, while a deferral is active, owes it.
inline void run()
{
    State &s = state();
    if (s.deferrals > 0) {
        s.owed = true;
        return;
    }
    QCoreApplication::processEvents();
    ++s.passes;
}

// Processes all pending events unless a pass has run since `since`.
inline void runUnlessSince(std::uint64_t since)
{
    if (state().passes == since)
        run();
}

// Holds passes back from begin() to end() (or destruction); the last
// deferral to end runs the pass that was asked for meanwhile, if any.
class Deferral {
public:
    Deferral() = default;
    Deferral(const Deferral &) = delete;
    Deferral &operator=(const Deferral &) = delete;
    ~Deferral() { end(); }

    void begin()
    {
        if (m_active)
            return;
        m_active = true;
        ++state().deferrals;
    }
    void end()
    {
        if (!m_active)
            return;
        m_active = false;
        State &s = state();
        if (--s.deferrals == 0 && s.owed) {
            s.owed = false;
            run();
        }
    }
    // Ends without the held-back pass, for a handler left by an error: it
    // returns to an event loop, which processes the events anyway.
    void cancel()
    {
        if (!m_active)
            return;
        m_active = false;
        State &s = state();
        if (--s.deferrals == 0)
            s.owed = false;
    }
    bool active() const { return m_active; }

private:
    bool m_active = false;
};

} // namespace eventpass
