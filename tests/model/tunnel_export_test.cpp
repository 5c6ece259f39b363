#include "model/tunnel_export.hpp"

#include "support/bytes.hpp"
#include "kit/core/fake_secret_store.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

namespace tirko {
namespace {

using testing::FakeKeychain;
using testing::FakeSecretStore;

using TunnelExport::ImportError;
using Kind = ImportError::Kind;

// Builds a profile with an SSL-family config. Port 443 is the value export leaves out, so the
// payload in PlainProfileBytes has no "port" member, while the 8443 in the next test is written.
VPNProfile sslProfile(std::string name, std::string host, int64_t port = 443) {
    VPNProfile p;
    p.name = std::move(name);
    SSLVPNFamilyConfig c;
    c.host = std::move(host);
    c.port = port;
    c.partialEnabled = false;
    p.config = c;
    return p;
}

// The 6 skipped is the length of either marker. "&data=" is tried first because export places name
// and host ahead of data; "?data=" covers a link where data is the first item.
std::string dataItem(const std::string& url) {
    auto pos = url.find("&data=");
    if (pos == std::string::npos) pos = url.find("?data=");
    return url.substr(pos + 6);
}

// Inflates the data item with Python's zlib, a decoder independent of ours.
std::string inflateWithPython(const std::string& url) {
    // The script percent-decodes its argument and decodes base64 with validate=True, so any stray
    // character raises. It then inflates with wbits -15, which means raw DEFLATE with no zlib
    // header or checksum.
    std::string cmd = "python3 -c 'import base64,sys,urllib.parse,zlib; "
                      "d=urllib.parse.unquote(sys.argv[1]); "
                      "sys.stdout.write(zlib.decompress(base64.b64decode(d, validate=True), -15).decode())' " +
                      dataItem(url);
    // pclose as the deleter closes the pipe and waits for the child when the function returns.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    return out;
}

std::string rawDeflateBase64(const std::string& text) {
    z_stream zs{};
    // A windowBits of -15 asks zlib for a raw DEFLATE stream, the form the import reads inside
    // data=.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives an upper limit on the compressed size, so one deflate call with Z_FINISH
    // can write the whole stream into this buffer.
    Bytes out(deflateBound(&zs, text.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Trims the buffer to the bytes deflate actually wrote.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return bytes::base64Encode(out);
}

// Wraps any base64 payload in an import link. The default puts a name item before data;
// PayloadKeyTypes passes "host=h&" instead, to show that the host stands in for a missing name.
std::string link(const std::string& payloadBase64, const std::string& before = "name=N&") {
    return "tirko://import?" + before + "data=" + payloadBase64;
}

TEST(TunnelExport, PlainProfileBytes) {
    FakeKeychain keychain;
    auto url = TunnelExport::exportURL(sslProfile("Lab", "vpn.example.org"), false);
    EXPECT_TRUE(url.starts_with("tirko://import?name=Lab&host=vpn.example.org&data=")) << url;
    // Only partialEnabled and provider are written. The default port and the empty group and
    // routes are left out, keys come in sorted order, and there is no white space.
    EXPECT_EQ(inflateWithPython(url), R"({"partialEnabled":false,"provider":"anyconnect"})");

    auto back = TunnelExport::parseImportURL(url);
    ASSERT_NE(back.config.sslVPN(), nullptr);
    // A missing port reads back as 443 and a missing group as empty.
    EXPECT_EQ(back.config.sslVPN()->port, 443);
    EXPECT_FALSE(back.config.sslVPN()->partialEnabled);
    EXPECT_EQ(back.config.sslVPN()->group, "");
}

TEST(TunnelExport, PayloadIsSortedCompactWithEscapedSlashes) {
    FakeKeychain keychain;
    auto p = sslProfile("Büro & Co #1 100%", "gw.example.org", 8443);
    p.config.sslVPN()->group = "a/b";
    p.config.sslVPN()->splitRoutes = "10.0.0.0/8";
    p.config.sslVPN()->partialEnabled = true;
    auto url = TunnelExport::exportURL(p, false);
    // Every non-default member now appears, in the key order group, partialEnabled, port,
    // provider, splitRoutes. Each "/" inside a string is written as "\/".
    EXPECT_EQ(inflateWithPython(url),
              R"({"group":"a\/b","partialEnabled":true,"port":8443,"provider":"anyconnect","splitRoutes":"10.0.0.0\/8"})");
    // Each UTF-8 byte of the name becomes its own %XX escape, and space, "&", "#" and "%" are
    // escaped too, so parsing gives the exact name back.
    EXPECT_TRUE(url.starts_with("tirko://import?name=B%C3%BCro%20%26%20Co%20%231%20100%25&host=")) << url;
    EXPECT_EQ(TunnelExport::parseImportURL(url).name, "Büro & Co #1 100%");
}

TEST(TunnelExport, RoundTripEveryProvider) {
    FakeKeychain keychain;
    // One provider carries conf text and the others an SSL-family config. Each profile goes
    // through export and import both with and without secrets.
    for (auto provider : allProviderTypes) {
        VPNProfile p;
        p.name = "P " + std::string(rawValue(provider));
        p.provider = provider;
        if (provider == ProviderType::wireguard) {
            WireGuardConfig wg;
            // The conf text holds a PrivateKey line and a PresharedKey line, so the stripping done
            // without secrets shows in the result.
            wg.confText = "[Interface]\nPrivateKey = abc\nAddress = 10.9.0.2/32\n[Peer]\nPresharedKey = def\nEndpoint = h:51820";
            wg.splitRoutes = "10.9.0.0/24";
            wg.partialEnabled = false;  // full VPN with split routes must stay full
            p.config = wg;
        } else {
            SSLVPNFamilyConfig c;
            c.host = "vpn.example.org";
            c.port = 10443;
            c.group = "Sales";
            c.splitRoutes = "10.0.0.0/8, 192.168.1.0/24";
            c.tunnelDomains = "intra.example.org";
            c.partialEnabled = false;
            c.password = "pw-held-in-record";  // not exported: secrets come from the store
            p.config = c;
            // The password and TOTP secret that export reads live in the store under "pwd-" and
            // "totp-" followed by the profile id.
            keychain->put(KeychainHelper::baseQuery("pwd-" + p.id.text()), "s3cret");
            keychain->put(KeychainHelper::baseQuery("totp-" + p.id.text()), "GEZDGNBV");
        }
        for (bool withSecrets : {false, true}) {
            auto back = TunnelExport::parseImportURL(TunnelExport::exportURL(p, withSecrets));
            // Import gives the profile a new id. The id is copied into expected below so that the
            // comparison covers every other field.
            EXPECT_NE(back.id, p.id);
            VPNProfile expected = p;
            expected.id = back.id;
            if (auto* c = expected.config.sslVPN()) {
                // With secrets, the values come from the store; without them, both are empty. The
                // record's own password is not carried either way.
                c->password = withSecrets ? "s3cret" : "";
                c->totpSecret = withSecrets ? "GEZDGNBV" : "";
            } else if (!withSecrets) {
                // Without secrets, the PrivateKey and PresharedKey lines vanish along with their
                // line breaks, and the other lines keep their order.
                expected.config.wireguard()->confText = "[Interface]\nAddress = 10.9.0.2/32\n[Peer]\nEndpoint = h:51820";
            }
            // Comparing whole profiles checks the host, port, group, routes, domains and
            // partialEnabled in one step.
            EXPECT_EQ(back, expected) << p.name << " secrets=" << withSecrets;
        }
    }
}

// A secret the store does not hold is left out; one it cannot give fails the link instead of
// leaving it out without a word. A link without secrets needs nothing from the store.
TEST(TunnelExport, SecretsMissingFromStoreAreLeftOutAndUnreadableOnesFailTheLink) {
    FakeKeychain keychain;
    auto p = sslProfile("L", "h");
    p.config.sslVPN()->password = "in-record";
    // The record holds a password but the store holds none, so even a link with secrets brings
    // back an empty password and TOTP secret.
    auto back = TunnelExport::parseImportURL(TunnelExport::exportURL(p, true));
    EXPECT_EQ(back.config.sslVPN()->password, "");
    EXPECT_EQ(back.config.sslVPN()->totpSecret, "");

    // A locked store cannot give its values, which is a different case from a value it does not
    // have.
    keychain->setLocked(true);
    EXPECT_THROW(TunnelExport::exportURL(p, true), TunnelExport::SecretsUnreadable);
    // A batch exported with secrets from a locked store yields no links at all, and a failure text
    // that names the cause.
    const auto made = TunnelExport::exportLinks({sslProfile("A", "a"), p}, true);
    EXPECT_EQ(made.links, "");
    ASSERT_TRUE(made.failure);
    EXPECT_NE(made.failure->find("the keyring is locked"), std::string::npos) << *made.failure;
    // Without secrets the locked store is not read, so the same profile exports with no failure.
    EXPECT_FALSE(TunnelExport::exportLinks({p}, false).failure);
}

TEST(TunnelExport, WireGuardFromStoreAndEmptyAfterStripping) {
    FakeKeychain keychain;
    VPNProfile p;
    p.provider = ProviderType::wireguard;
    // An empty name is not written as a name= item, and import then fills in a fixed default name.
    p.name = "";
    p.config = WireGuardConfig{};
    // The config text is only in the store, under "wgconf-" and the profile id; the record's own
    // text is empty.
    keychain->put(KeychainHelper::baseQuery("wgconf-" + p.id.text()), "  privatekey = x");
    auto url = TunnelExport::exportURL(p, false);
    EXPECT_EQ(url.find("name="), std::string::npos);
    // Stripping "  privatekey = x" leaves nothing, so the payload has no config text member at
    // all.
    EXPECT_EQ(inflateWithPython(url), R"({"partialEnabled":false,"provider":"wireguard"})");
    auto back = TunnelExport::parseImportURL(url);
    EXPECT_EQ(back.name, "WireGuard tunnel");
    EXPECT_EQ(back.config.wireguard()->confText, "");
    // With secrets, the stored text comes back as it was, leading spaces and all, since no
    // stripping is done.
    EXPECT_EQ(TunnelExport::parseImportURL(TunnelExport::exportURL(p, true)).config.wireguard()->confText,
              "  privatekey = x");
}

TEST(TunnelExport, StripPrivateKeys) {
    struct Case { std::string in, out; } cases[] = {
        {"[Interface]\r\nPrivateKey = a\r\nAddress = 10.0.0.2\r\n# PrivateKey old\r\n",
         "[Interface]\n\n\nAddress = 10.0.0.2\n\n# PrivateKey old\n\n"},
        {" \tPRIVATEKEY=x\nListenPort = 1", "ListenPort = 1"},
        {"presharedKey = y\nPublicKey = z", "PublicKey = z"},
        {"a\xE2\x80\xA8" "PrivateKey=1\x0B" "b", "a\nb"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(TunnelExport::stripPrivateKeys(c.in), c.out) << c.in;
}

TEST(TunnelExport, ImportErrorsAndLenientPayloads) {
    // This payload is plain base64 JSON without compression, which import also accepts. Its port
    // 8443.0 is a float with a whole value.
    const std::string plainJson = bytes::base64Encode(std::string_view(R"({"provider":"fortinet","port":8443.0})"));
    // The scheme must be lower-case "tirko", followed by "//" and the host "import", though the
    // host and the data key match in any case. A data item with no "=", or with an empty value,
    // counts as missing. A payload that is neither DEFLATE nor JSON fails at decompression, and a
    // JSON array fails as not JSON whether compressed or not.
    struct Case { std::string url; std::optional<Kind> error; } cases[] = {
        {"TIRKO://import?data=" + plainJson, Kind::notTirkoURL},
        {"https://import?data=" + plainJson, Kind::notTirkoURL},
        {"tirko://export?data=" + plainJson, Kind::notTirkoURL},
        {"tirko:import?data=" + plainJson, Kind::notTirkoURL},
        {"tirko://import?name=x", Kind::missingData},
        {"tirko://import?data=", Kind::missingData},
        {"tirko://import?data", Kind::missingData},
        {"tirko://import?data=ab%20cd", Kind::badBase64},
        {"tirko://import?data=abc", Kind::badBase64},
        {"tirko://import?data=" + bytes::base64Encode(std::string_view("not json, not deflate")),
         Kind::decompressionFailed},
        {"tirko://import?data=" + bytes::base64Encode(std::string_view("{}")), std::nullopt},
        // Plain JSON whose first bytes happen to be a whole DEFLATE stream: bytes are left over.
        {"tirko://import?data=" + bytes::base64Encode(std::string_view(R"({"x":"2i:`~~"})")), std::nullopt},
        {"tirko://import?data=" + rawDeflateBase64("[1,2]"), Kind::notJSON},
        {"tirko://import?data=" + bytes::base64Encode(std::string_view("[1,2]")), Kind::notJSON},
        {"tirko://IMPORT?data=" + plainJson + "&autoconnect=1", std::nullopt},
        {"tirko://import?DATA=" + plainJson, std::nullopt},
    };
    // A case without an expected kind must parse. A case with one must throw an ImportError of
    // exactly that kind.
    for (auto& c : cases) {
        try {
            TunnelExport::parseImportURL(c.url);
            EXPECT_FALSE(c.error) << c.url;
        } catch (const ImportError& e) {
            ASSERT_TRUE(c.error) << c.url << ": " << e.description();
            EXPECT_EQ(e.kind(), *c.error) << c.url;
        }
    }
    // The user-facing text of each kind, including noURLs, which comes from importURLs in the last
    // test.
    EXPECT_EQ(ImportError(Kind::notTirkoURL).description(), "Not a tirko://import URL.");
    EXPECT_EQ(ImportError(Kind::missingData).description(), "URL is missing the data= payload.");
    EXPECT_EQ(ImportError(Kind::badBase64).description(), "data= is not valid base64.");
    EXPECT_EQ(ImportError(Kind::decompressionFailed).description(), "Could not decompress the payload.");
    EXPECT_EQ(ImportError(Kind::notJSON).description(), "Payload is not valid JSON.");
    EXPECT_EQ(ImportError(Kind::noURLs).description(), "No tirko://import URLs found in the input.");

    // With no name or host item, the name falls back to "New Connection" and the host stays empty.
    // The float port is read as the integer 8443.
    auto f = TunnelExport::parseImportURL("tirko://import?data=" + plainJson);
    EXPECT_EQ(f.provider, ProviderType::fortinet);
    EXPECT_EQ(f.config.sslVPN()->port, 8443);
    EXPECT_EQ(f.name, "New Connection");
    EXPECT_EQ(f.config.sslVPN()->host, "");

    // Escapes that are not UTF-8 give no value, so the profile can still be stored and sent.
    auto bad = TunnelExport::parseImportURL("tirko://import?name=%FF%FE&host=gw%C3&data=" + plainJson);
    EXPECT_EQ(bad.name, "New Connection");
    EXPECT_EQ(bad.config.sslVPN()->host, "");
    // nlohmann's dump throws on strings that are not valid UTF-8, so this shows the dropped
    // escapes left nothing that cannot be encoded.
    EXPECT_NO_THROW(nlohmann::json(std::vector<VPNProfile>{bad}).dump());
    auto good = TunnelExport::parseImportURL("tirko://import?name=Caf%C3%A9&host=gw&data=" + plainJson);
    EXPECT_EQ(good.name, "Caf\u00E9");
}

TEST(TunnelExport, PayloadKeyTypes) {
    // Members of the wrong type or out of range fall back to their defaults instead of failing.
    // The provider must match a raw value exactly, so "WireGuard" and 7 give the default. The port
    // must be an integral number within int64, so "8443", 8443.5 and 1e300 give 443, while -1 is
    // kept as it is. partialEnabled reads 0 and 1 as booleans and ignores "yes". A splitRoutes
    // that is not a string reads as empty. With partialEnabled absent, the result was true where a
    // string splitRoutes was present and false where none was.
    struct Case { std::string json; ProviderType provider; int64_t port; bool partial; std::string routes; } cases[] = {
        {R"({"provider":"WireGuard"})", ProviderType::anyConnect, 443, false, ""},
        {R"({"provider":7,"port":"8443"})", ProviderType::anyConnect, 443, false, ""},
        {R"({"port":8443.5,"splitRoutes":" "})", ProviderType::anyConnect, 443, true, " "},
        {R"({"port":1e300,"splitRoutes":"10.0.0.0/8","partialEnabled":0})", ProviderType::anyConnect, 443, false,
         "10.0.0.0/8"},
        {R"({"partialEnabled":1})", ProviderType::anyConnect, 443, true, ""},
        {R"({"partialEnabled":"yes","splitRoutes":5})", ProviderType::anyConnect, 443, false, ""},
        {R"({"provider":"globalprotect","port":-1})", ProviderType::globalProtect, -1, false, ""},
    };
    for (auto& c : cases) {
        auto p = TunnelExport::parseImportURL(link(rawDeflateBase64(c.json), "host=h&"));
        EXPECT_EQ(p.provider, c.provider) << c.json;
        ASSERT_NE(p.config.sslVPN(), nullptr) << c.json;
        EXPECT_EQ(p.config.sslVPN()->port, c.port) << c.json;
        EXPECT_EQ(p.config.sslVPN()->partialEnabled, c.partial) << c.json;
        EXPECT_EQ(p.config.sslVPN()->splitRoutes, c.routes) << c.json;
        // With no name item, the host "h" becomes the name.
        EXPECT_EQ(p.name, "h");
    }
    // "+" in a query is a plus sign, also inside the base64 payload; "%2B" reads the same.
    std::string withPlus;
    // Tries the characters after ">" in turn until the base64 of the small JSON object contains a
    // "+", so the link below is known to hold one.
    for (char c = '!'; c <= '~' && withPlus.find('+') == std::string::npos; ++c)
        withPlus = bytes::base64Encode(std::string_view(R"({"group":">)" + std::string(1, c) + R"("})"));
    ASSERT_NE(withPlus.find('+'), std::string::npos);
    auto viaPlus = TunnelExport::parseImportURL(link(withPlus));
    std::string escaped = withPlus;
    escaped.replace(escaped.find('+'), 1, "%2B");
    // Both spellings must decode to the same group. Its first character ">" shows the "+" was not
    // read as a space, which would have changed the decoded bytes.
    EXPECT_EQ(TunnelExport::parseImportURL(link(escaped)).config.sslVPN()->group, viaPlus.config.sslVPN()->group);
    EXPECT_EQ(viaPlus.config.sslVPN()->group.front(), '>');
}

TEST(TunnelExport, InflatedPayloadIsCapped) {
    // 2 << 20 is 2 MiB of text. It inflates past the cap and fails as decompressionFailed, even
    // though the compressed link is small.
    std::string big = R"({"group":")" + std::string(2 << 20, 'a') + R"("})";
    try {
        TunnelExport::parseImportURL(link(rawDeflateBase64(big)));
        FAIL() << "accepted a payload over the cap";
    } catch (const ImportError& e) {
        EXPECT_EQ(e.kind(), Kind::decompressionFailed);
    }
    // 1 << 19 is 512 KiB, under the cap, so all 524288 letters of the group come back.
    std::string fits = R"({"group":")" + std::string(1 << 19, 'a') + R"("})";
    EXPECT_EQ(TunnelExport::parseImportURL(link(rawDeflateBase64(fits))).config.sslVPN()->group.size(), 1u << 19);
}

TEST(TunnelExport, ImportFromPastedText) {
    FakeKeychain keychain;
    auto a = TunnelExport::exportURL(sslProfile("A", "a.example"), false);
    auto b = TunnelExport::exportURL(sslProfile("B", "b.example"), false);
    auto all = TunnelExport::exportURLs({sslProfile("A", "a.example"), sslProfile("B", "b.example")}, false);
    // exportURLs joins links with "\n", so two profiles give exactly one line break and no
    // trailing one; an empty list gives an empty string.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
    EXPECT_EQ(TunnelExport::exportURLs({}, false), "");

    auto got = TunnelExport::importURLs("see https://example.org\r\n\t" + a + "  \n\nTIRKO://import?data=x\n" + b);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "A");
    EXPECT_EQ(got[1].name, "B");

    // Text without any import link throws noURLs, whether it is empty, prose or only white space.
    for (const char* text : {"", "https://example.org\nplain words", "   \n\t"}) {
        try {
            TunnelExport::importURLs(text);
            FAIL() << text;
        } catch (const ImportError& e) {
            EXPECT_EQ(e.kind(), Kind::noURLs) << text;
        }
    }
    try {
        // A broken link among good ones fails the whole call with that link's own error instead of
        // being skipped.
        TunnelExport::importURLs(a + "\ntirko://import?name=broken");
        FAIL();
    } catch (const ImportError& e) {
        EXPECT_EQ(e.kind(), Kind::missingData);
    }
}

}  // namespace
}  // namespace tirko
