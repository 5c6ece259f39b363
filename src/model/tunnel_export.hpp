#pragma once

// Profiles as "tirko://import?name=…&host=…&data=…" links. The payload is a sorted, compact JSON
// object, compressed with raw DEFLATE and written in base64. Reading never touches stored data:
// it returns new profiles with their secrets in the configuration fields.

#include "model/profile.hpp"
#include "support/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirko::TunnelExport {

class ImportError : public Error {
public:
    enum class Kind { notTirkoURL, missingData, badBase64, decompressionFailed, notJSON, noURLs };

    explicit ImportError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A secret a link needs could not be read from the secret store (locked, silent, refusing): the
// link is not made, rather than made without it.
class SecretsUnreadable : public Error {
public:
    explicit SecretsUnreadable(std::string message) : Error(std::move(message)) {}
};

// One profile's link. Secrets, when included, come from the secret store, not from the record.
// Throws SecretsUnreadable when one of them cannot be read.
std::string exportURL(const VPNProfile& profile, bool includeSecrets);
// The links of every profile, in order, joined with "\n" (throws as exportURL).
std::string exportURLs(const std::vector<VPNProfile>& profiles, bool includeSecrets);

// What an export made: the links, or why it made none.
struct ExportedLinks {
    std::string links;
    std::optional<std::string> failure;
};
ExportedLinks exportLinks(const std::vector<VPNProfile>& profiles, bool includeSecrets);
// Whether making the profile's link calls the secret store: for its secrets, or for a WireGuard
// configuration the record does not hold (not read yet).
bool linkReadsSecretStore(const VPNProfile& profile, bool includeSecrets);

// Every profile in a pasted text, in line order. The first bad link fails the whole import.
std::vector<VPNProfile> importURLs(std::string_view text);
// One link. The profile gets a new id; further query items (such as "autoconnect") are ignored.
VPNProfile parseImportURL(std::string_view url);

// The WireGuard configuration without its key lines (PrivateKey and PresharedKey).
std::string stripPrivateKeys(std::string_view confText);

}  // namespace tirko::TunnelExport
