/*
 * Checks a saved command's target, runs the command through a one-shot tunnel by way of the
 * runner, and keeps the output, exit code or error text for the view, with changed() after each
 * change. runCommand clears the last result, checks host and port, and marks the run as going. It
 * then hands the runner one forward named TARGET and a /bin/sh -c argument list. The completion is
 * posted to the main thread and applied only while the controller still exists. applyResult stores
 * the outcome and clears the running flag one event-loop turn later.
 */
#include "views/command_run.hpp"

#include "appcore/task.hpp"
#include "model/address.hpp"
#include "support/error.hpp"
#include "support/memory.hpp"

#include <QPointer>
#include <QTimer>

namespace tirko {

namespace {

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// describe() is used for standard exceptions and a fixed phrase for anything else.
std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

CommandRunController::CommandRunController(VPNProfile profile, ScriptedCommand command, Runner runner, QObject* parent,
                                           HeapTrim trimHeap)
    : QObject(parent),
      profile_(std::move(profile)),
      command_(std::move(command)),
      runner_(std::move(runner)),
      trimHeap_(trimHeap ? std::move(trimHeap) : HeapTrim(tirko::trimHeap)) {
    // An empty runner falls back to ScriptedRunner::run with the same arguments.
    if (!runner_) {
        runner_ = [](VPNProfile p, std::vector<ScriptedRunner::Forward> forwards, std::vector<std::string> arguments,
                     double timeout, ScriptedRunner::Completion done) {
            ScriptedRunner::run(std::move(p), std::move(forwards), std::move(arguments), timeout, std::move(done));
        };
    }
}

void CommandRunController::runCommand() {
    // A click during a run is ignored; only applyResult clears the flag.
    if (isRunning_)
        return;
    // The old result is cleared before the checks, so a failed check shows only its own banner.
    errorBanner_.reset();
    output_.clear();
    exitCode_.reset();

    // The host is trimmed only for this check; command_ is const and keeps the text as typed.
    const std::optional<uint32_t> address = parseIPv4(trimBlanks(command_.targetHost));
    if (!address) {
        errorBanner_ = "Target host must be an IPv4 literal. DNS through the tunnel isn't supported yet.";
        emit changed();
        return;
    }
    if (command_.targetPort < 1 || command_.targetPort > 65535) {
        errorBanner_ = "Target port must be 1–65535.";
        emit changed();
        return;
    }
    // The flag is set and announced before the runner is called, so the view shows "Running…"
    // first.
    isRunning_ = true;
    emit changed();

    ScriptedRunner::Forward forward;
    forward.remoteIP = *address;
    forward.remotePort = static_cast<uint16_t>(command_.targetPort);
    forward.localPort = 0;
    forward.envName = "TARGET";
    // Made here, read only on the main thread: null once this controller is gone. The runner ends on
    // its own thread, which only moves the pointer on (a copy or a release there would touch its
    // count off the main thread).
    QPointer<CommandRunController> self(this);
    // The trim is captured by value, so the completion can still trim after the controller is
    // gone.
    auto done = [self, trim = trimHeap_](std::exception_ptr error, ScriptedRunner::Result result) mutable {
        postToMain([self = std::move(self), trim = std::move(trim), error = std::move(error),
                    result = std::move(result)]() mutable {
            if (self) {
                self->applyResult(error, result);
                return;
            }
            // The sheet closed meanwhile: the output goes, and the memory it took with it.
            { const ScriptedRunner::Result dropped = std::move(result); }
            trim();
        });
    };
    try {
        // The argument list is /bin/sh, -c and the whole command line as one argument, so the
        // shell parses it; the timeout is timeLimit (90).
        runner_(profile_, {forward}, {"/bin/sh", "-c", command_.commandLine}, timeLimit, std::move(done));
    } catch (...) {
        // A runner that throws at once is reported like a failed run, synchronously on this
        // thread.
        applyResult(std::current_exception(), {});
    }
}

void CommandRunController::applyResult(std::exception_ptr error, const ScriptedRunner::Result& result) {
    if (error) {
        errorBanner_ = errorText(error);
    } else {
        output_ = composeRunOutput(result.standardOutput, result.standardError);
        exitCode_ = result.exitCode;
    }
    emit changed();
    // The output is shown with Run still disabled, and the flag goes false one event-loop turn
    // later. With this as context, the lambda is dropped if the controller is deleted first.
    QTimer::singleShot(0, this, [this] {
        isRunning_ = false;
        emit changed();
    });
}

std::string composeRunOutput(const std::string& standardOutput, const std::string& standardError) {
    // For output "a" and error "b" the result is "a\n--- stderr ---\nb".
    if (standardError.empty())
        return standardOutput;
    return standardOutput + "\n--- stderr ---\n" + standardError;
}

std::string runOutputText(const std::string& output, bool running) {
    if (!output.empty())
        return output;
    return running ? "Running…" : "Click Run to execute.";
}

std::string exitCodeText(int32_t code) { return "Exit code: " + formatDecimal(code); }

// Any code other than 0, negative ones included, is red.
SemanticColor exitCodeColor(int32_t code) { return code == 0 ? SemanticColor::green : SemanticColor::red; }

std::string runTargetText(const ScriptedCommand& command, const std::string& profileName) {
    return command.targetHost + ":" + formatDecimal(command.targetPort) + " via " + profileName;
}

}  // namespace tirko
