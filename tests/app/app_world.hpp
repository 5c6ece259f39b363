#pragma once

// A connection manager for the shell and view tests: the real one over the fake tunnel control, with
// setters for the state that its later operations (adding, importing) will make.

#include "app/status_item.hpp"
#include "kit/manager/manager_world.hpp"
#include "manager/vpn_manager.hpp"

#include <QRect>

#include <string>
#include <vector>

namespace tirko::testing {

class ArrangedManager : public VPNManager {
public:
    using VPNManager::VPNManager;
    void setProfiles(std::vector<VPNProfile> profiles) {
        assign(profiles_, &VPNManager::profilesChanged, std::move(profiles));
    }
    void setSystemImportNotice(std::optional<int64_t> count) {
        assign(systemImportNotice_, &VPNManager::systemImportNoticeChanged, count);
    }
    void setNewlyAdded(std::optional<UUID> id) {
        assign(newlyAddedProfileID_, &VPNManager::newlyAddedProfileIDChanged, id);
    }
    void setNewlyImported(std::optional<UUID> id) {
        assign(newlyImportedProfileID_, &VPNManager::newlyImportedProfileIDChanged, id);
    }
    void setMFA(const UUID& id, std::optional<std::string> prompt) {
        if (prompt)
            setEntry(mfaChallenges_, &VPNManager::mfaChallengesChanged, id, MFAChallenge{*prompt});
        else
            removeEntry(mfaChallenges_, &VPNManager::mfaChallengesChanged, id);
    }
    void setStatus(const UUID& id, ConnectionStatus status) {
        setEntry(statuses_, &VPNManager::statusesChanged, id, std::move(status));
    }
    void setError(const UUID& id, std::string text) { setEntry(errors_, &VPNManager::errorsChanged, id, std::move(text)); }
    void setAppliedRoutes(const UUID& id, AppliedRoutesReport report) {
        setEntry(appliedRoutes_, &VPNManager::appliedRoutesChanged, id, std::move(report));
    }
};

inline VPNProfile namedProfile(std::string name) {
    VPNProfile profile;
    profile.name = std::move(name);
    return profile;
}

inline std::vector<VPNProfile> numberedProfiles(int count) {
    std::vector<VPNProfile> profiles;
    for (int i = 1; i <= count; ++i)
        profiles.push_back(namedProfile("Office " + std::to_string(i)));
    return profiles;
}

// A status icon whose place the test sets.
class FakeStatusItem final : public StatusItem {
public:
    bool isVisible() const override { return visible; }
    QRect geometry() const override { return rect; }
    bool tellsGeometry() const override { return tellsPlace; }
    void setIcon(const QIcon& icon, const QString&) override {
        lastIcon = icon;
        ++iconSets;
    }
    // A click with the pointer at `pointer`.
    void click(QPoint pointer = {}) { activate(pointer); }

    bool visible = true;
    QRect rect;
    // False: a tray that never tells the icon's place (a status-notifier host).
    bool tellsPlace = true;
    QIcon lastIcon;
    int iconSets = 0;
};

}  // namespace tirko::testing
