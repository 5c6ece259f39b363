/*
 * Keeps the settings map behind one mutex in the base store; each change calls persist under that
 * lock. It converts values to and from JSON, with bytes written as a one-key object holding
 * base64. The file-backed store reads its file once, in the constructor. A missing file gives an
 * empty store, and a file that exists but cannot be read is never written. A file that decodes
 * only in part keeps its raw text in original_ until the first save copies it aside. Each save
 * rewrites the whole file and records any failure as trouble, which wakes the observer only when
 * it differs from what was held.
 */
#include "appcore/settings_store.hpp"

#include "appcore/config_folder.hpp"
#include "support/log.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace tirko {

SettingsStore& SettingsStore::standard() {
    static auto* store = new JsonFileSettingsStore(JsonFileSettingsStore::defaultPath());  // never destroyed
    return *store;
}

std::optional<SettingValue> SettingsStore::value(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void SettingsStore::set(std::string_view key, SettingValue value) {
    std::lock_guard guard(lock_);
    // persist runs after the map is updated and still under the lock, so it sees this change and
    // no concurrent one; a failed save still leaves the value in memory.
    values_.insert_or_assign(std::string(key), std::move(value));
    persist(values_);
}

void SettingsStore::remove(std::string_view key) {
    std::lock_guard guard(lock_);
    auto it = values_.find(key);
    // Removing an absent key saves nothing, so no file is written and no trouble changes.
    if (it == values_.end()) return;
    values_.erase(it);
    persist(values_);
}

void SettingsStore::replaceAll(Values values) {
    std::lock_guard guard(lock_);
    // No persist here, so loading values from a constructor writes nothing back to the file.
    values_ = std::move(values);
}

SettingsStore::Trouble SettingsStore::trouble() const {
    std::lock_guard guard(lock_);
    Trouble trouble = trouble_;
    // Acknowledging hides only the unreadable-file part; a save failure is still reported.
    if (unreadableAcknowledged_) trouble.unreadableKeptAt.reset();
    return trouble;
}

void SettingsStore::acknowledgeUnreadable() {
    std::lock_guard guard(lock_);
    // Nothing unreadable, or already acknowledged, returns without notifying, so the observer
    // hears of the acknowledgement once.
    if (unreadableAcknowledged_ || !trouble_.unreadableKeptAt) return;
    unreadableAcknowledged_ = true;
    if (troubleObserver_) troubleObserver_();
}

void SettingsStore::setTroubleObserver(std::function<void()> observer) {
    std::lock_guard guard(lock_);
    troubleObserver_ = std::move(observer);
}

void SettingsStore::setTrouble(Trouble trouble) {
    // Takes no lock of its own: callers hold it (persist) or are constructors. Equal trouble is
    // dropped, so a save failing again with the same message wakes no one.
    if (trouble == trouble_) return;
    trouble_ = std::move(trouble);
    if (troubleObserver_) troubleObserver_();
}

// --- JSON form ---------------------------------------------------------------------------------

namespace {

nlohmann::json toJson(const SettingValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Bytes>) {
                return {{"data", bytes::base64Encode(v)}};
            } else {
                return v;
            }
        },
        value);
}

std::optional<SettingValue> fromJson(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::boolean: return j.get<bool>();
        case nlohmann::json::value_t::number_integer: return j.get<int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            auto u = j.get<uint64_t>();
            // The parser gives non-negative integers this type, so 5 becomes int64 5, while
            // 9223372036854775808 (one past INT64_MAX) would not fit and its key is left out.
            if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<int64_t>(u);
        }
        case nlohmann::json::value_t::number_float: return j.get<double>();
        case nlohmann::json::value_t::string: return j.get<std::string>();
        case nlohmann::json::value_t::array: {
            std::vector<std::string> texts;
            for (const auto& item : j) {
                // One non-text item rejects the whole list: ["a", 1] is left out, not shortened to
                // ["a"].
                if (!item.is_string()) return std::nullopt;
                texts.push_back(item.get<std::string>());
            }
            return texts;
        }
        case nlohmann::json::value_t::object: {
            // Only an object with exactly one string member "data" is bytes; {"data": "..", "x":
            // 1} is left out.
            if (j.size() != 1 || !j.contains("data") || !j["data"].is_string()) return std::nullopt;
            auto data = bytes::base64Decode(j["data"].get<std::string>());
            if (!data) return std::nullopt;
            return *data;
        }
        default: return std::nullopt;
    }
}

auto settingsLog() { return log::app("Settings"); }

}  // namespace

std::string encodeSettings(const std::map<std::string, SettingValue, std::less<>>& values) {
    nlohmann::json j = nlohmann::json::object();
    // std::map gives keys in sorted order, so the same values always produce the same text.
    for (const auto& [key, value] : values) j[key] = toJson(value);
    // Invalid UTF-8 in a text is replaced rather than failing the whole file.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::map<std::string, SettingValue, std::less<>>> decodeSettings(std::string_view text,
                                                                              std::vector<std::string>* leftOut) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    // A parse error yields a discarded value instead of throwing; a top-level array or number also
    // counts as undecodable.
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    std::map<std::string, SettingValue, std::less<>> values;
    for (const auto& [key, item] : j.items()) {
        if (auto value = fromJson(item)) {
            values.emplace(key, std::move(*value));
        } else if (leftOut) {
            leftOut->push_back(key);
        }
    }
    return values;
}

// --- the file ----------------------------------------------------------------------------------

std::filesystem::path JsonFileSettingsStore::defaultPath() { return configFolder() / "settings.json"; }

JsonFileSettingsStore::JsonFileSettingsStore(std::filesystem::path file) : file_(std::move(file)) {
    if (const int removed = removeInterruptedReplacements(file_))
        settingsLog()->info("removed {} unfinished save(s) of {} left by an earlier run", removed, file_.string());
    auto read = readWholeFile(file_);
    if (const int* error = std::get_if<int>(&read)) {
        // A missing file or folder leaves the store empty with no trouble, so the first save
        // creates the file.
        if (*error == ENOENT || *error == ENOTDIR) return;  // nothing stored yet (or no folder to hold it)
        // It may hold everything the user has; a write would replace it unseen.
        unopenable_ = true;
        settingsLog()->error("settings file {} cannot be read ({}); starting with no settings and leaving it as it is",
                             file_.string(), std::strerror(*error));
        // The file itself is where its contents are kept, since it is never replaced or copied
        // aside.
        setTrouble({file_, file_, std::nullopt});
        return;
    }
    auto& text = std::get<std::string>(read);
    std::vector<std::string> leftOut;
    auto values = decodeSettings(text, &leftOut);
    if (!values) {
        settingsLog()->error("settings file {} is not readable; starting with no settings", file_.string());
        original_ = std::move(text);
        setTrouble({file_, file_, std::nullopt});
        return;
    }
    // Partial read: the readable values are still loaded below, but the full text is kept so a
    // save does not silently drop the left-out keys.
    if (!leftOut.empty()) {
        std::string keys;
        for (const auto& key : leftOut) keys += (keys.empty() ? "\"" : ", \"") + key + "\"";
        settingsLog()->error("settings file {} has values it cannot read, left out: {}", file_.string(), keys);
        original_ = std::move(text);
        setTrouble({file_, file_, std::nullopt});
    }
    replaceAll(std::move(*values));
}

void JsonFileSettingsStore::persist(const Values& values) {
    // Starts from the held trouble so unreadableKeptAt carries over between saves.
    Trouble trouble = heldTrouble();
    trouble.file = file_;
    if (unopenable_) {
        settingsLog()->error("settings not saved: {} could not be read and is left as it is", file_.string());
        trouble.saveFailure = file_.string() + " could not be read and is left as it is";
        setTrouble(std::move(trouble));
        return;
    }
    auto error = ensurePrivateFolder(file_.parent_path());
    // original_ is reset after a successful copy, so the copy aside happens once and later saves
    // go straight to replacing.
    if (!error && original_) {
        auto kept = keepAsideAsUnreadable(file_, *original_);
        if (const auto* aside = std::get_if<std::filesystem::path>(&kept)) {
            settingsLog()->error("settings file {} was not fully readable; its original is kept at {}",
                                 file_.string(), aside->string());
            original_.reset();
            trouble.unreadableKeptAt = *aside;
        } else {
            // The file is then not replaced, and the next save tries the copy again because
            // original_ is still set.
            error = std::get<std::string>(kept);  // no copy, no replacing
        }
    }
    if (!error) error = replaceFilePrivately(file_, encodeSettings(values));
    // Every change saves: a failure that stays is logged when it starts, not at each change.
    if (error && error != trouble.saveFailure) settingsLog()->error("settings not saved: {}", *error);
    trouble.saveFailure = error;
    setTrouble(std::move(trouble));
}

}  // namespace tirko
