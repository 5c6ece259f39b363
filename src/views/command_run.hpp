#pragma once

// Runs one saved command of one profile through a one-shot tunnel and keeps what came back, for
// the command run sheet: the target checks, the run through the scripted runner, the output with
// its standard error after a divider, the exit code, or the reason it did not run.
//
// Main thread only. The runner reports from its own thread; the report crosses to the main thread
// and is dropped there when the controller is gone (its sheet closed meanwhile), so a run that
// ends late touches nothing that was freed.

// The standard library's concepts are more than the meta-object compiler reads.
#ifndef Q_MOC_RUN
#include "model/profile.hpp"
// Qt's `emit` keyword would rewrite the engine runtime's and the TCP connection's emit.
#pragma push_macro("emit")
#undef emit
#include "scriptednet/scripted_runner.hpp"
#pragma pop_macro("emit")
#endif

#include "views/style.hpp"

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tirko {

class CommandRunController : public QObject {
    Q_OBJECT

public:
    // ScriptedRunner::run's shape; `done` may be called on any thread.
    using Runner = std::function<void(VPNProfile profile, std::vector<ScriptedRunner::Forward> forwards,
                                      std::vector<std::string> arguments, double timeout,
                                      ScriptedRunner::Completion done)>;

    // Gives freed memory back to the system (empty: trimHeap).
    using HeapTrim = std::function<void()>;

    static constexpr double timeLimit = 90;

    // An empty runner: ScriptedRunner::run.
    CommandRunController(VPNProfile profile, ScriptedCommand command, Runner runner = {}, QObject* parent = nullptr,
                         HeapTrim trimHeap = {});

    const VPNProfile& profile() const { return profile_; }
    const ScriptedCommand& command() const { return command_; }
    const std::string& output() const { return output_; }
    const std::optional<int32_t>& exitCode() const { return exitCode_; }
    bool isRunning() const { return isRunning_; }
    const std::optional<std::string>& errorBanner() const { return errorBanner_; }

    // Checks the target and starts a run; nothing while one is running.
    void runCommand();

signals:
    void changed();

private:
    void applyResult(std::exception_ptr error, const ScriptedRunner::Result& result);

    const VPNProfile profile_;
    const ScriptedCommand command_;
    Runner runner_;
    HeapTrim trimHeap_;
    std::string output_;
    std::optional<int32_t> exitCode_;
    bool isRunning_ = false;
    std::optional<std::string> errorBanner_;
};

// The standard output, then "\n--- stderr ---\n" and the standard error when there is any.
std::string composeRunOutput(const std::string& standardOutput, const std::string& standardError);
// What the output area shows: the output, else "Running…" while running, else "Click Run to execute.".
std::string runOutputText(const std::string& output, bool running);
// "Exit code: N".
std::string exitCodeText(int32_t code);
// Green for 0, red otherwise.
SemanticColor exitCodeColor(int32_t code);
// The header's second line: host as stored + ":" + port + " via " + the profile's name.
std::string runTargetText(const ScriptedCommand& command, const std::string& profileName);

}  // namespace tirko
