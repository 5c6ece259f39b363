#pragma once

// A scratch folder standing in for the managed preference folders and the enrolment tool, and a way
// to wait (in real time) for work that runs on threads of its own.

#include "kit/qt/qt_app.hpp"
#include "kit/qt/task_probe.hpp"
#include "tunnel/managed_policy.hpp"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tirko::testing {

class PolicyFolder {
public:
    PolicyFolder() {
        // Work on other threads posts back to the application's main thread, which must exist first.
        ensureQtApp();
        std::string pattern = (std::filesystem::temp_directory_path() / "tirko-policy-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~PolicyFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    PolicyFolder(const PolicyFolder&) = delete;
    PolicyFolder& operator=(const PolicyFolder&) = delete;

    // Sources whose folders and tool live in the scratch folder (none of them exists yet).
    ManagedPolicy::Sources sources() const {
        ManagedPolicy::Sources s;
        s.preferencesFolder = root_ / "Managed Preferences";
        s.userName = "me";
        s.enrollmentTool = (root_ / "profiles").string();
        return s;
    }
    std::filesystem::path computerFolder() const { return root_ / "Managed Preferences"; }
    std::filesystem::path userFolder() const { return computerFolder() / "me"; }

    void write(const std::filesystem::path& path, const std::string& contents) const {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
    }
    // An enrolment tool: a shell script with this body.
    void tool(const std::string& body) const {
        const auto path = root_ / "profiles";
        write(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

private:
    std::filesystem::path root_;
};

// Runs the main thread's events until the task has ended (work on other threads posts back).
template <class T>
void waitFor(const std::shared_ptr<Outcome<T>>& out) {
    ensureQtApp();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out->done && std::chrono::steady_clock::now() < giveUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    ASSERT_TRUE(out->done) << "the task did not end";
}

inline std::string xmlPlist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" +
           entries + "</dict></plist>\n";
}

}  // namespace tirko::testing
