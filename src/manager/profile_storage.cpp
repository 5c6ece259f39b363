// The stored profile list. Reading back the secrets, the keychain recovery and the first-launch
// import of the vendor client's connections arrive with the profile list operations.

#include "manager/vpn_manager.hpp"

#include <nlohmann/json.hpp>

namespace tirko {

void VPNManager::loadProfiles() {
    std::vector<VPNProfile> loaded;
    if (auto data = env_.settings.data(profilesKey)) {
        try {
            loaded = nlohmann::json::parse(data->begin(), data->end()).get<std::vector<VPNProfile>>();
        } catch (const nlohmann::json::exception&) {
            loaded.clear();  // an unreadable list reads as none
        }
    }
    assign(profiles_, &VPNManager::profilesChanged, std::move(loaded));
}

void VPNManager::runFirstLaunchSystemImport() {}

}  // namespace tirko
