// An earlier run of the program, for the sign-in tests: stores one persistent cookie in the sign-in
// browser's profile (in $XDG_DATA_HOME) and ends once the store on disk holds it.
//
//     tirko-sso-cookie-seed ORIGIN NAME VALUE

#include "sign_on/sso_window_controller.hpp"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QNetworkCookie>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdio>

// As the other browser-engine test programs (webengine_sanitizer_options.cpp), and one more: the
// engine's code keeps no frame pointers, so a stack unwound the fast way ends in it at an unnamed
// frame, where the leak checker cannot see the engine library its suppression names. This short
// program unwinds the full way; the sign-in window program, which runs long, cannot afford it.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0:fast_unwind_on_malloc=0";
}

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
    const QString storeFile = profile->persistentStoragePath() + QStringLiteral("/Cookies");
    // The store comes up with the first page.
    auto* page = new QWebEnginePage(profile);
    page->setUrl(QUrl(QStringLiteral("about:blank")));
    const char* waitingFor = "the cookie never arrived in the store";
    QTimer onDisk;
    QObject::connect(&onDisk, &QTimer::timeout, &app, [&] {
        QFile store(storeFile);
        if (store.open(QIODevice::ReadOnly) && store.readAll().contains(cookie.value()))
            app.exit(0);
    });
    QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded, &app,
                     [&](const QNetworkCookie& added) {
                         if (added.name() != cookie.name() || added.value() != cookie.value())
                             return;
                         QTimer::singleShot(0, &app, [&] {
                             // Ending the profile writes its cookies out, but on the engine's own
                             // threads: ending the process at once could cut the write off.
                             delete page;
                             delete profile;
                             waitingFor = "the store on disk never got the cookie";
                             onDisk.start(50);
                         });
                     });
    profile->cookieStore()->setCookie(cookie, origin);
    QTimer::singleShot(60000, &app, [&] {
        std::fprintf(stderr, "%s\n", waitingFor);
        app.exit(1);
    });
    return app.exec();
}
