#include "scriptednet/scripted_runner.hpp"

#include "anyconnect/cstp_tunnel_backend.hpp"
#include "fortinet/tunnel_backend.hpp"
#include "globalprotect/tunnel_backend.hpp"
#include "model/address.hpp"
#include "runtime/timeout.hpp"
#include "scriptednet/port_forwarder.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <system_error>
#include <thread>
#include <unordered_map>

extern char** environ;

// (runtime.hpp, rule 7)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tirko {

namespace {

auto runnerLog() { return log::app("ScriptedNet.Runner"); }

// Past about 292 years a limit never comes anyway; a longer one would not fit the clock at all.
constexpr double longestLimit = 1e10;

std::vector<std::string> processEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

// Runs `start` on the router's queue and waits, for up to `limit`, until it calls the function it
// is handed (from the queue, at most once); false when the limit came first.
asio::awaitable<bool> waitOnQueue(std::shared_ptr<IPRouter> router, std::chrono::duration<double> limit,
                                  std::function<void(std::function<void()> done)> start) {
    auto waiter = std::make_shared<std::shared_ptr<ResumeOnce<void>>>();
    std::function<asio::awaitable<void>()> waiting = [&]() -> asio::awaitable<void> {
        std::function<void()> onCancel = [waiter] { (*waiter)->resume(); };
        auto wait = suspendOnce<void>(
            [&](std::shared_ptr<ResumeOnce<void>> once) {
                *waiter = once;
                asio::post(router->queue(), [start, once] { start([once] { once->resume(); }); });
            },
            std::move(onCancel));
        co_await std::move(wait);
    };
    try {
        auto bounded = withTimeout(limit, {}, waiting);
        co_await std::move(bounded);
    } catch (const TimeoutError&) {
        co_return false;
    }
    co_return true;
}

// Everything the run started after its connect, torn down in order: the listeners, the router
// (which resets every tunnel-side connection and closes the transport, disconnecting the engine),
// then the engine once more. On the run's thread, outside the router's queue.
//
// After the command has run, the bridges first hand the remote what their clients wrote, and the
// FIN of a client that has ended: what a command wrote just before it exited would otherwise die in
// the resets, where the kernel would have delivered it. They wait while the remote goes on
// acknowledging, at most `deliveryLimit` between two acknowledgements (a slow path still delivers;
// a dead remote holds the run only that long) and `longestDelivery` in all. Then the resets get up
// to `resetLimit` to leave before the tunnel closes; an engine's write may wait (a full send
// backlog), and a remote whose reset died with the tunnel stays connected to nothing.
//
// Each step is logged at debug level with the milliseconds since `ended` (the command's exit).
asio::awaitable<void> tearDown(std::shared_ptr<SSLVPNFamilyTunnel> engine, std::shared_ptr<IPRouter> router,
                               std::vector<std::shared_ptr<PortForwarder>> forwarders,
                               std::chrono::duration<double> deliveryLimit,
                               std::chrono::duration<double> longestDelivery, std::chrono::duration<double> resetLimit,
                               std::chrono::steady_clock::time_point ended) {
    if (deliveryLimit.count() > 0) {
        // What the remote is owed, and what it waits on, at the start of the wait and when it ends:
        // only worked out, and the router's queue only visited again for it, when it is logged.
        const bool tracing = runnerLog()->should_log(spdlog::level::debug);
        auto sayOwed = [forwarders, ended, tracing] {
            if (!tracing) return;
            for (const auto& owed : PortForwarder::owedToRemotes(forwarders))
                runnerLog()->debug("end +{} ms: a forward owes the remote {}", log::millisecondsSince(ended), owed);
        };
        using Marks = std::vector<std::pair<const void*, uint32_t>>;
        // Read on the queue; shared, as a read the wait gave up on may still come.
        auto readMarks = [&router, &forwarders, deliveryLimit]() -> asio::awaitable<std::optional<Marks>> {
            auto marks = std::make_shared<Marks>();
            auto reading = waitOnQueue(router, deliveryLimit, [forwarders, marks](std::function<void()> done) {
                *marks = PortForwarder::deliveryMarks(forwarders);
                done();
            });
            if (!co_await std::move(reading)) co_return std::nullopt;
            co_return *marks;
        };
        const auto longest = ended + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::min(longestDelivery, std::chrono::duration<double>(longestLimit)));
        auto startingMarks = readMarks();
        std::optional<Marks> last = co_await std::move(startingMarks);
        bool settled = false;
        for (bool first = true; last; first = false) {
            const auto left = std::chrono::duration<double>(longest - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto settling = waitOnQueue(router, std::min(deliveryLimit, left),
                                        [forwarders, sayOwed, first](std::function<void()> done) {
                                            if (first) {
                                                ScriptedRunner::cancelListeners(forwarders);
                                                sayOwed();
                                            }
                                            PortForwarder::whenBridgesSettled(forwarders, std::move(done));
                                        });
            settled = co_await std::move(settling);
            if (settled) break;
            // Not settled yet: wait on only if the remote took something meanwhile.
            auto reading = readMarks();
            auto marks = co_await std::move(reading);
            if (marks == last) break;
            last = std::move(marks);
        }
        if (!settled && tracing) {
            auto saying = waitOnQueue(router, deliveryLimit, [sayOwed](std::function<void()> done) {
                sayOwed();
                done();
            });
            co_await std::move(saying);
        }
        runnerLog()->debug("end +{} ms: {}", log::millisecondsSince(ended),
                           settled ? "the forwards owe the remote nothing more"
                                   : "the forwards still owe the remote bytes or an end; giving up on them");
    }
    auto resetting = waitOnQueue(router, resetLimit, [router, forwarders](std::function<void()> done) {
        ScriptedRunner::cancelListeners(forwarders);
        router->resetConnections(std::move(done));
    });
    const bool written = co_await std::move(resetting);
    runnerLog()->debug("end +{} ms: {}", log::millisecondsSince(ended),
                       written ? "the resets of the connections still open are with the engine"
                               : "the engine did not take every reset in time");
    auto stopping = suspendOnce<void>([&](std::shared_ptr<ResumeOnce<void>> once) {
        asio::post(router->queue(), [router, once] {
            router->stop();
            once->resume();
        });
    });
    co_await std::move(stopping);
    engine->disconnect();
    runnerLog()->debug("end +{} ms: router stopped, engine disconnecting", log::millisecondsSince(ended));
}

}  // namespace

// Handed on as they are: no coroutine frame of our own per packet. The router holds the transport,
// and through it the engine, until the read or write has ended.
asio::awaitable<std::optional<Bytes>> SSLVPNFamilyPacketTransport::readPacket() { return tunnel->readPacket(); }

asio::awaitable<void> SSLVPNFamilyPacketTransport::writePacket(Bytes packet) {
    return tunnel->writePacket(std::move(packet));
}

void SSLVPNFamilyPacketTransport::close() { tunnel->disconnect(); }

std::shared_ptr<SSLVPNFamilyTunnel> ScriptedRunner::makeBackend(ProviderType provider) {
    switch (provider) {
        case ProviderType::anyConnect: return std::make_shared<CSTPTunnelBackend>();
        case ProviderType::fortinet: return FortinetTunnelBackend::create();
        case ProviderType::globalProtect: return GPTunnelBackend::create();
        case ProviderType::wireguard: break;
    }
    return nullptr;
}

void ScriptedRunner::cancelListeners(const std::vector<std::shared_ptr<PortForwarder>>& forwarders) {
    for (const auto& forwarder : forwarders) forwarder->cancelListener();
}

std::vector<std::string> ScriptedRunner::commandEnvironment(std::vector<std::string> base,
                                                            const std::vector<Forward>& forwards,
                                                            const std::vector<uint16_t>& ports,
                                                            const std::string& tunnelIP) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < base.size(); ++i) index.try_emplace(base[i].substr(0, base[i].find('=')), i);
    auto set = [&](const std::string& name, const std::string& value) {
        auto found = index.find(name);
        if (found != index.end()) {
            base[found->second] = name + "=" + value;
        } else {
            index.emplace(name, base.size());
            base.push_back(name + "=" + value);
        }
    };
    for (size_t i = 0; i < forwards.size() && i < ports.size(); ++i) {
        const std::string port = std::to_string(ports[i]);
        const std::string& name = forwards[i].envName;
        set(name, "127.0.0.1:" + port);
        set(name + "_HOST", "127.0.0.1");
        set(name + "_PORT", port);
        if (i == 0) {
            set("HOST", "127.0.0.1");
            set("PORT", port);
            set("TARGET", "127.0.0.1:" + port);
        }
    }
    set("TIRKO_TUNNEL_IP", tunnelIP);
    return base;
}

asio::awaitable<void> ScriptedRunner::runSteps(VPNProfile profile, std::vector<Forward> forwards,
                                               std::vector<std::string> arguments, double timeout, Options options,
                                               std::shared_ptr<Result> result,
                                               std::shared_ptr<std::chrono::steady_clock::time_point> ended) {
    if (arguments.empty()) throw std::invalid_argument("a scripted run needs the command's path");
    childLimit(std::chrono::duration<double>(timeout));
    if (profile.provider == ProviderType::wireguard) throw RunnerError::unsupportedProvider();

    auto engine = options.makeBackend ? options.makeBackend(profile.provider) : makeBackend(profile.provider);
    if (!engine) throw std::invalid_argument("no engine for the profile's provider");
    // Full routing and DTLS on, whatever the settings say: the run touches no system routes.
    const auto config = sharedTunnelConfig(profile);
    runnerLog()->info("scripted run: provider={} host={}", config.providerType, config.host);

    // The sign-in gets the command's limit too, so an unanswering gateway cannot hold the run for
    // ever; a failed connect is disconnected, which releases what the engine kept of it.
    TunnelNetworkConfig network;
    try {
        std::function<void()> cutOff = [engine] { engine->disconnect(); };
        std::function<asio::awaitable<void>()> connecting = [&]() -> asio::awaitable<void> {
            network = co_await engine->connect(config);
        };
        auto connect = withTimeout(std::min(timeout, longestLimit), cutOff, connecting);
        co_await std::move(connect);
    } catch (const std::exception& e) {
        engine->disconnect();
        throw RunnerError::tunnelHandshakeFailed(describe(e));
    }

    const auto localIP = parseIPv4(network.ipAddress);
    if (!localIP) {
        engine->disconnect();
        throw RunnerError::noAssignedIP();
    }

    auto ex = co_await asio::this_coro::executor;
    auto router = IPRouter::create(ex, std::make_shared<SSLVPNFamilyPacketTransport>(engine), *localIP);
    router->start();

    std::vector<std::shared_ptr<PortForwarder>> started;
    std::vector<uint16_t> ports;
    std::exception_ptr failure;
    for (const auto& forward : forwards) {
        auto forwarder = std::make_shared<PortForwarder>(forward.remoteIP, forward.remotePort, router);
        try {
            forwarder->listener = PortForwarder::makeListener(router, forward.localPort);
            co_await forwarder->start();
        } catch (const std::exception& e) {
            forwarder->cancelListener();
            failure = std::make_exception_ptr(RunnerError::forwardFailed(describe(e)));
            break;
        }
        started.push_back(forwarder);
        ports.push_back(forwarder->localPort());
    }

    *ended = std::chrono::steady_clock::now();
    if (!failure) {
        auto environment = commandEnvironment(processEnvironment(), forwards, ports, network.ipAddress);
        try {
            auto running = runChild(std::move(arguments), std::move(environment), std::chrono::duration<double>(timeout),
                                    options.child, options.output);
            auto outcome = co_await std::move(running);
            *ended = std::chrono::steady_clock::now();
            runnerLog()->debug("end: the command exited with {} and its output pipes closed", outcome.status);
            result->exitCode = outcome.status;
            result->standardOutput = text::decodeUTF8Replacing(outcome.standardOutput);
            result->standardError = text::decodeUTF8Replacing(outcome.standardError);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // Only a command that ran has bridges whose tail is owed to the remote.
    const auto deliveryLimit = failure ? std::chrono::duration<double>::zero() : options.deliveryLimit;
    auto down =
        tearDown(engine, router, std::move(started), deliveryLimit, options.longestDelivery, options.resetLimit, *ended);
    co_await std::move(down);
    if (failure) std::rethrow_exception(failure);
}

void ScriptedRunner::run(VPNProfile profile, std::vector<Forward> forwards, std::vector<std::string> arguments,
                         double timeout, Completion done, Options options) {
    std::thread([profile = std::move(profile), forwards = std::move(forwards), arguments = std::move(arguments),
                 timeout, done = std::move(done), options = std::move(options)]() mutable {
        auto result = std::make_shared<Result>();
        // When the command exited (or the run failed before it): the end's steps count from there.
        auto ended = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        std::exception_ptr error;
        {
            asio::io_context io(1);
            bool finished = false;
            const auto drainLimit = std::chrono::duration_cast<std::chrono::nanoseconds>(options.drainLimit);
            runtime::Task::spawn(io.get_executor(),
                                 runSteps(std::move(profile), std::move(forwards), std::move(arguments), timeout,
                                          std::move(options), result, ended),
                                 [&](std::exception_ptr e) {
                                     error = e;
                                     finished = true;
                                 });
            while (!finished && io.run_one() > 0) {
            }
            runnerLog()->debug("end +{} ms: torn down; waiting for the engine's last work",
                               log::millisecondsSince(*ended));
            // Work still under way (the engine's last frames, resets) ends on its own or is dropped.
            const auto until = std::chrono::steady_clock::now() + drainLimit;
            while (io.run_one_until(until) > 0) {
            }
            runnerLog()->debug("end +{} ms: {}", log::millisecondsSince(*ended),
                               io.stopped() ? "the engine's last work ended" : "work still under way is dropped");
        }
        // The caller may be gone (or the process ending) once it has the outcome: nothing of the
        // run is left to release after the call.
        options = {};
        auto finish = std::move(done);
        if (error)
            finish(error, Result{});
        else
            finish(nullptr, std::move(*result));
    }).detach();
}

std::future<ScriptedRunner::Result> ScriptedRunner::runFuture(VPNProfile profile, std::vector<Forward> forwards,
                                                              std::vector<std::string> arguments, double timeout,
                                                              Options options) {
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    run(std::move(profile), std::move(forwards), std::move(arguments), timeout,
        [promise](std::exception_ptr error, Result result) {
            if (error)
                promise->set_exception(error);
            else
                promise->set_value(std::move(result));
        },
        std::move(options));
    return future;
}

}  // namespace tirko

#pragma GCC diagnostic pop
