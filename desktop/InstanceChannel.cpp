// The per-user socket of each desktop instance.
#include "desktop/InstanceChannel.h"

#include "config/Err.h"
#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <unistd.h>

namespace kss {

namespace {

// Each socket file is named this prefix plus the owning process id, for example
// "KSSMANAGERSVC.4242"; instances() finds sockets by this prefix and skips its own by the full
// name.
const QString kPrefix = QStringLiteral("KSSMANAGERSVC.");
// A request or reply is one short line; anything longer is not ours.
constexpr qint64 kMaxRequest = 64;

} // namespace

// Only stores the two callbacks; nothing listens until listen() is called, and either callback may
// be empty.
InstanceChannel::InstanceChannel(std::function<void()> onClose, std::function<QString()> state)
    : onClose_(std::move(onClose)), state_(std::move(state))
{
}

InstanceChannel::~InstanceChannel()
{
    // server_ is null when listen() was never called or failed, so there is nothing to close.
    if (server_)
        server_->close();   // removes the socket file
}

QString InstanceChannel::directory()
{
    // An empty XDG_RUNTIME_DIR counts as unset. Both branches depend only on the environment and
    // the uid, so every instance of one user computes the same directory, for example
    // ".../desktop-1000" for uid 1000 without XDG.
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty())
        return QString::fromLocal8Bit(xdg) + QStringLiteral("/kssc");
    return QString::fromStdString(platform::runtimeDir()) + QStringLiteral("/desktop-") +
           QString::number(static_cast<qulonglong>(getuid()));
}

QString InstanceChannel::socketPath() const
{
    // One socket per process: for pid 4242 this is "<directory>/KSSMANAGERSVC.4242".
    return directory() + QLatin1Char('/') + kPrefix + QString::number(QCoreApplication::applicationPid());
}

bool InstanceChannel::listen()
{
    const QString dir = directory();
    // Only the user may reach the sockets: a /stop of another user must not
    // close this user's tray.
    if (!platform::makeDirectories(dir.toStdString(), 0700)) {
        Err() << "InstanceChannel::listen [1] cannot make " << dir.toStdString();
        return false;
    }
    server_ = std::make_unique<QLocalServer>();
    // Restricts the socket's permissions to the owning user, on top of the 0700 directory.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = socketPath();
    QLocalServer::removeServer(path);   // one left by an earlier process with our pid
    if (!server_->listen(path)) {
        Err() << "InstanceChannel::listen [2] " << path.toStdString() << ": " << server_->errorString().toStdString();
        // Dropped so the destructor has nothing to close; newConnection is never connected in this
        // case.
        server_.reset();
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &InstanceChannel::onConnection);
    return true;
}

void InstanceChannel::onConnection()
{
    // One newConnection signal may stand for several clients, so every pending connection is
    // taken.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A partial line waits for more data; a peer that sends more than kMaxRequest bytes
            // without a newline is dropped.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequest)
                    socket->disconnectFromServer();
                return;
            }
            // trimmed() removes the newline and surrounding whitespace, so "close\r\n" also
            // matches.
            const QByteArray line = socket->readLine(kMaxRequest).trimmed();
            if (line == "close") {
                // The reply is flushed before onClose_ runs, so the asker gets "ok" even when
                // closing tears the window down.
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                if (onClose_)
                    onClose_();
            } else if (line == "state") {
                // "end\n" closes a state reply; request() stops reading on that suffix. An empty
                // callback yields only "end\n".
                socket->write((state_ ? state_() : QString()).toUtf8());
                socket->write("end\n");
                socket->flush();
                socket->disconnectFromServer();
            } else {
                socket->write("unknown\n");
                socket->disconnectFromServer();
            }
        });
    }
}

QStringList InstanceChannel::instances()
{
    QStringList out;
    QDir dir(directory());
    const QString own = QString::number(QCoreApplication::applicationPid());
    // QDir::System is needed because socket files are not regular files.
    for (const QFileInfo& f : dir.entryInfoList({kPrefix + QLatin1Char('*')}, QDir::System | QDir::Files)) {
        if (f.fileName() == kPrefix + own)
            continue;
        out << f.absoluteFilePath();
    }
    return out;
}

QString InstanceChannel::request(const QString& socketPath, const QString& command, int limitMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // No connection within the limit gives the same empty answer as no reply.
    if (!socket.waitForConnected(limitMs))
        return {};
    socket.write(command.toUtf8() + '\n');
    socket.flush();
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    // A blocking wait on a local socket, off the GUI loop: /stop and the
    // checkers run before any window exists.
    while (timer.elapsed() < limitMs) {
        // Each wait uses only the time left, so the total never exceeds limitMs; a timeout or
        // closed socket ends the loop.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(limitMs - timer.elapsed())))
            break;
        reply += socket.readAll();
        // Reading stops at the first known reply ending; otherwise it collects until the limit or
        // the peer disconnects.
        if (reply.endsWith("ok\n") || reply.endsWith("end\n") || reply.endsWith("unknown\n"))
            break;
    }
    return QString::fromUtf8(reply);
}

int InstanceChannel::stopAll()
{
    int asked = 0;
    for (const QString& path : instances()) {
        QLocalSocket probe;
        probe.connectToServer(path);
        // A refused connection means the file remains but nobody listens, so it is stale and
        // removed; a timeout only skips it.
        if (!probe.waitForConnected(1000)) {
            if (probe.error() == QLocalSocket::ConnectionRefusedError)
                QFile::remove(path);   // its process is gone
            continue;
        }
        // The probe carries no data; the request below opens its own connection.
        probe.abort();
        // Counted only when some reply arrived.
        if (!request(path, QStringLiteral("close")).isEmpty())
            ++asked;
    }
    return asked;
}

} // namespace kss
