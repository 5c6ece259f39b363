#include "app/single_instance.hpp"

#include "support/log.hpp"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLockFile>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tirko {

namespace {
constexpr int kReadLimitMs = 2000;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    // Owner read and write only: another user can neither connect nor replace the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
}

SingleInstance::~SingleInstance() {
    // A message still arriving is not handed on: its socket's end would signal from here, half
    // destroyed, to receivers that are going too.
    server_->disconnect(this);
    for (QLocalSocket* socket : findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->disconnect();
        delete socket;
    }
}

QString SingleInstance::socketPath() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir(dir).exists())
        dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(dir).filePath(QStringLiteral("tirko.socket"));
}

bool SingleInstance::forward(const QStringList& messages, std::chrono::milliseconds limit) {
    // Plain sockets: a second start needs no application object (nor a display) to hand over.
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address{};
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval timeout{};
    timeout.tv_sec = long(limit.count() / 1000);
    timeout.tv_usec = long(limit.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    QByteArray bytes;
    for (const QString& message : messages) {
        QByteArray line = message.toUtf8();
        line.replace('\n', ' ');
        bytes.append(line).append('\n');
    }
    for (qsizetype done = 0; sent && done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        sent = n > 0;
        done += n > 0 ? n : 0;
    }
    ::close(fd);
    return sent;
}

bool SingleInstance::listen() {
    const QString path = socketPath();
    // Two starts at once must not both become the instance: the check and the listen happen under
    // one lock.
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!lock.tryLock(2000))
        return false;
    // Listening replaces whatever is at the path, so first ask whether someone answers there.
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500)) {
            probe.disconnectFromServer();
            return false;
        }
    }
    // Nobody answers: a socket left by a crash, or nothing.
    QLocalServer::removeServer(path);
    return server_->listen(path);
}

void SingleInstance::acceptConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        auto done = [socket] { return socket->property("tirkoDone").toBool(); };
        auto finish = [this, socket, buffer, done](bool complete) {
            if (done())
                return;
            socket->setProperty("tirkoDone", true);
            socket->deleteLater();
            if (!complete)
                return;
            for (const QByteArray& line : buffer->split('\n')) {
                if (!line.isEmpty())
                    emit messageReceived(QString::fromUtf8(line));
            }
        };
        // Done before the abort: the disconnect it signals must not hand on what was cut off.
        auto drop = [socket, finish, done](const std::string& why) {
            if (done())
                return;
            log::app("MenuBar")->warn("{}", why);
            finish(false);
            socket->abort();
        };
        auto read = [socket, buffer, drop, done] {
            if (done())
                return;
            buffer->append(socket->readAll());
            if (buffer->size() > maxMessageBytes)
                drop("Dropped an oversized message from another start");
        };
        connect(socket, &QLocalSocket::readyRead, socket, read);
        connect(socket, &QLocalSocket::disconnected, socket, [read, finish] {
            read();
            finish(true);
        });
        // A peer that connects and never ends its message doesn't keep its socket forever.
        QTimer::singleShot(kReadLimitMs, socket, [drop] {
            drop(fmt::format("Dropped a message from another start that did not end within {} s", kReadLimitMs / 1000));
        });
        read();
    }
}

}  // namespace tirko
