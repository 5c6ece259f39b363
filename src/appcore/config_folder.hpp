#pragma once

// The application's configuration and data folders and the private files in them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// $XDG_CONFIG_HOME/tirko; ~/.config/tirko when the variable is unset or not absolute, and
// /tmp/tirko when there is no home either.
std::filesystem::path configFolder();

// $XDG_DATA_HOME/tirko; ~/.local/share/tirko when the variable is unset or not absolute, and
// /tmp/tirko when there is no home either.
std::filesystem::path dataFolder();

// Makes `dir` (and its parents) exist, `dir` itself a folder of this user with mode 0700: created
// private, and an existing one tightened. A link or another user's folder is refused, so nobody else
// can reach what we put there. Returns what went wrong, or nothing.
std::optional<std::string> ensurePrivateFolder(const std::filesystem::path& dir);

// Replaces `file` whole with `text`, mode 0600: a new file beside it, synced, then renamed over it,
// so a reader or a crash sees the old file or the new one, never a part. The folder must exist.
// Returns what went wrong, or nothing.
std::optional<std::string> replaceFilePrivately(const std::filesystem::path& file, std::string_view text);

// Writes `text` to `file`, mode 0600, synced, only when nothing has that name yet. Returns 0, or the
// error number (EEXIST when the name is taken; a file left part-written by an error is removed).
int createFilePrivately(const std::filesystem::path& file, std::string_view text);

}  // namespace tirko
