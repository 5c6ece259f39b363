// tirko-packet-tunnel-sim: a packet-tunnel program for tests and demonstrations. It listens on the
// socket the app names in TIRKO_TUNNEL_SOCKET, serves only its own user, reports the tunnel
// connecting and then connected, answers every "u.*" message with the extension simulator (rules
// from the scenario file in TIRKO_SIM_SCENARIO, if any) and routes no traffic. It ends on "stop",
// when the app's connection closes, when no client has come within TIRKO_TUNNEL_CONNECT_WINDOW_MS
// (the app's connect window) and on SIGTERM (the app's parent-death signal). It never waits on a
// client: what a client does not read is kept for it, up to a cap.

#include "kit/sim/extension_simulator.hpp"
#include "tunnel_provider/tunnel_frames.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace tirko;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()), std::fflush(stderr); }

// A client that leaves more than this of our frames unread is dropped: one that never reads must
// not hold up the others, nor grow our memory without end.
constexpr size_t maxUnsent = size_t{1} << 20;

struct Client {
    tunnelframes::Reader reader;
    bool controlling = false;
    Bytes unsent;      // frames not yet taken by the socket
    size_t taken = 0;  // of unsent
};

// Hands the socket what it takes now, never waiting. False when the connection is broken.
bool flush(int fd, Client& client) {
    while (client.taken < client.unsent.size()) {
        const ssize_t n = ::send(fd, client.unsent.data() + client.taken, client.unsent.size() - client.taken,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        client.taken += static_cast<size_t>(n);
    }
    if (client.taken == client.unsent.size()) {
        client.unsent.clear();
        client.taken = 0;
    }
    return true;
}

// Queues a frame and sends what the socket takes. Returns why the client must go, or "".
std::string sendFrame(int fd, Client& client, const json& frame) {
    const Bytes out = tunnelframes::encode(frame);
    client.unsent.insert(client.unsent.end(), out.begin(), out.end());
    if (!flush(fd, client)) return "cannot send";
    if (client.unsent.size() - client.taken > maxUnsent) return "it leaves its replies unread";
    return "";
}

// The start options, by the fields this program knows, each shown only as a plain value: the frame
// is a client's and may be anything (writing a deeply nested value out again overflows the stack).
std::string describeStart(const json& start) {
    std::string text;
    for (const char* name : {"serverAddress", "includeAllNetworks", "excludeLocalNetworks"}) {
        std::string value = "?";
        if (start.is_object()) {
            auto it = start.find(name);
            if (it != start.end() && (it->is_string() || it->is_boolean())) value = it->dump();
        }
        text += std::string(text.empty() ? "" : ", ") + name + "=" + value;
    }
    return text;
}

}  // namespace

int main() {
    const char* socketPath = std::getenv("TIRKO_TUNNEL_SOCKET");
    if (!socketPath || !*socketPath) {
        say("TIRKO_TUNNEL_SOCKET names no socket; this program is started by the app");
        return 2;
    }
    // Without a client by then, the app that started us is gone or has given up on us.
    std::optional<Clock::time_point> clientBy;
    if (const char* window = std::getenv("TIRKO_TUNNEL_CONNECT_WINDOW_MS"); window && *window) {
        char* end = nullptr;
        const long ms = std::strtol(window, &end, 10);
        if (*end != '\0' || ms <= 0) {
            say(std::string("TIRKO_TUNNEL_CONNECT_WINDOW_MS is no count of milliseconds: ") + window);
            return 2;
        }
        clientBy = Clock::now() + std::chrono::milliseconds(ms);
    }
    testing::ExtensionSimulator sim;
    auto tunnelConnectAfter = std::chrono::milliseconds(500);
    if (const char* scenarioPath = std::getenv("TIRKO_SIM_SCENARIO"); scenarioPath && *scenarioPath) {
        std::ifstream in(scenarioPath);
        const auto scenario = json::parse(in, nullptr, false);
        try {
            if (!in || scenario.is_discarded()) throw std::runtime_error("not JSON");
            sim.addScenario(scenario);
            if (scenario.contains("tunnelConnectAfterMs")) {
                tunnelConnectAfter = std::chrono::milliseconds(scenario["tunnelConnectAfterMs"].get<uint32_t>());
            }
        } catch (const std::exception& e) {
            say(std::string("scenario ") + scenarioPath + ": " + e.what());
            return 2;
        }
    }

    // Only a folder of ours that nobody else can enter.
    const std::string path = socketPath;
    const std::string dir = path.substr(0, path.rfind('/'));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        say("refusing to listen in " + dir + ": not a private folder of this user");
        return 2;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        say("socket path too long: " + path);
        return 2;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    const mode_t old = ::umask(0177);
    const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::umask(old);
    if (!bound || ::listen(listener, 8) != 0) {
        say("cannot listen on " + path + ": " + std::strerror(errno));
        return 1;
    }
    say("listening on " + path +
        (clientBy ? std::string(" (a client must come within ") + std::getenv("TIRKO_TUNNEL_CONNECT_WINDOW_MS") + " ms)"
                  : std::string()));

    std::map<int, Client> clients;
    bool anyController = false;
    std::optional<Clock::time_point> connectAt;
    bool tunnelUp = false;
    bool running = true;

    auto closeClient = [&](int fd, const std::string& why) {
        auto it = clients.find(fd);
        if (it == clients.end()) return;
        if (!why.empty()) say("dropped a connection: " + why);
        const bool controlling = it->second.controlling;
        ::close(fd);
        clients.erase(it);
        if (controlling) {
            say("the app's connection closed; stopping");
            running = false;
        }
    };
    auto sendTo = [&](int fd, const json& frame) {
        auto it = clients.find(fd);
        if (it == clients.end()) return false;
        if (auto why = sendFrame(fd, it->second, frame); !why.empty()) {
            closeClient(fd, why);
            return false;
        }
        return true;
    };

    while (running) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const auto& [fd, c] : clients) {
            fds.push_back({fd, static_cast<short>(POLLIN | (c.unsent.empty() ? 0 : POLLOUT)), 0});
        }
        std::optional<Clock::time_point> wakeAt;
        if (connectAt && !tunnelUp) wakeAt = connectAt;
        if (clientBy && !anyController) wakeAt = std::min(wakeAt.value_or(*clientBy), *clientBy);
        int timeout = -1;
        if (wakeAt) {
            timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(*wakeAt - Clock::now()).count() + 1));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (clientBy && !anyController && Clock::now() >= *clientBy && !(fds[0].revents & POLLIN)) {
            say("no client came within the app's connect window; stopping");
            break;
        }

        if (connectAt && !tunnelUp && Clock::now() >= *connectAt) {
            tunnelUp = true;
            say("tunnel connected");
            std::vector<int> controllers;
            for (const auto& [fd, c] : clients) {
                if (c.controlling) controllers.push_back(fd);
            }
            for (int fd : controllers) sendTo(fd, {{"status", 3}});
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                ucred peer{};
                socklen_t size = sizeof(peer);
                if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
                    say("refused a connection from uid " + std::to_string(peer.uid));
                    ::close(fd);
                } else {
                    clients[fd].controlling = !anyController;
                    if (!anyController) {
                        anyController = true;
                        connectAt = Clock::now() + tunnelConnectAfter;
                        sendTo(fd, {{"status", 2}});
                    }
                }
            }
        }
        for (size_t i = 1; i < fds.size() && running; ++i) {
            const int fd = fds[i].fd;
            auto found = clients.find(fd);
            if (found == clients.end()) continue;
            if ((fds[i].revents & POLLOUT) && !flush(fd, found->second)) {
                closeClient(fd, "cannot send");
                continue;
            }
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            uint8_t buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                closeClient(fd, found->second.reader.midFrame() ? "truncated frame" : "");
                continue;
            }
            auto& client = found->second;
            client.reader.feed(buffer, static_cast<size_t>(n));
            try {
                while (auto frame = client.reader.next()) {
                    if (frame->contains("stop")) {
                        say("stop asked");
                        running = false;
                        break;
                    }
                    if (frame->contains("start")) {
                        say("tunnel options: " + describeStart((*frame)["start"]));
                        continue;
                    }
                    if (!frame->contains("id") || !(*frame)["id"].is_number_unsigned() || !frame->contains("data") ||
                        !(*frame)["data"].is_string()) {
                        throw tunnelframes::FrameError("frame of no known kind");
                    }
                    const auto message = bytes::base64Decode((*frame)["data"].get<std::string>());
                    if (!message) throw tunnelframes::FrameError("message data is not base64");
                    const auto reply = sim.handle(*message, Clock::now());
                    const json data = reply ? json(bytes::base64Encode(*reply)) : json(nullptr);
                    if (!sendTo(fd, {{"id", (*frame)["id"]}, {"data", data}})) break;  // the client is gone
                }
            } catch (const tunnelframes::FrameError& e) {
                closeClient(fd, e.what());
            }
        }
    }
    for (const auto& [fd, c] : clients) ::close(fd);
    ::close(listener);
    ::unlink(path.c_str());
    say("stopped");
    return 0;
}
