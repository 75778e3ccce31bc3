// The manager's operations, its event ring and listeners, and its thread.
#include "manager/KMSSMain.h"

#include "config/Err.h"
#include "config/Reg.h"
#include "controller/KMSSController.h"
#include "ipc/KMSSMainSvr.h"
#include "platform/DeviceWatch.h"
#include "platform/MessageTarget.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstring>

namespace kss {

namespace {
std::atomic<KMSSMain*> gManager{nullptr};
constexpr const char16_t* kServer01 = u"01";
} // namespace

KMSSMain* KMSSMain::instance() { return gManager.load(); }

KMSSMain::KMSSMain(const ManagerOptions* options) : options_(options)
{
    if (!options_->noClients)
        server_ = std::make_unique<KMSSMainSvr>(*this);
    gManager.store(this);
}

KMSSMain::~KMSSMain()
{
    stop();
    server_.reset();
    KMSSMain* self = this;
    gManager.compare_exchange_strong(self, nullptr);
}

void KMSSMain::start()
{
    // Not behind the stop's lock: a start during a stop does nothing, at once.
    if (stopping_)
        return;
    std::lock_guard s(stopLock_);
    if (stopping_)
        return;
    if (server_) {
        std::lock_guard g(lock_);
        server_->start();
    }
    if (thread_.joinable())
        return;
    exit_ = false;
    quitEvent_.reset();
    thread_ = std::thread([this] { threadProc(); });
}

void KMSSMain::stop()
{
    stopping_ = true;
    stopStations();
    // After the controllers: their last events may still be queued, but
    // nobody waits for them any more. On the server's own thread (a client
    // stopped the manager) this only ends the server's loop.
    if (server_)
        server_->stop();
    stopping_ = false;
}

void KMSSMain::stopStations()
{
    std::lock_guard s(stopLock_);
    if (!thread_.joinable())
        return;
    exit_ = true;
    quitEvent_.set();
    thread_.join();

    // Controllers are destroyed outside the manager lock: killing one waits
    // for its threads, and those raise events through the lock.
    std::map<int32_t, std::unique_ptr<KMSSController>> doomed;
    {
        std::lock_guard g(lock_);
        doomed.swap(controllers_);
        quiet_ = true;   // the link to the stations has ended (event 12): no more station events
    }
    doomed.clear();
    {
        std::lock_guard g(lock_);
        quiet_ = false;
    }
    exit_ = false;
}

bool KMSSMain::getServerURL(char16_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity == 0)
        return false;
    return Reg::getValue(RV_URL, kServer01, buffer, capacity * 2);
}

bool KMSSMain::setServerURL(const char16_t* url)
{
    return Reg::setValue(RV_URL, kServer01, url, 0);
}

bool KMSSMain::getSetting(uint32_t valueId, uint32_t& value)
{
    uint32_t v = 0;
    if (!Reg::getValue(valueId, nullptr, &v, sizeof v))
        return false;
    value = v;
    return true;
}

bool KMSSMain::setSetting(uint32_t valueId, uint32_t value)
{
    return Reg::setValue(valueId, nullptr, &value, sizeof value);
}

void KMSSMain::retryRegistration()
{
    std::lock_guard g(lock_);
    for (auto& [id, c] : controllers_)
        c->scheduleRegistration(0);
}

void KMSSMain::resetStations()
{
    std::lock_guard g(lock_);
    for (auto& [id, c] : controllers_)
        c->resetStation();
}

bool KMSSMain::getLogFilePath(char16_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity == 0)
        return false;
    buffer[0] = 0;
    std::u16string path = Log::path();   // under the log path's own lock
    if (path.empty() || capacity - 1 < path.size())
        return false;
    std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    return true;
}

bool KMSSMain::addListener(uint32_t listenerId, bool remote)
{
    std::vector<int32_t> ids;
    {
        std::lock_guard g(lock_);
        if (!listeners_.emplace(listenerId, remote).second)
            return false;
        for (auto& [id, c] : controllers_)
            ids.push_back(id);
    }
    // The new listener learns of every station. Only it: the others know
    // them already, and telling every listener at each registration made a
    // burst of registrations cost the square of their number.
    for (int32_t id : ids)
        notifyListener(listenerId, id, 0, EVENT_STATION_PRESENT, 0, 0, nullptr);
    return true;
}

bool KMSSMain::removeListener(uint32_t listenerId)
{
    std::lock_guard g(lock_);
    return listeners_.erase(listenerId) != 0;
}

bool KMSSMain::getStation(int32_t stationId, StationStatus& status, bool next)
{
    std::lock_guard g(lock_);
    auto it = next ? controllers_.upper_bound(stationId) : controllers_.find(stationId);
    if (it == controllers_.end())
        return false;
    it->second->copyStatus(status);
    return true;
}

bool KMSSMain::getEvent(uint32_t seq, ManagerEvent& event)
{
    std::lock_guard g(lock_);
    if (seq < firstRetained_ || seq > lastRaised_)
        return false;
    event = ring_[seq - firstRetained_];
    return true;
}

void KMSSMain::notify(int32_t stationId, uint32_t plug, uint32_t type, uint32_t code, uint32_t textBytes,
                      const char16_t* text)
{
    notifyListener(0, stationId, plug, type, code, textBytes, text);
}

void KMSSMain::notifyListener(uint32_t listenerId, int32_t stationId, uint32_t plug, uint32_t type, uint32_t code,
                              uint32_t textBytes, const char16_t* text)
{
    std::lock_guard g(lock_);
    if (quiet_)
        return;
    ManagerEvent e{};
    e.seq = ++lastRaised_;
    if (lastRaised_ - firstRetained_ >= EVENT_RING_SIZE) {
        ring_.pop_front();
        ++firstRetained_;
    }
    e.type = type;
    e.stationId = stationId;
    e.plug = plug;
    if (textBytes != 0 && text) {
        e.code = 0;
        e.textBytes = std::min<uint32_t>(textBytes, EVENT_TEXT_BYTES);
        std::memcpy(e.text, text, e.textBytes);
    } else {
        e.code = code;
        e.textBytes = 0;
    }
    ring_.push_back(e);

    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (listenerId != 0 && it->first != listenerId) {
            ++it;
            continue;
        }
        bool keep;
        if (!it->second)
            keep = platform::postMessage(it->first, WM_MANAGER_EVENT, type, e.seq);
        else if (server_) {
            // Delivered on the server's thread, which drops the listener
            // when delivery fails.
            server_->queueNotification(Notification{it->first, WM_MANAGER_EVENT, type, e.seq});
            keep = true;
        } else
            keep = false;   // no pipe server to reach a remote listener through
        it = keep ? std::next(it) : listeners_.erase(it);
    }
}

void KMSSMain::bindDevice(const uint8_t stationGuid[16], int32_t stationId)
{
    GuidKey key;
    std::memcpy(key.data(), stationGuid, key.size());
    int32_t replaced = 0;
    std::unique_ptr<KMSSController> old;
    {
        std::lock_guard g(lock_);
        auto [it, inserted] = bindings_.emplace(key, stationId);
        if (!inserted && it->second != stationId) {
            int32_t t = it->second;
            auto c = controllers_.find(t);
            if (c != controllers_.end() && c->second->isDead()) {
                auto k = killing_.find(t);
                if (k != killing_.end()) {
                    // Dead but still being killed by another thread, which
                    // is inside it: that thread deletes it when done.
                    k->second = true;
                } else {
                    old = std::move(c->second);
                    controllers_.erase(c);
                    replaced = t;
                }
            }
            it->second = stationId;
        }
        // The old controller's kill has finished: its threads have ended,
        // so deleting it here waits for nothing.
        old.reset();
    }
    if (replaced != 0)
        notify(replaced, 0, EVENT_STATION_REPLACED, 0, 0, nullptr);
}

void KMSSMain::CheckUSBDevPresent()
{
    if (exit_)
        return;
    if (Log::messages())
        Err(0) << "CheckUSBDevPresent: searching for device " << "vid_04d8&pid_a59c";

    {
        std::lock_guard g(lock_);
        for (auto& [id, c] : controllers_)
            c->setPresent(0);
    }

    std::vector<int32_t> added;
    for (const auto& dev : platform::enumerateHidInterfaces()) {
        std::string hw = dev.hardwareId;
        std::transform(hw.begin(), hw.end(), hw.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (hw.find("vid_04d8&pid_a59c") == std::string::npos)
            continue;

        std::lock_guard g(lock_);
        bool found = false;
        for (auto& [id, c] : controllers_) {
            if (c->devicePath() == dev.path && !c->isDead() && !c->isStopping()) {
                c->setPresent(1);
                found = true;
                break;
            }
        }
        if (!found) {
            int32_t id = ++lastStationId_;
            if (Log::messages())
                Err(id) << "Starting new" << " controller";
            controllers_[id] = std::make_unique<KMSSController>(this, id, dev.path);
            added.push_back(id);
        }
    }

    std::vector<int32_t> gone;
    {
        std::lock_guard g(lock_);
        for (auto& [id, c] : controllers_)
            if (!c->present() && !c->isDead())
                gone.push_back(id);
    }
    for (int32_t id : gone) {
        KMSSController* c = nullptr;
        {
            std::lock_guard g(lock_);
            auto it = controllers_.find(id);
            if (it != controllers_.end())
                c = it->second.get();
        }
        if (c) {
            // Outside the lock: kill waits for the controller's threads.
            // Only this thread removes live controllers, and bindDevice
            // leaves one listed in killing_ alone, so c stays valid.
            {
                std::lock_guard g(lock_);
                killing_[id] = false;
            }
            if (Log::messages())
                Err(id) << "Killing" << " controller";
            c->kill();
        }
        notify(id, 0, EVENT_STATION_REMOVED, 0, 0, nullptr);
        if (c) {
            finishKill(id);
            dropIfNeverIdentified(id);
        }
    }
    for (int32_t id : added)
        notify(id, 0, EVENT_STATION_ADDED, 0, 0, nullptr);
}

void KMSSMain::finishKill(int32_t id)
{
    std::unique_ptr<KMSSController> doomed;
    {
        std::lock_guard g(lock_);
        auto k = killing_.find(id);
        if (k == killing_.end())
            return;
        const bool replaced = k->second;
        killing_.erase(k);
        auto it = controllers_.find(id);
        if (!replaced || it == controllers_.end())
            return;
        doomed = std::move(it->second);
        controllers_.erase(it);
    }
    doomed.reset();
    notify(id, 0, EVENT_STATION_REPLACED, 0, 0, nullptr);
}

// A killed controller stays listed until a controller for the same station
// replaces it. One that died before its station told it its identifier can
// never be replaced, so under hot-plug churn such entries would pile up with
// their descriptors for the manager's life: delete it once its removal has
// been announced.
void KMSSMain::dropIfNeverIdentified(int32_t id)
{
    std::unique_ptr<KMSSController> doomed;
    {
        std::lock_guard g(lock_);
        auto it = controllers_.find(id);
        if (it == controllers_.end() || !it->second->isDead())
            return;
        StationStatus st{};
        it->second->copyStatus(st);
        static const uint8_t kNone[16] = {};
        if (std::memcmp(st.stationGuid, kNone, sizeof kNone) != 0)
            return;
        doomed = std::move(it->second);
        controllers_.erase(it);
    }
}

void KMSSMain::HandlePowerStateChange(bool resuming)
{
    if (Log::messages())
        Err(0) << (resuming ? "HandlePowerStateChange: system is resuming operation"
                            : "HandlePowerStateChange: system is suspending operation");
    std::lock_guard g(lock_);
    for (auto& [id, c] : controllers_) {
        if (resuming)
            c->scheduleRegistration(5);
        else
            c->setRegState(REG_NETWORK_DOWN, 0);
    }
}

void KMSSMain::threadProc()
{
    platform::DeviceWatch watch;
    for (const auto& f : watch.failures())
        Err(0) << "KMSSMain: not watching " << f;

    CheckUSBDevPresent();
    platform::Waitable* objects[] = {&quitEvent_, &watch};
    while (!exit_) {
        uint32_t r = platform::waitForMultipleObjects(objects, platform::INFINITE);
        if (r == platform::WAIT_OBJECT_0 || exit_)
            break;
        if (r != platform::WAIT_OBJECT_0 + 1) {
            WinErr(0) << "KMSSMain: wait for device changes failed";
            break;
        }
        for (auto notice : watch.take()) {
            if (notice == platform::DeviceWatch::DeviceChange)
                CheckUSBDevPresent();
            else
                HandlePowerStateChange(notice == platform::DeviceWatch::Resume);
        }
    }
    notify(0, 0, EVENT_LINK_ENDED, 0, 0, nullptr);
}

} // namespace kss
