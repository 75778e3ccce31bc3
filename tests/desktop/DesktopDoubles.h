// A manager the tray can be driven with: stations and events set by the
// test, calls recorded, connection state switchable.
#pragma once

#include "records/IKMSSMain.h"
#include "tests/TestEnv.h"

#include <filesystem>

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <QElapsedTimer>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kss::test {

// The test's private directory, with the per-user runtime directory (where
// desktop instances find each other) inside it too.
class DesktopEnv : public TempEnv {
public:
    DesktopEnv()
    {
        std::filesystem::create_directories(dir() + "/xdg");
        std::filesystem::permissions(dir() + "/xdg", std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (dir() + "/xdg").c_str(), 1);
    }
};

// Deletes every top-level widget that is still there. Deleting one may
// delete others with it (a menu bar its menus), so each is looked at again
// before it is deleted.
inline void deleteTopLevelWidgets()
{
    const QWidgetList widgets = QApplication::topLevelWidgets();
    std::vector<QPointer<QWidget>> alive(widgets.begin(), widgets.end());
    for (QPointer<QWidget>& w : alive)
        delete w.data();
}

class FakeManager final : public IKMSSMain {
public:
    void start() override { ++starts; }
    void stop() override { ++stops; }
    bool isConnected() override { return connected; }
    void markDisconnected() override { ++marks; }
    bool getServerURL(char16_t* buffer, uint32_t capacity) override
    {
        if (!urlReadable || url.size() + 1 > capacity)
            return false;
        std::memcpy(buffer, url.c_str(), (url.size() + 1) * 2);
        return true;
    }
    bool setServerURL(const char16_t* u) override
    {
        if (refuseChanges)
            return false;
        url = u;
        ++urlWrites;
        return true;
    }
    bool getSetting(uint32_t id, uint32_t& value) override
    {
        auto it = settings.find(id);
        if (it == settings.end())
            return false;
        value = it->second;
        return true;
    }
    bool setSetting(uint32_t id, uint32_t value) override
    {
        if (refuseChanges)
            return false;
        settings[id] = value;
        ++settingWrites;
        return true;
    }
    void retryRegistration() override { ++retries; }
    void resetStations() override { ++resets; }
    bool getLogFilePath(char16_t* buffer, uint32_t capacity) override
    {
        if (logPath.empty() || logPath.size() + 1 > capacity)
            return false;
        std::memcpy(buffer, logPath.c_str(), (logPath.size() + 1) * 2);
        return true;
    }
    bool addListener(uint32_t id, bool) override
    {
        listeners.push_back(id);
        return true;
    }
    bool removeListener(uint32_t id) override
    {
        removed.push_back(id);
        return true;
    }
    bool getStation(int32_t id, StationStatus& out, bool) override
    {
        auto it = stations.find(id);
        if (it == stations.end())
            return false;
        out = it->second;
        return true;
    }
    bool getEvent(uint32_t seq, ManagerEvent& out) override
    {
        auto it = events.find(seq);
        if (it == events.end())
            return false;
        out = it->second;
        return true;
    }

    // A station record with the given state, texts and plugs.
    static StationStatus station(int32_t id, uint32_t state, const std::u16string& text = u"",
                                 const std::u16string& location = u"")
    {
        StationStatus s{};
        s.stationId = id;
        s.state = state;
        for (size_t i = 0; i < text.size() && i < 119; ++i)
            s.statusText[i] = text[i];
        for (size_t i = 0; i < location.size() && i < 31; ++i)
            s.location[i] = location[i];
        std::strcpy(s.hostName, "lab-pc");
        s.stationModel = 2;
        s.stationVersionMajor = 4;
        s.stationVersionMinor = 3;
        return s;
    }
    // Records event `seq` of `type` for station `id`; answers seq.
    uint32_t event(uint32_t type, int32_t id, const std::u16string& text = u"")
    {
        ManagerEvent e{};
        e.seq = ++lastSeq;
        e.type = type;
        e.stationId = id;
        e.textBytes = static_cast<uint32_t>(std::min<size_t>(text.size() * 2, 64));
        std::memcpy(e.text, text.data(), e.textBytes);
        events[e.seq] = e;
        return e.seq;
    }

    bool connected = true;
    bool refuseChanges = false;
    bool urlReadable = true;
    std::u16string url = u"https://sync.example";
    std::u16string logPath;
    std::map<uint32_t, uint32_t> settings{{4, 120}, {5, 3600}, {6, 10}};
    std::map<int32_t, StationStatus> stations;
    std::map<uint32_t, ManagerEvent> events;
    std::vector<uint32_t> listeners, removed;
    uint32_t lastSeq = 0;
    int starts = 0, stops = 0, marks = 0, retries = 0, resets = 0, urlWrites = 0, settingWrites = 0;
};

// Runs the event loop until `done` or the limit; answers done().
inline bool processUntil(const std::function<bool()>& done, int limitMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace kss::test
