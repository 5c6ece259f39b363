#pragma once

// The user's settings, keyed by name, with their types kept: a Boolean never reads as the text
// "yes", a list stays a list of texts, data stays bytes. Safe from any thread.

#include "support/bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tirko {

using SettingValue = std::variant<bool, int64_t, double, std::string, std::vector<std::string>, Bytes>;

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    SettingsStore(const SettingsStore&) = delete;

    // The application's settings: the JSON file at JsonFileSettingsStore::defaultPath().
    static SettingsStore& standard();

    SettingsStore& operator=(const SettingsStore&) = delete;

    std::optional<SettingValue> value(std::string_view key) const;
    bool contains(std::string_view key) const { return value(key).has_value(); }
    void set(std::string_view key, SettingValue value);
    void remove(std::string_view key);

    // Each gives the value only when it is stored with that type.
    std::optional<bool> boolValue(std::string_view key) const { return as<bool>(key); }
    std::optional<int64_t> integerValue(std::string_view key) const { return as<int64_t>(key); }
    std::optional<double> doubleValue(std::string_view key) const { return as<double>(key); }
    std::optional<std::string> stringValue(std::string_view key) const { return as<std::string>(key); }
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const {
        return as<std::vector<std::string>>(key);
    }
    std::optional<Bytes> data(std::string_view key) const { return as<Bytes>(key); }

    // What keeps the store's file from being read or saved, for the user to hear of. A store
    // without a file has none.
    struct Trouble {
        std::filesystem::path file;
        // The file found at start could not be read (whole): where it is kept, beside the file once
        // a save has copied it there, the file itself until then (or for good, when it is never
        // replaced). None once the user has heard of it (acknowledgeUnreadable).
        std::optional<std::filesystem::path> unreadableKeptAt;
        // Why the last save failed; none once a save succeeds.
        std::optional<std::string> saveFailure;

        bool operator==(const Trouble&) const = default;
    };
    Trouble trouble() const;
    // The user has heard of the unreadable file: it is not said again in this run.
    void acknowledgeUnreadable();
    // Called whenever trouble() may have changed, on the thread that changed it and inside the
    // store's lock, so it may only hand the news on (postToMain), never use the store. One at a
    // time; an empty function stops it.
    void setTroubleObserver(std::function<void()> observer);

protected:
    SettingsStore() = default;
    using Values = std::map<std::string, SettingValue, std::less<>>;
    // Called under the store's lock after every change; a failure is the implementation's to log
    // and to report through setTrouble.
    virtual void persist(const Values&) {}
    // For the constructors of implementations that load stored values.
    void replaceAll(Values values);
    // Under the store's lock (in persist), or in a constructor.
    const Trouble& heldTrouble() const { return trouble_; }
    void setTrouble(Trouble trouble);

private:
    template <class T>
    std::optional<T> as(std::string_view key) const {
        auto v = value(key);
        if (!v) return std::nullopt;
        if (auto* typed = std::get_if<T>(&*v)) return std::move(*typed);
        return std::nullopt;
    }

    mutable std::mutex lock_;
    Values values_;
    Trouble trouble_;
    bool unreadableAcknowledged_ = false;
    std::function<void()> troubleObserver_;
};

// Settings that live only as long as the object (tests, and a fallback).
class MemorySettingsStore final : public SettingsStore {
public:
    MemorySettingsStore() = default;
};

// Settings in one JSON file, rewritten whole on every change by an atomic replace (a new file beside
// it, then rename), so a crash leaves either the old or the new file. The file is 0600 and its
// folder 0700.
// A file that does not decode, or holds values the store can't represent, is logged and the store
// starts with what it could read; before the first write replaces it, its original bytes are copied
// aside to "<name>.unreadable" (then ".unreadable.2", ... : an earlier copy is never replaced, and
// the same bytes found again, in a file that can't be replaced, are not copied twice). A file that
// exists but cannot be opened or read is logged and never replaced: changes then stay in memory.
// Both, and every save that fails, are reported as the store's trouble() too; a failing save is
// logged when it starts to fail.
class JsonFileSettingsStore final : public SettingsStore {
public:
    explicit JsonFileSettingsStore(std::filesystem::path file);

    // settings.json in configFolder().
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const { return file_; }

protected:
    void persist(const Values& values) override;

private:
    std::filesystem::path file_;
    bool unopenable_ = false;             // exists but could not be read: never replaced
    std::optional<std::string> original_;  // what was read, while it is not yet kept aside
};

// The JSON text of a set of settings, and back; data values are {"data": "<base64>"}. Values of
// another shape are left out when reading; their keys go to `leftOut` when given.
std::string encodeSettings(const std::map<std::string, SettingValue, std::less<>>& values);
std::optional<std::map<std::string, SettingValue, std::less<>>> decodeSettings(
    std::string_view text, std::vector<std::string>* leftOut = nullptr);

}  // namespace tirko
