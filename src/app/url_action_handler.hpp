#pragma once

// What a "tirko://" URL asks for, from another program or a later start: connect or disconnect a
// profile by name, disconnect everything, import a shared profile, acknowledge a status reload.
// Every failure is one log line and nothing else; the caller never gets an answer.
//
// A link can carry secrets (an export with credentials holds the password, one-time-code secret
// and private key in its data), so no log line carries a query value of the link, only the names.
// A link never connects a profile a link added by itself: with autoconnect=true, and for a
// "connect" link until the user has connected that profile once, the user is asked first.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "model/profile.hpp"
#endif

#include <QUrl>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tirko {

class VPNManager;

class URLActionHandler {
public:
    // Asks the user whether to connect a profile a link just imported; `connect` runs on yes.
    using AskToConnect = std::function<void(const VPNProfile& profile, std::function<void()> connect)>;

    URLActionHandler(VPNManager& vpn, AskToConnect askToConnect);

    void handle(const QUrl& url);

    // A link as another program hands it over, read as scripts write them (a plain space reads as
    // %20); none when it is still no link, after one log line that tells only its length.
    static std::optional<QUrl> readLink(const QString& text);

    // The question before a linked profile connects: "Connect" or "Not now".
    static constexpr std::string_view askToConnectTitle = "Connect imported connection?";
    static std::string askToConnectMessage(const VPNProfile& profile);
    // Where the profile connects to: the server, or a WireGuard configuration's endpoint.
    static std::string serverOf(const VPNProfile& profile);

    // The first profile, in list order, whose name equals `name` regardless of letter case.
    std::optional<VPNProfile> profile(const std::string& name) const;

    // How a URL reads in the log: scheme, action word and query names, no values.
    static std::string logDescription(const QUrl& url);
    // The host lower-cased; without a host, the path without its leading and trailing "/".
    static std::string actionWord(const QUrl& url);
    // The query items, names lower-cased, values percent-decoded ("+" stays "+"); of a name given
    // twice the first value counts.
    static std::map<std::string, std::string> parameters(const QUrl& url);

private:
    void connectByName(const std::map<std::string, std::string>& params);
    void disconnectByName(const std::map<std::string, std::string>& params);
    void disconnectAll();
    void import(const QUrl& url, const std::map<std::string, std::string>& params);
    // The question before a link connects the profile; "Connect" connects it as it is then.
    void askToConnect(const VPNProfile& profile);

    VPNManager& vpn_;
    AskToConnect askToConnect_;
};

}  // namespace tirko
