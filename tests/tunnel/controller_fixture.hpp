#pragma once

// A controller on the fake tunnel platform and the fake clock, with helpers to give it a
// configuration and active profiles.

#include "tunnel/unified_ne_controller.hpp"

#include "kit/qt/fake_clock.hpp"
#include "kit/qt/fake_tunnel_platform.hpp"
#include "kit/qt/task_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tirko::testing {

inline const UUID profileA = *UUID::parse("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b");
inline const UUID profileB = *UUID::parse("9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d");
inline constexpr std::string_view profileAText = "0F8E2C1A-5B7D-4E3F-9A6B-1C2D3E4F5A6B";

// An SSL VPN profile with the given partial flag and split routes.
inline VPNProfile sslProfile(const UUID& id, bool partialEnabled, std::string splitRoutes = "",
                             ProviderType provider = ProviderType::anyConnect) {
    VPNProfile profile;
    profile.id = id;
    profile.provider = provider;
    SSLVPNFamilyConfig config;
    config.host = "vpn.example.com";
    config.partialEnabled = partialEnabled;
    config.splitRoutes = std::move(splitRoutes);
    profile.config = config;
    return profile;
}

class ControllerFixture : public ::testing::Test {
protected:
    ~ControllerFixture() override {
        // Let every reply and time-out still on its way run out before the fakes go.
        for (auto& c : platform.fakePreferences().stored) c->session().joinReplyThreads();
        clock.advance(std::chrono::seconds(60));
    }

    // Gives the controller its configuration; includeAllNetworks none means a configuration
    // without a tunnel-provider protocol.
    FakeTunnelSession& configure(std::optional<bool> includeAllNetworks = false,
                                 VPNStatus status = VPNStatus::connected) {
        std::optional<TunnelProviderProtocol> protocol;
        if (includeAllNetworks) protocol = unifiedProtocol(*includeAllNetworks);
        auto config = platform.fakePreferences().addStored(protocol);
        controller.manager = config;
        config->session().setStatus(status);
        return config->session();
    }

    // Answers every message with the given response.
    void answer(FakeTunnelSession& session, MessageResponse response) {
        session.setResponder([response](const nlohmann::json&) { return response; });
    }

    FakeClock clock;
    FakeTunnelPlatform platform{clock};
    MemorySettingsStore settings;
    NotificationBus bus;
    UnifiedNEController controller{{platform, clock, settings, bus}};
};

}  // namespace tirko::testing
