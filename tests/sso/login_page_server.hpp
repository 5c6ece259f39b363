#pragma once

// A gateway's sign-in pages on 127.0.0.1, served on the test's own event loop (reached as
// "localhost" too, which the browser keeps as a cookie domain of its own):
//   GET  /login    a form whose button posts to /submit
//   POST /submit   answers with "Set-Cookie: tok=abc123" (the gateway's token)
//   GET  /denied   answers with "Set-Cookie: err=denied" (the gateway's error cookie)
// One request per connection. Every request path is recorded.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace tirko::testing {

class LoginPageServer {
public:
    LoginPageServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto received = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
                    *received += socket->readAll();
                    answerWhenComplete(socket, *received);
                });
            }
        });
    }

    bool listening() const { return server_.isListening(); }
    QString url(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("http://%1:%2%3").arg(host).arg(server_.serverPort()).arg(path);
    }
    const QStringList& requests() const { return requests_; }

private:
    void answerWhenComplete(QTcpSocket* socket, const QByteArray& received) {
        const qsizetype headerEnd = received.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        qsizetype bodyLength = 0;
        for (const QByteArray& line : received.left(headerEnd).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                bodyLength = line.mid(15).trimmed().toLongLong();
        }
        if (received.size() < headerEnd + 4 + bodyLength)
            return;
        const QList<QByteArray> requestLine = received.left(received.indexOf("\r\n")).split(' ');
        const QByteArray method = requestLine.value(0);
        const QByteArray path = requestLine.value(1);
        requests_ << QString::fromLatin1(method + ' ' + path);

        QByteArray cookie;
        QByteArray body;
        if (method == "GET" && path == "/login") {
            body = "<html><head><title>Example identity provider</title></head>"
                   "<body style='font-family: sans-serif; margin: 40px'>"
                   "<h2>Example identity provider</h2><p>Sign in to reach your VPN.</p>"
                   "<form method='post' action='/submit'>"
                   "<p><label>User <input name='user' value='alice'></label></p>"
                   "<p><label>Password <input name='password' type='password' value='secret'></label></p>"
                   "<button id='go' type='submit'>Sign in</button></form></body></html>";
        } else if (method == "POST" && path == "/submit") {
            cookie = "tok=abc123; Path=/";
            body = "<html><body><p>Signed in.</p></body></html>";
        } else if (method == "GET" && path == "/denied") {
            cookie = "err=denied; Path=/";
            body = "<html><body><p>Access denied.</p></body></html>";
        }
        QByteArray response = body.isEmpty() ? QByteArray("HTTP/1.1 404 Not Found\r\n") : QByteArray("HTTP/1.1 200 OK\r\n");
        response += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n";
        if (!cookie.isEmpty())
            response += "Set-Cookie: " + cookie + "\r\n";
        response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        socket->write(response);
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QStringList requests_;
};

}  // namespace tirko::testing
