#pragma once

// A network path source whose readings the test hands in, on the main thread: what the manager's
// network watch reads in tests instead of the kernel's routing messages.

#pragma push_macro("emit")
#undef emit
#include "platform/net/network_path.hpp"
#pragma pop_macro("emit")

#include <functional>
#include <optional>

namespace tirko::testing {

class ScriptedPathSource final : public NetworkPathSource {
public:
    // Delivered inside start(), as the kernel's source delivers the path it finds.
    explicit ScriptedPathSource(std::optional<NetworkPath> initial = std::nullopt) : initial_(std::move(initial)) {}

    void start(std::function<void(const NetworkPath&)> onUpdate) override {
        started = true;
        onUpdate_ = std::move(onUpdate);
        if (initial_) deliver(*initial_);
    }
    void noteResume() override { ++resumes; }
    void stop() override { onUpdate_ = nullptr; }
    void deliver(const NetworkPath& path) {
        if (onUpdate_) onUpdate_(path);
    }

    bool started = false;
    int resumes = 0;

private:
    std::optional<NetworkPath> initial_;
    std::function<void(const NetworkPath&)> onUpdate_;
};

}  // namespace tirko::testing
