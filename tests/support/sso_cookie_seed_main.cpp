// An earlier run of the program, for the sign-in tests: stores one persistent cookie in the sign-in
// browser's profile (in $XDG_DATA_HOME) and ends, writing the store to disk.
//
//     tirko-sso-cookie-seed ORIGIN NAME VALUE

#include "sso/sso_window_controller.hpp"

#include <QApplication>
#include <QDateTime>
#include <QNetworkCookie>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ORIGIN NAME VALUE\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const QUrl origin(QString::fromUtf8(argv[1]));
    QNetworkCookie cookie{QByteArray(argv[2]), QByteArray(argv[3])};
    cookie.setDomain(origin.host());
    cookie.setPath(QStringLiteral("/"));
    cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));

    QWebEngineProfile* profile = &tirko::ssoBrowserProfile();
    // The store comes up with the first page.
    auto* page = new QWebEnginePage(profile);
    page->setUrl(QUrl(QStringLiteral("about:blank")));
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, &app,
                     [&](const QNetworkCookie& added) {
                         if (added.name() != cookie.name() || added.value() != cookie.value())
                             return;
                         QTimer::singleShot(0, &app, [&] {
                             // Ending the profile writes its cookies out.
                             delete page;
                             delete profile;
                             app.exit(0);
                         });
                     });
    profile->cookieStore()->setCookie(cookie, origin);
    QTimer::singleShot(30000, &app, [&] {
        std::fprintf(stderr, "the cookie never arrived in the store\n");
        app.exit(1);
    });
    return app.exec();
}
