#pragma once

// Choosers that answer from a script: each question takes the next queued answer; with nothing
// queued it answers as a cancelling user would. Every question is recorded.

#include "views/choosers.hpp"

#include <deque>
#include <optional>
#include <vector>

namespace tirko::testing::ui {

class ScriptedChoosers final : public Choosers {
public:
    // none = the user cancels.
    void queueFile(std::optional<QString> path) { files_.push_back(std::move(path)); }
    void queueText(std::optional<QString> text) { texts_.push_back(std::move(text)); }

    std::optional<QString> chooseFile(QWidget* parent, const FileRequest& request) override;
    std::optional<QString> promptText(QWidget* parent, const TextPromptRequest& request) override;

    const std::vector<FileRequest>& fileRequests() const { return fileRequests_; }
    const std::vector<TextPromptRequest>& textRequests() const { return textRequests_; }

private:
    std::deque<std::optional<QString>> files_;
    std::deque<std::optional<QString>> texts_;
    std::vector<FileRequest> fileRequests_;
    std::vector<TextPromptRequest> textRequests_;
};

}  // namespace tirko::testing::ui
