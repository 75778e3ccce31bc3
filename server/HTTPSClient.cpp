// Server link: thread, queues, batching, reset and shutdown.
#include "server/HTTPSClient.h"

#include <array>
#include <cstring>
#include <system_error>

#include "config/Err.h"
#include "config/HostFacts.h"
#include "server/ServerDocuments.h"

namespace kss {

namespace {

constexpr const char16_t* kRegisterPath = u"/ss/ss_register.php";
constexpr const char16_t* kPostPath = u"/ss/ss_post.php";

// The "Posted\n%i msgs..." text of the station's language with the count in
// place of its "%i", at most 63 characters.
std::string postedText(int32_t count)
{
    char table[64];
    if (!loadTextNarrow(TXT_POSTED_MSGS, table, sizeof table))
        return {};
    std::string text = table;
    if (size_t at = text.find("%i"); at != std::string::npos)
        text.replace(at, 2, std::to_string(count));
    if (text.size() > 63)
        text.resize(63);
    return text;
}

} // namespace

bool isPriorityRecord(const StationMessage& message)
{
    return !message.isNak() && message.type == MessageType::KeyData && message.length() >= 2 &&
           isPriorityRequest(message.data[0]);
}

HTTPSClient::HTTPSClient(int32_t stationId, ControllerLink& controller, Reg& reg,
                         std::unique_ptr<ServerTransport> transport)
    : stationId_(stationId), controller_(controller), reg_(reg),
      transport_(transport ? std::move(transport) : makeServerTransport())
{
    try {
        thread_ = std::thread([this] { ThreadProc(); });
    } catch (const std::system_error& e) {
        // Without its thread the link stays idle: every later post returns at once.
        bExit = true;
        Err(stationId_) << "HTTPSClient::HTTPSClient: unable to start the link thread: " << e.what();
    }
}

HTTPSClient::~HTTPSClient()
{
    if (Log::activity())
        Log::write(stationId_, "HTTPSClient::~HTTPSClient: entered");
    shutdown();
    // Cuts short a request in progress, so the join below does not wait on the network.
    transport_->closeHandles();
    if (thread_.joinable()) {
        thread_.join();
        if (Log::activity())
            Log::write(stationId_, "HTTPSClient::~HTTPSClient: thread exited");
    }
}

void HTTPSClient::ThreadProc()
{
    if (Log::activity())
        Log::write(stationId_, "HTTPSClient::ThreadProc: Starting up HTTPSClient");
    std::array<platform::Waitable*, 2> objects{&hExitEvent, &hPostTimer};
    while (!bExit) {
        uint32_t result = platform::waitForMultipleObjects(objects, platform::INFINITE);
        if (bExit)
            break;
        if (result == platform::WAIT_OBJECT_0) {
            bExit = true;
            break;
        }
        if (result == platform::WAIT_OBJECT_0 + 1) {
            bool registering;
            {
                std::lock_guard g(lock_);
                registering = bRegisterPending;
            }
            if (registering)
                registerStation();
            else
                postMessages();
        } else {
            Log::write(stationId_, "HTTPSClient::ThreadProc: Unexpected WaitForMultipleObjects() return code " +
                                       std::to_string(result));
            bExit = true;
            break;
        }
    }
    if (Log::activity())
        Log::write(stationId_, "HTTPSClient::ThreadProc: Exiting HTTPSClient");
}

void HTTPSClient::registerStation()
{
    std::string form;   // made for this post only
    {
        std::lock_guard g(lock_);
        if (bRegisterPending) {
            bRegisterPending = false;
            postedCount_ = 0;
            resetSincePost_ = 0;
            form.append("ss_state=");
            writeStatusDocument(form, status_);
        }
    }
    if (!form.empty())
        postAndProcess(kRegisterPath, form.c_str());

    std::lock_guard g(lock_);
    // Messages queued meanwhile follow the registration; at once when
    // something asked for it (bPostNow is cleared only by a batch post).
    if (!aMsgToServer.empty())
        hPostTimer.setRelative(bPostNow ? 0 : POST_DELAY_MS);
}

void HTTPSClient::postMessages()
{
    int32_t posted;
    bool plugs[MAX_PLUGS + 1] = {};   // plugs with key messages in this batch
    std::string form;                 // made for this post only
    {
        std::lock_guard g(lock_);
        bPostNow = false;
        if (aMsgToServer.empty())
            return;
        const size_t n = batchSize(aMsgToServer.size(), postedCount_);
        writeMessageBatch(form, aMsgToServer, n);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t address = aMsgToServer[i].address;
            if (address >= 1 && address <= MAX_PLUGS)
                plugs[address] = true;
        }
        if (postedCount_ >= 0)
            postedCount_ += static_cast<int32_t>(n);
        // Resets before this post do not concern its reply; those made
        // while it is under way do (postAndProcess).
        if (postedCount_ >= 0)
            resetSincePost_ = 0;
        // A failed post loses these records: the key's side repeats what matters.
        aMsgToServer.erase(aMsgToServer.begin(), aMsgToServer.begin() + static_cast<std::ptrdiff_t>(n));
        if (aMsgToServer.size() >= BATCH_LIMIT) {
            bPostNow = true;
            hPostTimer.setRelative(0);
        }
        posted = postedCount_;
    }
    // While the server cannot be reached, its text stays on the display
    // instead of a count of messages that go nowhere.
    if (posted > 0 && !lastPostFailed_) {
        std::string text = postedText(posted);
        if (!text.empty())
            controller_.showPostProgress(text.c_str(), plugs);
    }
    if (postAndProcess(kPostPath, form.c_str()))
        return;
    // The batch is lost (by design: the server restarts a conversation it
    // missed part of), so the keys whose messages it held cannot finish.
    // So it is when the server answered with an error page, a reply that
    // does not parse or a refusal: it did not take the messages either.
    for (uint32_t plug = 1; plug <= MAX_PLUGS; ++plug)
        if (plugs[plug])
            controller_.keyMessagesLost(plug);
}

void HTTPSClient::requestRegistration(const StationStatus& status)
{
    {
        std::lock_guard g(lock_);
        bRegisterPending = true;
        status_ = status;
    }
    std::lock_guard g(lock_);
    bPostNow = true;
    hPostTimer.setRelative(0);
}

void HTTPSClient::queueMessageToServer(const StationMessage& message)
{
    // Acknowledgements of the controller's own messages stay on the station side.
    if (message.isAck() && message.seq >= 64)
        return;

    size_t size;
    {
        std::lock_guard g(lock_);
        aMsgToServer.push_back(message);
        if (postedCount_ < 0) {
            postedCount_ = 0;
            resetSincePost_ = 0;
        }
        size = aMsgToServer.size();
    }
    const bool flush = size % BATCH_LIMIT == 0;
    if (flush && Log::activity())
        Log::write(stationId_, "HTTPSClient::queueMessageToServer: Flushing HTTP buffer with " + std::to_string(size) +
                                   " messages queued");
    armPostTimer(flush);

    if (isPriorityRecord(message)) {
        std::lock_guard g(lock_);
        bPostNow = true;
        hPostTimer.setRelative(0);
    }
}

void HTTPSClient::armPostTimer(bool now)
{
    std::lock_guard g(lock_);
    if (now)
        bPostNow = true;
    hPostTimer.setRelative(bPostNow ? 0 : POST_DELAY_MS);
}

void HTTPSClient::resetSyncState(bool hard, uint32_t plug)
{
    size_t fromSize, toSize;
    bool dropped = false;
    {
        std::lock_guard g(lock_);
        fromSize = aMsgFromServer.size();
        toSize = aMsgToServer.size();
        // Replies to posts made before the reset must not reach the fresh
        // conversation: the whole reply after a reset of the station, that
        // plug's part after a reset of one plug. The other keys' messages
        // in it are theirs and still wanted.
        postedCount_ = -1;
        resetSincePost_ |= plug == 0 || plug > 31 ? ALL_PLUGS : 1u << plug;
        if (hard) {
            transport_->closeHandles();
            // One key's records go; another key's stay, or that key would
            // miss part of its conversation without anybody knowing.
            const auto ofThePlug = [plug](const StationMessage& m) { return plug == 0 || m.address == plug; };
            dropped = std::erase_if(aMsgFromServer, ofThePlug) + std::erase_if(aMsgToServer, ofThePlug) != 0;
        }
    }
    if (!dropped)
        return;
    {
        std::lock_guard g(lock_);
        bPostNow = true;
        hPostTimer.setRelative(0);
    }
    if (Log::messages())
        Log::write(stationId_, "HTTPSClient::resetSyncState(hard): aMsgFromServer.size() = " +
                                   std::to_string(fromSize) + ", aMsgToServer.size() =  " + std::to_string(toSize));
}

void HTTPSClient::shutdown()
{
    Log::write(stationId_, "HTTPSClient::shutdown");
    bool signal = false;
    {
        std::lock_guard g(lock_);
        if (!bExit) {
            bExit = true;
            signal = true;
        }
    }
    if (signal)
        hExitEvent.set();
}

bool HTTPSClient::hasServerMessages()
{
    std::lock_guard g(lock_);
    return !aMsgFromServer.empty();
}

bool HTTPSClient::takeServerMessage(bool priorityOnly, StationMessage& out)
{
    std::lock_guard g(lock_);
    if (aMsgFromServer.empty())
        return false;
    if (priorityOnly && !isPriorityRecord(aMsgFromServer.front()))
        return false;
    out = aMsgFromServer.front();
    aMsgFromServer.pop_front();
    return true;
}

void HTTPSClient::returnServerMessage(const StationMessage& message)
{
    std::lock_guard g(lock_);
    aMsgFromServer.push_front(message);
}

int32_t HTTPSClient::postedCount()
{
    std::lock_guard g(lock_);
    return postedCount_;
}

size_t HTTPSClient::queuedToServer()
{
    std::lock_guard g(lock_);
    return aMsgToServer.size();
}

} // namespace kss
