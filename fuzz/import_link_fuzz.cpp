// The exchange links over any pasted text. Besides crashes, every profile a link gives must come
// back unchanged when it is exported (secrets included) and that link imported again, and any
// JSON object sent plainly (base64 without compression) must be taken, unless its bytes are all
// one whole DEFLATE stream.

#include "fuzz_support.hpp"
#include "model/keychain_helper.hpp"
#include "model/tunnel_export.hpp"
#include "support/bytes.hpp"
#include "support/text.hpp"

#include <zlib.h>

#include <map>
#include <memory>

using namespace tirko;
using fuzz::require;

namespace {

// The secrets an export reads, held in memory: nothing here may reach the user's keyring.
class MemoryStore final : public SecretStore {
public:
    // Returns notFound with empty data when the key is absent, otherwise ok with the stored text.
    Found find(const SecretItemKey& key) override {
        auto it = items.find(key);
        if (it == items.end()) return {SecretStatus::notFound(), {}};
        return {SecretStatus::ok(), it->second};
    }
    // Changes only an existing item; an absent key gives notFound and inserts nothing, whereas add
    // inserts or overwrites.
    SecretStatus update(const SecretItemKey& key, const std::string& data) override {
        auto it = items.find(key);
        if (it == items.end()) return SecretStatus::notFound();
        it->second = data;
        return SecretStatus::ok();
    }
    SecretStatus add(const SecretItemKey& key, const std::string& data) override {
        items[key] = data;
        return SecretStatus::ok();
    }
    SecretStatus remove(const SecretItemKey& key) override {
        return items.erase(key) ? SecretStatus::ok() : SecretStatus::notFound();
    }
    // Every secret saved during one round trip lives here; roundTrip clears it before each
    // profile, so secrets of an earlier profile cannot reach a later export.
    std::map<SecretItemKey, std::string> items;
};

// Built and installed into KeychainHelper on the first call only; every later call returns that
// same store, so the saves in roundTrip and the reads made by the export meet in memory.
std::shared_ptr<MemoryStore> memoryStore() {
    static auto store = [] {
        auto made = std::make_shared<MemoryStore>();
        KeychainHelper::setStore(made);
        return made;
    }();
    return store;
}

// Inflates raw DEFLATE (window bits -15, so no zlib header) into a scratch buffer whose output is
// thrown away; true only when the stream reaches its end and has consumed every input byte.
bool isWholeDeflateStream(std::string_view text) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    unsigned char buffer[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = buffer;
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        // All input is used and output room is left, so inflate is waiting for bytes that will
        // never come; stopping here keeps rc at Z_OK, and the result is false.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    // Bytes left over after the end of the stream also make it not whole.
    bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return whole;
}

// If a is WireGuard, b must be WireGuard with the same fields; otherwise both must be SSL VPN
// profiles matching on every field listed, passwords and TOTP secrets included.
void requireSame(const VPNProfile& a, const VPNProfile& b) {
    require(a.name == b.name && a.provider == b.provider);
    if (const auto* wg = a.config.wireguard()) {
        const auto* other = b.config.wireguard();
        require(other && wg->confText == other->confText && wg->splitRoutes == other->splitRoutes &&
                wg->partialEnabled == other->partialEnabled);
        return;
    }
    const auto* ssl = a.config.sslVPN();
    const auto* other = b.config.sslVPN();
    require(ssl && other);
    require(ssl->host == other->host && ssl->port == other->port && ssl->group == other->group &&
            ssl->splitRoutes == other->splitRoutes && ssl->tunnelDomains == other->tunnelDomains &&
            ssl->partialEnabled == other->partialEnabled && ssl->password == other->password &&
            ssl->totpSecret == other->totpSecret);
}

void roundTrip(const VPNProfile& imported) {
    auto store = memoryStore();
    store->items.clear();
    if (const auto* ssl = imported.config.sslVPN()) {
        // Saved under "pwd-" or "totp-" plus the profile id, so the export with secrets included
        // can read them back; empty secrets are not saved.
        if (!ssl->password.empty()) KeychainHelper::save(ssl->password, "pwd-" + imported.id.text());
        if (!ssl->totpSecret.empty()) KeychainHelper::save(ssl->totpSecret, "totp-" + imported.id.text());
    }
    std::string link = TunnelExport::exportURL(imported, true);
    requireSame(imported, TunnelExport::parseImportURL(link));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    try {
        roundTrip(TunnelExport::parseImportURL(text));
    } catch (const TunnelExport::ImportError&) {
    }
    try {
        for (const auto& profile : TunnelExport::importURLs(text)) roundTrip(profile);
    } catch (const TunnelExport::ImportError&) {
    }
    if (text::isValidUTF8(text) && nlohmann::json::parse(text, nullptr, false).is_object()) {
        std::string data = bytes::base64Encode(text);
        // Percent-encodes '+', '/' and '=' so the base64 survives as a query value, e.g. "a+b="
        // becomes "a%2Bb%3D"; the search resumes at the inserted '%', which is not in the set.
        for (size_t at = 0; (at = data.find_first_of("+/=", at)) != std::string::npos;)
            data.replace(at, 1, data[at] == '+' ? "%2B" : data[at] == '/' ? "%2F" : "%3D");
        try {
            roundTrip(TunnelExport::parseImportURL("tirko://import?data=" + data));
        } catch (const TunnelExport::ImportError&) {
            // A plain JSON object may be refused only when its own bytes form one whole DEFLATE
            // stream.
            require(isWholeDeflateStream(text));
        }
    }
    return 0;
}
