#pragma once

// A scripted AnyConnect gateway for the sign-in flows: it answers the aggregate-auth init and
// auth-reply with the XML a test gives, serves form pages and redirects by method and path, and
// records every request. Unscripted requests get an empty 404.

#include "support/fake_auth_gateway.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tirko::testing {

struct ScriptedReply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. Set-Cookie, Location
    std::string body;
    bool close = false;  // "Connection: close", and the gateway ends the stream after the reply
    bool hungUp = false;  // no answer at all: the stream just ends

    // A reply with this body (XML or HTML page).
    static ScriptedReply page(std::string body, int status = 200, std::string reason = "OK");
    // A bodiless status, as the real gateway refuses a sign-in.
    static ScriptedReply bare(int status, std::string reason);
    static ScriptedReply redirect(int status, std::string location);
    // The gateway ends the connection without answering.
    static ScriptedReply hangUp();
    ScriptedReply& cookie(const std::string& name, const std::string& value);
    ScriptedReply& closing();

    // The response on the wire, with Content-Length.
    std::string bytes() const;
};

class ScriptedAuthGateway {
public:
    // Aggregate-auth posts (X-Aggregate-Auth: 1) are told apart by the document's type.
    void onInit(ScriptedReply reply);
    void onAuthReply(ScriptedReply reply);
    // Everything else by method and request target, e.g. ("GET", "/").
    void on(std::string method, std::string target, ScriptedReply reply);

    // Forgets the script and the recorded requests.
    void reset();

    GatewayReply respond(const RecordedRequest& request);
    FakeAuthGateway::Responder responder();

    std::vector<RecordedRequest> requests() const;
    // Requests of one kind: "init", "auth-reply" or "METHOD target".
    std::vector<RecordedRequest> requests(const std::string& kind) const;

    // "init", "auth-reply", or "METHOD target" for anything else.
    static std::string kindOf(const RecordedRequest& request);

private:
    mutable std::mutex lock_;
    std::map<std::string, ScriptedReply> script_;
    std::vector<RecordedRequest> requests_;
};


// The <auth> children of an auth-reply document, in order, as (name, raw content).
std::vector<std::pair<std::string, std::string>> authReplyFields(const std::string& document);

// Form pairs of an url-encoded body, decoded, in order.
std::vector<std::pair<std::string, std::string>> formPairs(const std::string& body);

}  // namespace tirko::testing
