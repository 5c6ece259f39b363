// An app that dies while it starts the packet tunnel, for the tests: it starts the program through
// the product's platform as the app does, prints the program's process id and then hangs without
// ever serving its event loop, so it never reaches the program's socket; the test kills it there.
// Paths come from the environment as the app's do (TIRKO_PACKET_TUNNEL, XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR).

#include "kit/sim/child_program.hpp"
#include "tunnel_provider/system_platform.hpp"

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace tirko;
    QCoreApplication app(argc, argv);
    auto platform = makeSystemTunnelPlatform(SystemTunnelPaths::fromEnvironment());
    auto config = platform->preferences().makeConfiguration();
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(packetTunnelIdentifier);
    protocol.serverAddress = "tirko";
    protocol.providerConfiguration = {{"unified", "1"}};
    config->setProtocolConfiguration(protocol);
    config->setEnabled(true);
    bool saved = false;
    QCoro::waitFor([&]() -> QCoro::Task<> {
        try {
            co_await config->saveToPreferences();
            co_await config->loadFromPreferences();
            saved = true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "no configuration: %s\n", e.what());
        }
    }());
    if (!saved) return 1;
    if (auto refusal = config->connection()->startTunnel()) {
        std::fprintf(stderr, "not started: %s\n", refusal->description().c_str());
        return 1;
    }
    // The program is known once it has replaced the forked copy of us.
    for (int i = 0; i < 1000; ++i) {
        if (const pid_t program = testing::childProgram()) {
            std::printf("%d\n", static_cast<int>(program));
            std::fflush(stdout);
            for (;;) ::pause();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the packet-tunnel program never showed\n");
    return 1;
}
