// What a station controller needs of the manager that owns it.
#pragma once

#include <cstdint>

namespace kss {

class ControllerHost {
public:
    virtual ~ControllerHost() = default;
    // Raise an event: text bytes include the terminator (0 for none).
    virtual void notify(int32_t stationId, uint32_t plug, uint32_t type, uint32_t code, uint32_t textBytes,
                        const char16_t* text) = 0;
    // The device-binding step: record that this station identifier now
    // belongs to `stationId`. An older, stopped controller bound to it is
    // deleted and event 16 raised with its id, after the manager's lock.
    virtual void bindDevice(const uint8_t stationGuid[16], int32_t stationId) = 0;
    // The manager is hosted by the service (controllerModel 2, else 1).
    virtual bool hostedByService() const = 0;
};

} // namespace kss
