/*
 * Answers each file or text question with the next answer from its own queue, after recording the
 * request. An empty queue and a queued nullopt both come back as nullopt, the way a cancelling
 * user answers.
 */
#include "kit/ui/scripted_choosers.hpp"

namespace tirko::testing::ui {

namespace {
// Copies out before popping: g++ 12 misreads a moved-from optional<QString> as uninitialised.
std::optional<QString> next(std::deque<std::optional<QString>>& queue) {
    if (queue.empty())
        return std::nullopt;
    const bool given = queue.front().has_value();
    const QString value = given ? *queue.front() : QString();
    queue.pop_front();
    if (!given)
        return std::nullopt;
    return value;
}
}  // namespace

std::optional<QString> ScriptedChoosers::chooseFile(QWidget*, const FileRequest& request) {
    // The request is recorded before answering, so a cancelled question still shows in
    // fileRequests().
    fileRequests_.push_back(request);
    return next(files_);
}

std::optional<QString> ScriptedChoosers::promptText(QWidget*, const TextPromptRequest& request) {
    textRequests_.push_back(request);
    return next(texts_);
}

}  // namespace tirko::testing::ui
