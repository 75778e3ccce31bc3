// Where one desktop instance reaches the others of the same user: each
// instance with a main window listens on a local socket in the user's
// runtime directory; /stop connects to every one and asks it to close,
// as closing the window of class "KSSMANAGERSVC" does. The same socket
// answers "state" with the tray's state text, for those who check on a
// running program.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;

namespace kss {

class InstanceChannel final : public QObject {
    Q_OBJECT
public:
    // `onClose` runs on a close request, `state` answers a state request.
    InstanceChannel(std::function<void()> onClose, std::function<QString()> state);
    ~InstanceChannel() override;

    // Starts listening; false (and logged) when the socket cannot be made.
    bool listen();
    QString socketPath() const;

    // The directory the sockets live in: $XDG_RUNTIME_DIR/kssc, else a
    // per-user folder in the runtime directory.
    static QString directory();
    // The sockets of every running instance of this user.
    static QStringList instances();
    // Sends `command` to one instance and answers its reply (empty when none
    // came within the limit). Never waits longer than `limitMs`.
    static QString request(const QString& socketPath, const QString& command, int limitMs = 2000);
    // Asks every instance to close; answers how many were asked. Sockets
    // nobody listens on any more are removed.
    static int stopAll();

private:
    void onConnection();

    std::function<void()> onClose_;           // GUI thread
    std::function<QString()> state_;          // GUI thread
    std::unique_ptr<QLocalServer> server_;    // GUI thread
};

} // namespace kss
