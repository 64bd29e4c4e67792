// Every pass the program makes over the application's pending events goes
// through here. The passes are counted, so a step that must leave no event
// waiting can tell that one ran a moment ago in the same notification or poll
// and need not run a second, empty one (each empty pass costs over a
// microsecond, and the upload makes several per byte).
#pragma once

#include <QCoreApplication>
#include <cstdint>

namespace eventpass {

inline std::uint64_t &counter()
{
    static std::uint64_t passes = 0;
    return passes;
}

// Passes made so far; compare two readings to see whether one ran between them.
inline std::uint64_t count() { return counter(); }

// Processes all pending events.
inline void run()
{
    QCoreApplication::processEvents();
    ++counter();
}

// Processes all pending events unless a pass has run since `since`.
inline void runUnlessSince(std::uint64_t since)
{
    if (counter() == since)
        run();
}

} // namespace eventpass
