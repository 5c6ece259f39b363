// Stored profiles and the tunnel records over any JSON text. A profile read leniently must be
// written and read back unchanged; the normalisers must leave their own result alone; a strict
// record that decodes must encode and decode to itself.

#include "fuzz_support.hpp"
#include "model/profile.hpp"
#include "model/strict_json.hpp"
#include "model/tunnel_records.hpp"

using namespace tirko;
using fuzz::require;

namespace {

template <class T>
void strictRoundTrip(std::string_view text) {
    if (auto record = json::decode<T>(text)) require(json::decode<T>(json::encode(*record)) == record);
}

void profileRoundTrip(const nlohmann::json& j) {
    VPNProfile profile;
    try {
        profile = j.get<VPNProfile>();
    } catch (const nlohmann::json::exception&) {
        require(!j.is_object());
        return;
    }
    nlohmann::json written = profile;
    require(nlohmann::json::parse(written.dump()).get<VPNProfile>() == profile);

    VPNProfile normalised = profile;
    normalised.normalizeTunnelDomains();
    normalised.normalizeSplitRoutes();
    normalised.normalizeServerAddress();
    require(!normalised.normalizeTunnelDomains());
    require(!normalised.normalizeSplitRoutes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_discarded()) profileRoundTrip(j);
    strictRoundTrip<SharedTunnelConfig>(text);
    strictRoundTrip<AppliedRoutesReport>(text);
    strictRoundTrip<SSOLoginRequest>(text);
    return 0;
}
