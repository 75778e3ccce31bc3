// Test helper: whether a waitable object's descriptor is signalled, waiting
// up to `limitMs` for it. On Linux the look never takes the signal; on
// Windows, where only a wait can look, it takes an auto-reset object's
// signal (so an assertion that a signal is gone is meaningful there for
// manual-reset objects and timer groups).
#pragma once

#include "platform/Event.h"

namespace kss::test {

bool pending(const platform::Waitable& object, int limitMs = 0);

} // namespace kss::test
