#pragma once

namespace tirko {

// Registers the application to start at login (or takes it off). Never fails to the caller: the
// service logs a refusal itself.
class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual void setEnabled(bool enabled) = 0;
};

}  // namespace tirko
