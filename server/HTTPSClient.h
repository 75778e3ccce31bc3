// The server link: one per station controller, with its own thread. It
// registers the station with the sync server and relays key traffic both
// ways: station messages queued here are posted in batches, the server's
// messages come back in aMsgFromServer for the controller to take.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "controller/StationMessage.h"
#include "manager/IKMSSMain.h"
#include "platform/Event.h"

namespace kss {

class Reg;
class HTTPSClient;

// What the server link sees of its controller. The link never calls these
// while holding its own lock.
class ControllerLink {
public:
    virtual ~ControllerLink() = default;
    virtual void setRegState(uint32_t regState, uint32_t error) = 0;
    virtual void setPlugState(uint32_t plug, uint32_t state) = 0;
    virtual bool setLocation(const char* text) = 0;
    virtual void sendStationStore() = 0;
    virtual void showText(const char* text) = 0;
    // Set serverMessageEvent (under the controller's lock): records wait in aMsgFromServer.
    virtual void signalServerMessages() = 0;
};

// The HTTPS transport behind HTTPSClient::post: one form body to one path,
// the reply left in the link's receive buffer. Swappable so tests can stand
// in for the network.
class ServerTransport {
public:
    virtual ~ServerTransport() = default;
    // See HTTPSClient::post.
    virtual bool post(HTTPSClient& link, const char16_t* path, const char* formData, uint32_t& errorCode) = 0;
    // Close the handles of the current or last request; a post in progress
    // then ends as a failed post. Any thread.
    virtual void closeHandles() = 0;
};

// Makes the transport of every new link (the HTTPS one unless replaced).
using ServerTransportFactory = std::unique_ptr<ServerTransport> (*)();
void setServerTransportFactory(ServerTransportFactory factory);   // null restores the default
std::unique_ptr<ServerTransport> makeServerTransport();

} // namespace kss

namespace kss {

class HTTPSClient {
public:
    // Starts the link thread. A null transport takes makeServerTransport().
    HTTPSClient(int32_t stationId, ControllerLink& controller, Reg& reg,
                std::unique_ptr<ServerTransport> transport = nullptr);
    ~HTTPSClient();
    HTTPSClient(const HTTPSClient&) = delete;
    HTTPSClient& operator=(const HTTPSClient&) = delete;

    // Controller side; any of the controller's threads.
    void requestRegistration(const StationStatus& status);
    void queueMessageToServer(const StationMessage& message);
    void resetSyncState(bool hard);
    void armPostTimer(bool now);
    void shutdown();
    // aMsgFromServer, under the link's lock: whether records wait, and take
    // the first one (only when it is a priority record if priorityOnly).
    bool hasServerMessages();
    bool takeServerMessage(bool priorityOnly, StationMessage& out);

    // The rest of the class (thread, queues, documents, reply processing)
    // follows below.

private:
    int32_t stationId_;              // for log lines; written once
    ControllerLink& controller_;     // the owning controller
    Reg& reg_;                       // the controller's configuration object
    std::unique_ptr<ServerTransport> transport_;   // written once
};

} // namespace kss
