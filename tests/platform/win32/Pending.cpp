// Test helper: a look at a handle with a wait on it alone.
#include "tests/platform/Pending.h"

#include <windows.h>

namespace kss::test {

bool pending(const platform::Waitable& object, int limitMs)
{
    return WaitForSingleObject(LongToHandle(object.waitDescriptor()), static_cast<DWORD>(limitMs)) == WAIT_OBJECT_0;
}

} // namespace kss::test
