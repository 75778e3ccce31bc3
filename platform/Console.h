// The console side of a program run from a terminal: the stop request of
// SIGTERM and SIGINT as an event, and the wait for a line on standard input.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/Event.h"

namespace platform {

// While one of these lives, SIGTERM and SIGINT set `stop` instead of ending
// the process. The thread that makes it holds the two signals back, and so
// do the threads it starts from then on (they inherit the mask), except
// while it sleeps in waitWithStopSignals: a signal then never lands between
// a look at the event and the sleep, nor on a worker thread. They nest: the
// one made last gets the signals, and the earlier handlers and mask come back
// when it goes. Make and destroy one on the same thread; `stop` must outlive
// it.
class StopSignals {
public:
    explicit StopSignals(Event& stop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // False when the handlers could not be installed (the last error says why).
    bool installed() const { return saved_ != nullptr; }

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;   // the handlers, mask and descriptor to put back
};

// Writes to a pipe or socket whose reader has gone fail with a broken-pipe
// error instead of ending the process (SIGPIPE): a console program piped
// into `head` must still stop in order. Process-wide; call at the start of
// main, before any thread is started.
bool ignoreBrokenPipes();

// As waitForMultipleObjects, but lets SIGTERM and SIGINT in while it sleeps.
uint32_t waitWithStopSignals(std::span<Waitable* const> objects, uint32_t timeoutMs);

enum class ConsoleWait {
    Line,         // a newline was read
    EndOfInput,   // the input ended (or was never open) before a newline
    Stopped,      // `stop` was signalled
    Failed,       // reading failed; the last error says why
};

// Reads from `input` (standard input unless told otherwise) until a newline
// or the end of the input, or until `stop` (may be null) is signalled; waits
// through waitWithStopSignals. Sleeps in the wait; never spins at the end of
// the input.
ConsoleWait waitForConsoleLine(Waitable* stop, int input = 0);

} // namespace platform
