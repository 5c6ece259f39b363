/*
 * Builds the HTTP/1.1 replies a test scripts, and matches each incoming request to one of them. A
 * reply is made by a static maker, given cookies or a close with chained calls, and turned into
 * wire bytes by bytes(). The gateway keys its script by a request's kind, records every request
 * under one mutex, and answers an unscripted kind with a bare 404. Two free helpers pull the
 * fields out of an auth-reply document and decode URL-encoded form bodies, so tests can check what
 * the client sent.
 */
#include "support/scripted_auth_gateway.hpp"

namespace tirko::testing {

ScriptedReply ScriptedReply::page(std::string body, int status, std::string reason) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    reply.headers.emplace_back("Content-Type", "text/xml");
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::bare(int status, std::string reason) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
    // The reason is always "Found", whatever status is given, e.g. 302 or 303.
    ScriptedReply reply = ScriptedReply::bare(status, "Found");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

ScriptedReply ScriptedReply::hangUp() {
    ScriptedReply reply;
    reply.hungUp = true;
    return reply;
}

ScriptedReply& ScriptedReply::cookie(const std::string& name, const std::string& value) {
    // Each call adds one more Set-Cookie header, so several cookies go out as separate headers in
    // the order they were set.
    headers.emplace_back("Set-Cookie", name + "=" + value + "; Secure; HttpOnly");
    return *this;
}

ScriptedReply& ScriptedReply::closing() {
    close = true;
    return *this;
}

std::string ScriptedReply::bytes() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (close) out += "Connection: close\r\n";
    // Content-Length is always written, as 0 for a bare reply, so the client finds the reply's end
    // without the stream closing.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string ScriptedAuthGateway::kindOf(const RecordedRequest& request) {
    // Only POSTs marked X-Aggregate-Auth: 1 are sorted by document type; a marked post with
    // neither type falls through to "POST target".
    if (request.method == "POST" && request.header("X-Aggregate-Auth") == "1") {
        if (request.body.find("type=\"init\"") != std::string::npos) return "init";
        if (request.body.find("type=\"auth-reply\"") != std::string::npos) return "auth-reply";
    }
    return request.method + " " + request.target;
}

void ScriptedAuthGateway::onInit(ScriptedReply reply) { on("", "init", std::move(reply)); }
void ScriptedAuthGateway::onAuthReply(ScriptedReply reply) { on("", "auth-reply", std::move(reply)); }

void ScriptedAuthGateway::on(std::string method, std::string target, ScriptedReply reply) {
    std::lock_guard guard(lock_);
    // An empty method keys the reply by the target alone, which is how onInit and onAuthReply
    // store "init" and "auth-reply". Scripting a kind again replaces its reply.
    script_[method.empty() ? target : method + " " + target] = std::move(reply);
}

void ScriptedAuthGateway::reset() {
    std::lock_guard guard(lock_);
    script_.clear();
    requests_.clear();
}

GatewayReply ScriptedAuthGateway::respond(const RecordedRequest& request) {
    std::lock_guard guard(lock_);
    // The request is recorded before the lookup, so unscripted and hung-up requests still show in
    // requests().
    requests_.push_back(request);
    auto it = script_.find(kindOf(request));
    // The reply is copied out of the map, so it serves every request of its kind, not just the
    // first.
    ScriptedReply reply = it != script_.end() ? it->second : ScriptedReply::bare(404, "Not Found");
    if (reply.hungUp) return GatewayReply{"", true};
    return GatewayReply{reply.bytes(), reply.close};
}

FakeAuthGateway::Responder ScriptedAuthGateway::responder() {
    // The closure captures this, so the gateway must outlive whatever holds the responder.
    return [this](const RecordedRequest& request) { return respond(request); };
}

std::vector<RecordedRequest> ScriptedAuthGateway::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<RecordedRequest> ScriptedAuthGateway::requests(const std::string& kind) const {
    std::vector<RecordedRequest> out;
    // requests() copies the list under the lock, and the filtering then runs on that copy without
    // holding it.
    for (auto& request : requests())
        if (kindOf(request) == kind) out.push_back(request);
    return out;
}

std::vector<std::pair<std::string, std::string>> authReplyFields(const std::string& document) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t at = document.find("<auth>");
    size_t end = document.find("</auth>");
    if (at == std::string::npos || end == std::string::npos) return fields;
    // Steps past the six characters of "<auth>"; e.g. "<auth><username>u</username></auth>" gives
    // ("username", "u").
    at += 6;
    // Walks the children while the next character opens a tag; content is kept raw, not unescaped.
    while (at < end && document[at] == '<') {
        size_t nameEnd = document.find('>', at);
        std::string name = document.substr(at + 1, nameEnd - at - 1);
        std::string close = "</" + name + ">";
        size_t closeAt = document.find(close, nameEnd);
        fields.emplace_back(name, document.substr(nameEnd + 1, closeAt - nameEnd - 1));
        at = closeAt + close.size();
    }
    return fields;
}

namespace {

std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' in the last two positions has no full pair after it and is kept as it is; e.g.
        // "a%20b+c" gives "a b c".
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> formPairs(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string item = body.substr(start, end - start);
        size_t eq = item.find('=');
        // An item without '=' gets an empty value; e.g. "user=a&flag" gives ("user", "a") and
        // ("flag", "").
        pairs.emplace_back(percentDecode(item.substr(0, eq)),
                           eq == std::string::npos ? "" : percentDecode(item.substr(eq + 1)));
        // Stepping past the '&' means "a=1&&b=2" yields an empty ("", "") pair between them, while
        // a trailing '&' adds nothing.
        start = end + 1;
    }
    return pairs;
}

}  // namespace tirko::testing
