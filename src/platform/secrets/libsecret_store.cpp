/*
 * Implements the secret store over the desktop's Secret Service through libsecret's D-Bus path
 * calls, which never prompt the user. Each public call takes the mutex and opens a fresh Session,
 * connecting with an encrypted session, then works on object paths. find, update and remove first
 * search by attributes, which splits matches into unlocked and locked paths; only unlocked ones
 * are read, overwritten or deleted, and locked-only matches answer "locked". add goes to the
 * default collection only when it exists and is unlocked. GError results are mapped to statuses by
 * statusFor, and GLib-owned objects are released through unique_ptr deleters.
 */
#include "platform/secrets/libsecret_store.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

// The D-Bus path calls let us see locked and unlocked matches apart and never trigger an
// unlock prompt; they are part of libsecret's "subject to change" set.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <memory>
#include <vector>

namespace tirko {
namespace {

// Interface names used where Session calls D-Bus directly on the service's connection.
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kLockedErrorName = "org.freedesktop.Secret.Error.IsLocked";

// Deleters that let unique_ptr release each GLib or libsecret object with its own unref or free
// call.
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
    void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};
struct ValueUnref {
    void operator()(SecretValue* p) const { secret_value_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* p) const { g_variant_unref(p); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using StringPtr = std::unique_ptr<gchar, GFree>;

// Holds the GError a GLib call may set through out() and frees it when the slot goes out of scope.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (error_) g_error_free(error_);
    }
    GError** out() { return &error_; }
    GError* get() const { return error_; }

private:
    GError* error_ = nullptr;
};

// Maps a failed call to a status. The error text describes the D-Bus conversation, never item
// data, so it may go to the debug log.
SecretStatus statusFor(const GError* error, const char* call) {
    // A failure with no error attached counts as "other" with code 0.
    if (!error) return SecretStatus::other(0);
    // The D-Bus error name sent by the service, when the error came from it; null otherwise.
    StringPtr remote(g_dbus_error_get_remote_error(error));
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        (remote && std::string_view(remote.get()) == kLockedErrorName))
        return SecretStatus::locked();
    // Each of these means the call was sent but no reply came in time.
    const bool timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
    log::app("Keyring")->debug("Secret Service {} failed: {} ({} {})", call, error->message,
                                g_quark_to_string(error->domain), error->code);
    return timedOut ? SecretStatus::noAnswer(error->code) : SecretStatus::other(error->code);
}

// For service "sync" with no access group the schema is "sync.Legacy", so legacy and current items
// never match each other.
std::string schemaName(const SecretItemKey& key) {
    return key.accessGroup ? key.service : key.service + ".Legacy";
}

HashPtr attributesFor(const SecretItemKey& key) {
    // The table owns copies of both names and values; g_free releases them with it.
    HashPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    auto put = [&](const char* name, const std::string& value) {
        g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.c_str()));
    };
    put("xdg:schema", schemaName(key));
    put("service", key.service);
    put("account", key.account);
    if (key.accessGroup) put("access-group", *key.accessGroup);
    return table;
}

ValuePtr valueFor(const std::string& data) {
    // Data that is valid UTF-8 is stored as text/plain, anything else as opaque bytes.
    const char* type = text::isValidUTF8(data) ? "text/plain" : "application/octet-stream";
    return ValuePtr(secret_value_new(data.data(), static_cast<gssize>(data.size()), type));
}

// Object paths returned by one search, split by whether the item is unlocked.
struct Matches {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

// open must succeed before any other call, because they all go through service_.
class Session {
public:
    // Connects (libsecret keeps one connection per process) and opens an encrypted session.
    SecretStatus open() {
        ErrorSlot error;
        // SECRET_SERVICE_OPEN_SESSION asks for the secret transfer session as part of connecting.
        service_.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
        if (!service_) return statusFor(error.get(), "connect");
        return SecretStatus::ok();
    }

    // Matches every collection, locked or not, without unlocking anything; paths are appended to
    // out.
    SecretStatus search(const SecretItemKey& key, Matches& out) {
        HashPtr attributes = attributesFor(key);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        ErrorSlot error;
        if (!secret_service_search_for_dbus_paths_sync(service_.get(), nullptr, attributes.get(), nullptr,
                                                       &unlocked, &locked, error.out()))
            return statusFor(error.get(), "search");
        // Either array may be null when there are no matches of that kind.
        for (gchar** p = unlocked; p && *p; ++p) out.unlocked.emplace_back(*p);
        for (gchar** p = locked; p && *p; ++p) out.locked.emplace_back(*p);
        g_strfreev(unlocked);
        g_strfreev(locked);
        return SecretStatus::ok();
    }

    SecretStatus getSecret(const std::string& path, std::string& data) {
        ErrorSlot error;
        ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service_.get(), path.c_str(), nullptr, error.out()));
        if (!value) return statusFor(error.get(), "read");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // A value with no bytes reads as empty data.
        data.assign(bytes ? bytes : "", bytes ? length : 0);
        return SecretStatus::ok();
    }

    SecretStatus setSecret(const std::string& path, const std::string& data) {
        ValuePtr value = valueFor(data);
        // Wraps the value in the session's encrypted form for the D-Bus call below.
        GVariant* encoded = secret_service_encode_dbus_secret(service_.get(), value.get());
        if (!encoded) return SecretStatus::other(0);
        ErrorSlot error;
        // SetSecret is called on the item's path over the service's own connection; NO_AUTO_START
        // keeps a stopped service from being launched, and -1 leaves the D-Bus default timeout.
        VariantPtr reply(g_dbus_connection_call_sync(connection(), busName(), path.c_str(), kItemInterface, "SetSecret",
                                                     g_variant_new("(@(oayays))", encoded), G_VARIANT_TYPE("()"),
                                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, error.out()));
        if (!reply) return statusFor(error.get(), "update");
        return SecretStatus::ok();
    }

    // Deletes the item at this path without a prompt.
    SecretStatus deleteItem(const std::string& path) {
        ErrorSlot error;
        if (!secret_service_delete_item_dbus_path_sync(service_.get(), path.c_str(), nullptr, error.out()))
            return statusFor(error.get(), "delete");
        return SecretStatus::ok();
    }

    // The default collection, when there is one and it is unlocked.
    SecretStatus defaultCollection(std::string& path) {
        ErrorSlot error;
        // A null result with no error means the service has no "default" alias.
        StringPtr found(secret_service_read_alias_dbus_path_sync(service_.get(), "default", nullptr, error.out()));
        if (error.get()) return statusFor(error.get(), "read alias");
        // No default collection: making one would need the user; report it as missing.
        if (!found) return SecretStatus::other(SECRET_ERROR_NO_SUCH_OBJECT);
        path = found.get();

        ErrorSlot propertyError;
        // Reads the collection's Locked property, which must be a boolean.
        VariantPtr reply(g_dbus_connection_call_sync(
            connection(), busName(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, propertyError.out()));
        if (!reply) return statusFor(propertyError.get(), "collection state");
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        VariantPtr locked(inner);
        // Any other type is treated as a protocol error.
        if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN)) return SecretStatus::other(SECRET_ERROR_PROTOCOL);
        return g_variant_get_boolean(locked.get()) ? SecretStatus::locked() : SecretStatus::ok();
    }

    // Builds the item's properties: a label and the same attributes a search uses, so the new item
    // is found by later calls.
    SecretStatus createItem(const std::string& collection, const SecretItemKey& key, const std::string& data) {
        HashPtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                                 reinterpret_cast<GDestroyNotify>(g_variant_unref)));
        // Service "sync" and account "main" give the label "sync main".
        std::string label = key.service + " " + key.account;
        g_hash_table_insert(properties.get(), g_strdup("org.freedesktop.Secret.Item.Label"),
                            g_variant_ref_sink(g_variant_new_string(label.c_str())));
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        HashPtr attributes = attributesFor(key);
        GHashTableIter iter;
        gpointer name;
        gpointer value;
        g_hash_table_iter_init(&iter, attributes.get());
        while (g_hash_table_iter_next(&iter, &name, &value))
            g_variant_builder_add(&builder, "{ss}", static_cast<const char*>(name), static_cast<const char*>(value));
        g_hash_table_insert(properties.get(), g_strdup("org.freedesktop.Secret.Item.Attributes"),
                            g_variant_ref_sink(g_variant_builder_end(&builder)));

        ValuePtr secret = valueFor(data);
        ErrorSlot error;
        // SECRET_ITEM_CREATE_REPLACE replaces an item with the same attributes instead of adding a
        // second one.
        StringPtr path(secret_service_create_item_dbus_path_sync(service_.get(), collection.c_str(), properties.get(),
                                                                 secret.get(), SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                                 error.out()));
        if (!path) return statusFor(error.get(), "add");
        return SecretStatus::ok();
    }

private:
    // Both come from the service proxy, so direct calls reach the same bus and name libsecret
    // uses.
    GDBusConnection* connection() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())); }
    const char* busName() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service_.get())); }

    ServicePtr service_;
};

}  // namespace

// Reads the first unlocked match; with only locked matches it answers locked, with none notFound.
SecretStore::Found LibsecretStore::find(const SecretItemKey& key) {
    std::lock_guard lock(mutex_);
    Session session;
    Matches matches;
    if (auto s = session.open(); !s.isOk()) return {s, {}};
    if (auto s = session.search(key, matches); !s.isOk()) return {s, {}};
    if (!matches.unlocked.empty()) {
        Found found{SecretStatus::ok(), {}};
        found.status = session.getSecret(matches.unlocked.front(), found.data);
        // A failed read leaves no partial data behind.
        if (!found.status.isOk()) found.data.clear();
        return found;
    }
    return {matches.locked.empty() ? SecretStatus::notFound() : SecretStatus::locked(), {}};
}

// Overwrites every unlocked match; the first failure stops the loop with earlier items already
// changed.
SecretStatus LibsecretStore::update(const SecretItemKey& key, const std::string& data) {
    std::lock_guard lock(mutex_);
    Session session;
    Matches matches;
    if (auto s = session.open(); !s.isOk()) return s;
    if (auto s = session.search(key, matches); !s.isOk()) return s;
    if (matches.unlocked.empty()) return matches.locked.empty() ? SecretStatus::notFound() : SecretStatus::locked();
    for (const auto& path : matches.unlocked)
        if (auto s = session.setSecret(path, data); !s.isOk()) return s;
    return SecretStatus::ok();
}

// Fails when the default collection is missing, locked or unreadable; nothing is created
// elsewhere.
SecretStatus LibsecretStore::add(const SecretItemKey& key, const std::string& data) {
    std::lock_guard lock(mutex_);
    Session session;
    std::string collection;
    if (auto s = session.open(); !s.isOk()) return s;
    if (auto s = session.defaultCollection(collection); !s.isOk()) return s;
    return session.createItem(collection, key, data);
}

// Deletes every unlocked match, stopping at the first failure; the result is locked when locked
// matches remain even though the unlocked ones are gone.
SecretStatus LibsecretStore::remove(const SecretItemKey& key) {
    std::lock_guard lock(mutex_);
    Session session;
    Matches matches;
    if (auto s = session.open(); !s.isOk()) return s;
    if (auto s = session.search(key, matches); !s.isOk()) return s;
    if (matches.unlocked.empty()) return matches.locked.empty() ? SecretStatus::notFound() : SecretStatus::locked();
    for (const auto& path : matches.unlocked)
        if (auto s = session.deleteItem(path); !s.isOk()) return s;
    // Locked matches stay; deleting them would need the user.
    return matches.locked.empty() ? SecretStatus::ok() : SecretStatus::locked();
}

}  // namespace tirko
