#pragma once

// A gateway's sign-in pages on 127.0.0.1, served on the test's own event loop (reached as
// "localhost" too, which the browser keeps as a cookie domain of its own):
//   GET  /login    a form whose button posts to /submit; the page asks /poll every 100 ms and
//                  presses its button once the test has called signIn()
//   GET  /idle     a page that does nothing
//   POST /submit   answers with "Set-Cookie: tok=<token>" (the gateway's token, abc123 unless set)
//   GET  /denied   answers with "Set-Cookie: err=denied" (the gateway's error cookie)
// One request per connection. Every request but the polls is recorded, with the cookies and the
// user agent it came with.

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
    // The Cookie header of each recorded request, in order ("" without one).
    const QStringList& cookies() const { return cookies_; }
    const QByteArray& lastUserAgent() const { return userAgent_; }
    // A login page is up and running its script.
    bool formShown() const { return polls_ > 0; }
    // The polls of a login page press its button (the user signs in) until its form comes back.
    void signIn() { signInAsked_ = true; }
    void setToken(QByteArray token) { token_ = std::move(token); }

private:
    void answerWhenComplete(QTcpSocket* socket, const QByteArray& received) {
        const qsizetype headerEnd = received.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        qsizetype bodyLength = 0;
        QByteArray cookieHeader;
        QByteArray userAgent;
        for (const QByteArray& line : received.left(headerEnd).split('\n')) {
            const QByteArray lower = line.toLower();
            if (lower.startsWith("content-length:"))
                bodyLength = line.mid(15).trimmed().toLongLong();
            if (lower.startsWith("cookie:"))
                cookieHeader = line.mid(7).trimmed();
            if (lower.startsWith("user-agent:"))
                userAgent = line.mid(11).trimmed();
        }
        if (received.size() < headerEnd + 4 + bodyLength)
            return;
        const QList<QByteArray> requestLine = received.left(received.indexOf("\r\n")).split(' ');
        const QByteArray method = requestLine.value(0);
        const QByteArray path = requestLine.value(1);

        QByteArray cookie;
        QByteArray body;
        QByteArray type = "text/html; charset=utf-8";
        if (method == "GET" && path == "/poll") {
            ++polls_;
            // "go" until the form comes back: an answer lost on a loaded machine is asked for again.
            body = signInAsked_ ? "go" : "wait";
            type = "text/plain";
        } else {
            requests_ << QString::fromLatin1(method + ' ' + path);
            cookies_ << QString::fromLatin1(cookieHeader);
            userAgent_ = userAgent;
        }
        if (method == "GET" && path == "/login") {
            body = "<html><head><title>Example identity provider</title></head>"
                   "<body style='font-family: sans-serif; margin: 40px'>"
                   "<h2>Example identity provider</h2><p>Sign in to reach your VPN.</p>"
                   "<form method='post' action='/submit'>"
                   "<p><label>User <input name='user' value='alice'></label></p>"
                   "<p><label>Password <input name='password' type='password' value='secret'></label></p>"
                   "<button id='go' type='submit'>Sign in</button></form>"
                   "<script>function poll() { fetch('/poll').then(r => r.text()).then(t => {"
                   " if (t === 'go') document.getElementById('go').click(); else setTimeout(poll, 100); })"
                   // A poll that fails (a slow, loaded test process) is tried again, not the last.
                   ".catch(() => setTimeout(poll, 100)); }"
                   " poll();</script></body></html>";
        } else if (method == "GET" && path == "/idle") {
            body = "<html><head><title>Example identity provider</title></head><body><p>Waiting.</p></body></html>";
        } else if (method == "POST" && path == "/submit") {
            signInAsked_ = false;
            cookie = "tok=" + token_ + "; Path=/";
            body = "<html><body><p>Signed in.</p></body></html>";
        } else if (method == "GET" && path == "/denied") {
            cookie = "err=denied; Path=/";
            body = "<html><body><p>Access denied.</p></body></html>";
        }
        QByteArray response = body.isEmpty() ? QByteArray("HTTP/1.1 404 Not Found\r\n") : QByteArray("HTTP/1.1 200 OK\r\n");
        response += "Content-Type: " + type + "\r\nCache-Control: no-store\r\nConnection: close\r\n";
        if (!cookie.isEmpty())
            response += "Set-Cookie: " + cookie + "\r\n";
        response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        socket->write(response);
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    QStringList requests_;
    QStringList cookies_;
    QByteArray userAgent_;
    QByteArray token_ = "abc123";
    int polls_ = 0;
    bool signInAsked_ = false;
};

}  // namespace tirko::testing
