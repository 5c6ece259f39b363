// tirko-scripted-run: runs one command through a profile's gateway the way a command run of the
// application does, for tests and for trying a gateway by hand. Test tool only, never installed.
//
//   tirko-scripted-run --profile PROFILE.json --secrets SECRETS.json [--ca CA.pem]
//                      [--forward NAME=A.B.C.D:PORT[@LOCALPORT]]... [--timeout SECONDS] -- PATH [ARG]...
//
// PROFILE.json is a profile in its stored form (which holds no secret). SECRETS.json holds the
// secrets as an object with any of "password", "totpSecret", "clientCertP12" (base64) and
// "clientCertPassword"; it must be a file only its owner can read or write, and secrets are never
// taken from the command line. CA.pem is trusted besides the system's store (a test gateway's CA).
// The command's standard output and error are printed as they came, then "Exit code: N" on
// standard error; the tool exits with the command's code. A failed run prints its message and
// exits with 125.

#include "anyconnect/cstp_tunnel_backend.hpp"
#include "fortinet/tunnel_backend.hpp"
#include "globalprotect/tunnel_backend.hpp"
#include "model/address.hpp"
#include "model/profile.hpp"
#include "scriptednet/scripted_runner.hpp"
#include "support/error.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tirko;

constexpr int runFailed = 125;

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "tirko-scripted-run: " << text << "\n";
    std::exit(runFailed);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// NAME=A.B.C.D:PORT[@LOCALPORT]
ScriptedRunner::Forward parseForward(const std::string& text) {
    auto equals = text.find('=');
    auto colon = text.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals) fail("bad --forward " + text);
    ScriptedRunner::Forward forward;
    forward.envName = text.substr(0, equals);
    auto address = parseIPv4(text.substr(equals + 1, colon - equals - 1));
    if (!address || forward.envName.empty()) fail("bad --forward " + text);
    forward.remoteIP = *address;
    std::string ports = text.substr(colon + 1);
    auto at = ports.find('@');
    auto number = [&](const std::string& digits) {
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            fail("bad port in --forward " + text);
        auto value = std::stoul(digits);
        if (value > 65535) fail("bad port in --forward " + text);
        return static_cast<uint16_t>(value);
    };
    forward.remotePort = number(ports.substr(0, at));
    if (at != std::string::npos) forward.localPort = number(ports.substr(at + 1));
    return forward;
}

void applySecrets(VPNProfile& profile, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) fail("cannot read " + path);
    if ((info.st_mode & 077) != 0) fail(path + " must be readable by its owner only (chmod 600)");
    auto* ssl = profile.config.sslVPN();
    if (!ssl) fail("the profile has no SSL-VPN settings");
    nlohmann::json secrets;
    try {
        secrets = nlohmann::json::parse(readFile(path));
    } catch (const std::exception&) {
        fail(path + " is not a JSON object");
    }
    if (!secrets.is_object()) fail(path + " is not a JSON object");
    auto take = [&](const char* key, std::string& into) {
        if (!secrets.contains(key)) return;
        if (!secrets[key].is_string()) fail(std::string(key) + " in " + path + " is not a text");
        into = secrets[key].get<std::string>();
    };
    take("password", ssl->password);
    take("totpSecret", ssl->totpSecret);
    take("clientCertP12", ssl->clientCertP12);
    take("clientCertPassword", ssl->clientCertPassword);
}

}  // namespace

int main(int argc, char** argv) {
    std::string profilePath, secretsPath, caPath;
    std::vector<ScriptedRunner::Forward> forwards;
    double timeout = 90;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--profile") {
            profilePath = value();
        } else if (arg == "--secrets") {
            secretsPath = value();
        } else if (arg == "--ca") {
            caPath = value();
        } else if (arg == "--forward") {
            forwards.push_back(parseForward(value()));
        } else if (arg == "--timeout") {
            try {
                timeout = std::stod(value());
            } catch (const std::exception&) {
                fail("bad --timeout");
            }
        } else {
            fail("unknown argument " + arg);
        }
    }
    if (profilePath.empty() || secretsPath.empty() || command.empty())
        fail("usage: tirko-scripted-run --profile P.json --secrets S.json [--ca CA.pem] "
             "[--forward NAME=A.B.C.D:PORT[@LOCAL]]... [--timeout S] -- PATH [ARG]...");

    VPNProfile profile;
    try {
        profile = nlohmann::json::parse(readFile(profilePath)).get<VPNProfile>();
    } catch (const std::exception& e) {
        fail(profilePath + ": " + e.what());
    }
    applySecrets(profile, secretsPath);

    ScriptedRunner::Options options;
    if (!caPath.empty()) {
        std::vector<std::string> cas{readFile(caPath)};
        options.makeBackend = [cas](ProviderType provider) -> std::shared_ptr<SSLVPNFamilyTunnel> {
            switch (provider) {
                case ProviderType::anyConnect: {
                    CSTPTunnelBackend::Options engine;
                    engine.tunnel.additionalTrustedCAs = cas;
                    return std::make_shared<CSTPTunnelBackend>(std::move(engine));
                }
                case ProviderType::fortinet: {
                    FortinetTunnelBackend::Options engine;
                    engine.additionalTrustedCAs = cas;
                    return FortinetTunnelBackend::create(std::move(engine));
                }
                case ProviderType::globalProtect: {
                    GPTunnelBackend::Options engine;
                    engine.additionalTrustedCAs = cas;
                    return GPTunnelBackend::create(std::move(engine));
                }
                default: return ScriptedRunner::makeBackend(provider);
            }
        };
    }

    try {
        auto result = ScriptedRunner::runFuture(profile, forwards, command, timeout, options).get();
        std::fwrite(result.standardOutput.data(), 1, result.standardOutput.size(), stdout);
        std::fflush(stdout);
        std::fwrite(result.standardError.data(), 1, result.standardError.size(), stderr);
        std::fprintf(stderr, "Exit code: %d\n", result.exitCode);
        return result.exitCode & 0xFF;
    } catch (const std::exception& e) {
        std::cerr << describe(e) << "\n";
        return runFailed;
    }
}
