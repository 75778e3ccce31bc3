// The manager interface seen by every user interface and hosting program,
// and the fixed records it hands out. The records cross the pipe unchanged,
// so their layouts are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kss {

// Station states.
enum StationState : uint32_t {
    STATE_NONE = 0,
    STATE_INITIALIZING = 1,
    STATE_FAILED_DEV = 2,
    STATE_ATTACHED = 3,
    STATE_FAILED_REG = 4,
    STATE_READY = 5,
    STATE_EXITING = 6,
    STATE_RESETTING = 7,
    STATE_DISCONNECTED = 8,
};

// Registration results.
enum RegState : uint32_t {
    REG_NONE = 0,
    REG_NETWORK_DOWN = 1,
    REG_SERVER_UNREACHABLE = 2,
    REG_SERVER_REFUSED = 3,
    REG_SERVER_ERROR = 4,
    REG_NOT_REGISTERED = 5,
    REG_BAD_PASS = 6,
    REG_LOCKED = 7,
    REG_REGISTERED = 8,
};

// Manager event types; 9 and 10 are reserved and never raised.
enum ManagerEventType : uint32_t {
    EVENT_STATION_ADDED = 1,
    EVENT_STATION_REMOVED = 2,
    EVENT_STATION_ATTACHED = 3,
    EVENT_STATION_READY = 4,
    EVENT_STATION_EXITING = 5,
    EVENT_STATION_ERROR = 6,
    EVENT_KEY_SYNCING = 7,
    EVENT_PLUG_CHANGED = 8,
    EVENT_STATION_RESETTING = 11,
    EVENT_LINK_ENDED = 12,
    EVENT_LOCATION_CHANGED = 13,
    EVENT_LINK_RESTORED = 14,
    EVENT_STATION_PRESENT = 15,
    EVENT_STATION_REPLACED = 16,
    EVENT_SYNC_DONE = 17,
};

// Listeners learn of each event by this message: wParam the event type,
// lParam the event's seq.
constexpr uint32_t WM_APP = 0x8000;
constexpr uint32_t WM_MANAGER_EVENT = WM_APP + 1;

constexpr size_t MAX_PLUGS = 3;
constexpr size_t EVENT_RING_SIZE = 1024;
constexpr size_t EVENT_TEXT_BYTES = 64;

struct PlugInfo {
    uint8_t plugId[16];
    uint32_t plugModel;
    uint32_t plugVersionMajor;
    uint32_t plugVersionMinor;
};
static_assert(sizeof(PlugInfo) == 28);
static_assert(offsetof(PlugInfo, plugId) == 0);
static_assert(offsetof(PlugInfo, plugModel) == 16);
static_assert(offsetof(PlugInfo, plugVersionMajor) == 20);
static_assert(offsetof(PlugInfo, plugVersionMinor) == 24);

// Status of one station: the first part of each controller, copied whole to
// user interfaces, across the pipe and into the server's status document.
struct StationStatus {
    int32_t stationId;
    uint32_t state;                  // StationState
    uint32_t regState;               // RegState last set; 0 when none
    uint32_t deviceError;            // error of the last device failure; 0 when it opened
    char16_t statusText[120];        // NUL-terminated, at most 119 units
    char16_t location[32];           // NUL-terminated
    uint32_t diag;                   // LogLevel as read when the identity was selected
    uint32_t controllerModel;        // 1 desktop program, 2 service
    uint32_t controllerVersionMajor;
    uint32_t controllerVersionMinor;
    char hostIPv4[20];               // 8-bit, NUL-terminated
    char hostName[60];               // 8-bit, NUL-terminated
    uint32_t stationModel;
    uint32_t stationVersionMajor;
    uint32_t stationVersionMinor;
    uint32_t plugCount;              // 0 to 3
    uint8_t stationGuid[16];         // the station's device id
    PlugInfo plugs[MAX_PLUGS];       // plug 1 first
    uint32_t plugStates[MAX_PLUGS];  // plug 1 first
};
static_assert(sizeof(StationStatus) == 544);
static_assert(offsetof(StationStatus, stationId) == 0);
static_assert(offsetof(StationStatus, state) == 4);
static_assert(offsetof(StationStatus, regState) == 8);
static_assert(offsetof(StationStatus, deviceError) == 12);
static_assert(offsetof(StationStatus, statusText) == 16);
static_assert(offsetof(StationStatus, location) == 256);
static_assert(offsetof(StationStatus, diag) == 320);
static_assert(offsetof(StationStatus, controllerModel) == 324);
static_assert(offsetof(StationStatus, controllerVersionMajor) == 328);
static_assert(offsetof(StationStatus, controllerVersionMinor) == 332);
static_assert(offsetof(StationStatus, hostIPv4) == 336);
static_assert(offsetof(StationStatus, hostName) == 356);
static_assert(offsetof(StationStatus, stationModel) == 416);
static_assert(offsetof(StationStatus, stationVersionMajor) == 420);
static_assert(offsetof(StationStatus, stationVersionMinor) == 424);
static_assert(offsetof(StationStatus, plugCount) == 428);
static_assert(offsetof(StationStatus, stationGuid) == 432);
static_assert(offsetof(StationStatus, plugs) == 448);
static_assert(offsetof(StationStatus, plugStates) == 532);

struct ManagerEvent {
    uint32_t seq;                    // 1 for a manager's first event, then +1
    uint32_t type;                   // ManagerEventType
    int32_t stationId;               // 0 for none
    uint32_t plug;                   // plug number for plug events, else 0
    uint32_t code;                   // 0 whenever a text is attached
    uint32_t textBytes;              // 0 to 64
    char16_t text[EVENT_TEXT_BYTES / 2];  // first textBytes bytes meaningful; not terminated when cut
};
static_assert(sizeof(ManagerEvent) == 88);
static_assert(offsetof(ManagerEvent, seq) == 0);
static_assert(offsetof(ManagerEvent, type) == 4);
static_assert(offsetof(ManagerEvent, stationId) == 8);
static_assert(offsetof(ManagerEvent, plug) == 12);
static_assert(offsetof(ManagerEvent, code) == 16);
static_assert(offsetof(ManagerEvent, textBytes) == 20);
static_assert(offsetof(ManagerEvent, text) == 24);

// The hosting program's six flags, valid for the manager's life.
struct ManagerOptions {
    uint8_t hostedByService;   // [0] new stations get controllerModel 2, else 1
    uint8_t desktop1;          // [1] the desktop program's
    uint8_t noClients;         // [2] no pipe server is created
    uint8_t desktop3;          // [3] the desktop program's
    uint8_t desktop4;          // [4] the desktop program's
    uint8_t desktop5;          // [5] the desktop program's
};
static_assert(sizeof(ManagerOptions) == 6);
static_assert(offsetof(ManagerOptions, noClients) == 2);

// The manager interface; slot order is fixed.
class IKMSSMain {
public:
    virtual ~IKMSSMain() = default;                                                     // 0
    virtual void start() = 0;                                                           // 1
    virtual void stop() = 0;                                                            // 2
    virtual bool isConnected() = 0;                                                     // 3
    virtual void markDisconnected() = 0;                                                // 4
    virtual bool getServerURL(char16_t* buffer, uint32_t capacity) = 0;                 // 5
    virtual bool setServerURL(const char16_t* url) = 0;                                 // 6
    virtual bool getSetting(uint32_t valueId, uint32_t& value) = 0;                     // 7
    virtual bool setSetting(uint32_t valueId, uint32_t value) = 0;                      // 8
    virtual void retryRegistration() = 0;                                               // 9
    virtual void resetStations() = 0;                                                   // 10
    virtual bool getLogFilePath(char16_t* buffer, uint32_t capacity) = 0;               // 11
    virtual bool addListener(uint32_t listenerId, bool remote) = 0;                     // 12
    virtual bool removeListener(uint32_t listenerId) = 0;                               // 13
    virtual bool getStation(int32_t stationId, StationStatus& status, bool next) = 0;   // 14
    virtual bool getEvent(uint32_t seq, ManagerEvent& event) = 0;                       // 15
};

} // namespace kss
