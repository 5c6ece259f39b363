#pragma once

// One running application per user. The first process listens on a local socket in the user's
// runtime folder (only the user may connect); a later start hands its message to it (a tirko:// URL,
// or "reopen" when it was started without one) and exits. A message is one line of UTF-8.

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

class QLocalServer;

namespace tirko {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    // What a start without a URL forwards.
    static constexpr const char* reopenMessage = "reopen";
    // Longer messages are dropped: a share link is a few kilobytes at most.
    static constexpr qsizetype maxMessageBytes = 64 * 1024;

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // "$XDG_RUNTIME_DIR/tirko.socket"; the runtime folder Qt makes (0700) when that is unset.
    static QString socketPath();

    // Hands the messages (one line each) to the running instance; false when none takes them
    // within the limit.
    static bool forward(const QStringList& messages,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

    // Starts listening; false when another instance already does (or the socket can't be made).
    // A socket file that nobody answers on is left over from a crash and is replaced.
    bool listen();

signals:
    void messageReceived(const QString& message);

private:
    void acceptConnection();

    QLocalServer* server_;
};

}  // namespace tirko
