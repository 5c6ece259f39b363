#pragma once

// The application's configuration and data folders and the private files in them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
// A link in the file's place is written through: the file it leads to is replaced the same way, in
// that file's own folder, and the link stays. Returns what went wrong, or nothing.
std::optional<std::string> replaceFilePrivately(const std::filesystem::path& file, std::string_view text);

// Removes the new files that replaces of `file` interrupted between write and rename left beside it
// (each a whole copy of what was being saved): regular files named as replaceFilePrivately names
// them, last changed before this process started; a newer one may be another process's write under
// way. Failures are ignored. Returns how many it removed.
int removeInterruptedReplacements(const std::filesystem::path& file);

// Writes `text` to `file`, mode 0600, synced, only when nothing has that name yet. Returns 0, or the
// error number (EEXIST when the name is taken; a file left part-written by an error is removed).
int createFilePrivately(const std::filesystem::path& file, std::string_view text);

// The whole of `file`, or the error number that stopped the read (ENOENT when nothing has its name,
// EISDIR when a folder has it).
std::variant<std::string, int> readWholeFile(const std::filesystem::path& file);

// Keeps `text` (a damaged file's bytes) beside `file` under the first free name of
// "<name>.unreadable", ".unreadable.2", ...: an earlier copy, or whatever else holds its name, is
// never replaced. A copy there that holds the same bytes already is kept as it is, so the same
// damage found again is kept once. Returns the copy's path, or what went wrong.
std::variant<std::filesystem::path, std::string> keepAsideAsUnreadable(const std::filesystem::path& file,
                                                                       std::string_view text);

// A failure these functions report with the system's reason first and the path once, for a line a
// reader may see cut short: "Cannot write <path>: Read-only file system" reads "Read-only file
// system: cannot write <path>". One without such a reason is given as it is.
std::string reasonFirst(std::string_view failure);

// Moves what holds `file`'s name (a folder where a file belongs, say) whole to the first free name of
// the same kind, so that the name is free again and nothing is lost. Returns the new path, or what
// went wrong.
std::variant<std::filesystem::path, std::string> moveAsideAsUnreadable(const std::filesystem::path& file);

}  // namespace tirko
