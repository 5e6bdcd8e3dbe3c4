// The Secret Service (org.freedesktop.secrets) through libsecret.
//
// After a failure that shows the service or the bus has gone, the service proxy is dropped and
// the next call opens a new one, so a restarted keyring daemon is found again.

// The calls by D-Bus path (secret-paths.h): a search that needs no item proxies.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <string_view>

#include "keychain_internal.h"
#include "plat/keychain.h"
#include "plat/keychain_schema.h"

namespace plat::keychain {

namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

GHashTable* toTable(const SecretStore::AttributeMap& attributes) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [name, value] : attributes) {
        g_hash_table_insert(table, g_strdup(name.c_str()), g_strdup(value.c_str()));
    }
    return table;
}

// Whether `error` shows that the bus or the service went away (rather than a refused request).
bool isDisconnection(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
               error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_DISCONNECTED ||
               error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_TIMEOUT;
    }
    return error->domain == G_IO_ERROR &&
           (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_BROKEN_PIPE ||
            error->code == G_IO_ERROR_CONNECTION_CLOSED);
}

// Whether a disconnection error shows that the request never reached a live service.
bool neverReached(const GError* error) {
    return !(error->domain == G_DBUS_ERROR &&
             (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT));
}

// libsecret's *_sync calls each run on a main context of their own, which the objects they make
// keep (the found items' D-Bus proxies subscribe to signals on it). Releasing such an object posts
// its clean-up to that context, which nothing runs any more: every call left its context, items
// and clean-ups behind. So the store makes its calls asynchronously on one context of its own,
// which it runs while a call waits and until the clean-ups are done.
class PrivateContext {
  public:
    PrivateContext() : context_(g_main_context_new()) {}
    ~PrivateContext() {
        runPending();
        g_main_context_unref(context_);
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;

    // Runs `start(callback, data)` with this context as the thread's default, waits for its
    // result and hands it to `finish`; then runs what the call and `finish` left to do (signals
    // for the service's proxy that came meanwhile included). The caller serialises calls.
    template <typename Start, typename Finish>
    auto call(Start&& start, Finish&& finish) {
        return callTogether(
            {std::function<void(GAsyncReadyCallback, gpointer)>(start)},
            [&](const std::vector<GAsyncResult*>& results) { return finish(results.front()); });
    }

    // The same with several calls under way at once (one wait for all, rather than one after
    // another): `finish` gets their results in the order of `starts`.
    template <typename Finish>
    auto callTogether(const std::vector<std::function<void(GAsyncReadyCallback, gpointer)>>& starts,
                      Finish&& finish) {
        g_main_context_push_thread_default(context_);
        std::vector<GAsyncResult*> results(starts.size(), nullptr);
        for (std::size_t i = 0; i < starts.size(); ++i) {
            starts[i](
                +[](GObject*, GAsyncResult* r, gpointer out) {
                    *static_cast<GAsyncResult**>(out) = G_ASYNC_RESULT(g_object_ref(r));
                },
                static_cast<gpointer>(&results[i]));
        }
        // D-Bus calls end by their own time-out, so this ends.
        while (std::find(results.begin(), results.end(), nullptr) != results.end()) {
            g_main_context_iteration(context_, TRUE);
        }
        auto value = finish(results);
        for (GAsyncResult* result : results) {
            g_object_unref(result);
        }
        runPending();
        g_main_context_pop_thread_default(context_);
        return value;
    }

    // Runs what is ready (the clean-ups of released proxies). Bounded: a clean-up posts no
    // further work of its own.
    void runPending() {
        for (int i = 0; i < 10000 && g_main_context_iteration(context_, FALSE); ++i) {
        }
    }

  private:
    GMainContext* context_;
};

class SecretServiceStore final : public SecretStore {
    // One connection to the service: its proxy and the context its calls run on. A call holds a
    // lane for its whole length.
    struct Lane {
        ~Lane() { drop(); }
        void drop() {
            if (service != nullptr) {
                g_object_unref(service);
                service = nullptr;
            }
        }
        std::mutex mutex;
        // The service's proxy, dropped in the destructor's body, posts its clean-up here; the
        // context runs it as it goes.
        PrivateContext context;
        SecretService* service = nullptr;
    };

  public:
    Status search(const AttributeMap& match, std::vector<Stored>* out) override {
        return run([&](Lane& lane, GError** error) -> Status {
            GHashTable* table = toTable(match);
            Status status = errSecSuccess;
            std::vector<std::string> paths;
            if (unlockedPaths(lane, table, &paths, error)) {
                status = readUnlocked(lane, paths, out, error);
            } else if (*error == nullptr) {
                status = searchWithItems(lane, table, out, error);
            }
            g_hash_table_unref(table);
            if (*error != nullptr) {
                return errSecIO;
            }
            return status;
        });
    }

    void searchEach(const std::vector<AttributeMap>& matches, std::vector<Status>* statuses,
                    std::vector<std::vector<Stored>>* out) override {
        const Status status = run([&](Lane& lane, GError** error) -> Status {
            // A round run again on a new service starts afresh.
            statuses->assign(matches.size(), errSecSuccess);
            out->assign(matches.size(), {});
            std::vector<GHashTable*> tables;
            for (const auto& match : matches) {
                tables.push_back(toTable(match));
            }
            // One round of searches, then one read of every unlocked item they found; a search
            // that matched a locked item takes the unlocking search of its own.
            std::vector<std::optional<std::vector<std::string>>> found;
            unlockedPathsEach(lane, tables, &found, error);
            std::vector<std::string> paths;
            for (const auto& each : found) {
                for (const auto& path : each.value_or(std::vector<std::string>{})) {
                    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
                        paths.push_back(path);
                    }
                }
            }
            std::vector<std::optional<Stored>> read;
            if (*error == nullptr) {
                readByPath(lane, paths, &read, error);
            }
            for (std::size_t i = 0; i < matches.size() && *error == nullptr; ++i) {
                if (!found[i]) {
                    (*statuses)[i] = searchWithItems(lane, tables[i], &(*out)[i], error);
                    continue;
                }
                for (const auto& path : *found[i]) {
                    const auto at = static_cast<std::size_t>(
                        std::find(paths.begin(), paths.end(), path) - paths.begin());
                    if (read[at]) {
                        (*out)[i].push_back(*read[at]);
                    }
                }
            }
            for (GHashTable* table : tables) {
                g_hash_table_unref(table);
            }
            return *error != nullptr ? errSecIO : errSecSuccess;
        });
        if (status != errSecSuccess) {
            statuses->assign(matches.size(), status);
            out->assign(matches.size(), {});
        }
    }

    Status find(const AttributeMap& match) override {
        return run([&](Lane& lane, GError** error) -> Status {
            GHashTable* table = toTable(match);
            Status status = errSecSuccess;
            std::vector<std::string> paths;
            if (unlockedPaths(lane, table, &paths, error)) {
                status = paths.empty() ? errSecItemNotFound : errSecSuccess;
            } else if (*error == nullptr) {
                // A locked item matched: what the unlocking search finds.
                std::vector<Stored> found;
                status = searchWithItems(lane, table, &found, error);
                if (status == errSecSuccess && found.empty()) {
                    status = errSecItemNotFound;
                }
            }
            g_hash_table_unref(table);
            if (*error != nullptr) {
                return errSecIO;
            }
            return status;
        });
    }

    // The unlocked items' attributes and secrets; errSecInteractionNotAllowed when only locked
    // ones matched.
    static Status collect(GList* items, std::vector<Stored>* out) {
        Status status = errSecSuccess;
        for (GList* l = items; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                status = errSecInteractionNotAllowed;
                continue;
            }
            Stored stored;
            GHashTable* attributes = secret_item_get_attributes(item);
            GHashTableIter it;
            gpointer key = nullptr;
            gpointer value = nullptr;
            g_hash_table_iter_init(&it, attributes);
            while (g_hash_table_iter_next(&it, &key, &value)) {
                addAttribute(stored, static_cast<const char*>(key),
                             static_cast<const char*>(value));
            }
            g_hash_table_unref(attributes);
            std::sort(stored.attributes.begin(), stored.attributes.end());
            if (SecretValue* secret = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(secret, &length);
                stored.secret.assign(bytes, bytes + length);
                secret_value_unref(secret);
            }
            out->push_back(std::move(stored));
        }
        return out->empty() ? status : errSecSuccess;
    }

    Status store(const AttributeMap& attributes, const std::string& label,
                 const Data& secret) override {
        return run([&](Lane& lane, GError** error) -> Status {
            SecretService* service = lane.service;
            GHashTable* table = toTable(attributes);
            SecretValue* value =
                secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                 static_cast<gssize>(secret.size()), "application/octet-stream");
            const gboolean ok = lane.context.call(
                [&](GAsyncReadyCallback done, gpointer data) {
                    secret_service_store(service, schema::secretSchema(), table,
                                         SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                         done, data);
                },
                [&](GAsyncResult* result) {
                    return secret_service_store_finish(service, result, error);
                });
            secret_value_unref(value);
            g_hash_table_unref(table);
            return ok ? errSecSuccess : errSecIO;
        });
    }

    Status clear(const AttributeMap& match) override {
        return run([&](Lane& lane, GError** error) -> Status {
            SecretService* service = lane.service;
            GHashTable* table = toTable(match);
            const gboolean removed = lane.context.call(
                [&](GAsyncReadyCallback done, gpointer data) {
                    secret_service_clear(service, schema::secretSchema(), table, nullptr, done,
                                         data);
                },
                [&](GAsyncResult* result) {
                    return secret_service_clear_finish(service, result, error);
                });
            g_hash_table_unref(table);
            if (*error != nullptr) {
                return errSecIO;
            }
            return removed ? errSecSuccess : errSecItemNotFound;
        });
    }

  private:
    // Every item that matches, when none of them is locked (the case of every read while the
    // user's keyring is open): one SearchItems call. False, with `error` clear, when a locked
    // item matched (it needs the unlocking search), or with `error` set when the call failed.
    bool unlockedPaths(Lane& lane, GHashTable* table, std::vector<std::string>* paths,
                       GError** error) {
        std::vector<std::optional<std::vector<std::string>>> found;
        unlockedPathsEach(lane, {table}, &found, error);
        if (*error != nullptr || !found.front()) {
            return false;
        }
        *paths = std::move(*found.front());
        return true;
    }

    // unlockedPaths() of each table, the SearchItems calls under way together: (*found)[i] the
    // paths for tables[i], nullopt when a locked item matched it (or the calls failed, `error`
    // set).
    void unlockedPathsEach(Lane& lane, const std::vector<GHashTable*>& tables,
                           std::vector<std::optional<std::vector<std::string>>>* found,
                           GError** error) {
        SecretService* service = lane.service;
        found->assign(tables.size(), std::nullopt);
        std::vector<std::function<void(GAsyncReadyCallback, gpointer)>> starts;
        for (GHashTable* table : tables) {
            starts.emplace_back([service, table](GAsyncReadyCallback done, gpointer data) {
                secret_service_search_for_dbus_paths(service, schema::secretSchema(), table,
                                                     nullptr, done, data);
            });
        }
        lane.context.callTogether(starts, [&](const std::vector<GAsyncResult*>& results) {
            for (std::size_t i = 0; i < results.size(); ++i) {
                gchar** unlocked = nullptr;
                gchar** locked = nullptr;
                GError* failure = nullptr;
                secret_service_search_for_dbus_paths_finish(service, results[i], &unlocked, &locked,
                                                            &failure);
                if (failure != nullptr) {
                    if (*error == nullptr) {
                        *error = failure;
                    } else {
                        g_error_free(failure);
                    }
                } else if (locked == nullptr || locked[0] == nullptr) {
                    auto& paths = (*found)[i].emplace();
                    for (gchar** path = unlocked; path != nullptr && *path != nullptr; ++path) {
                        paths.emplace_back(*path);
                    }
                }
                g_strfreev(unlocked);
                g_strfreev(locked);
            }
            return 0;
        });
        if (*error != nullptr) {
            found->assign(tables.size(), std::nullopt);
        }
    }

    // The attributes and secrets of unlocked items by their paths: the secrets in one GetSecrets
    // call through the service's session, each item's attributes in one property read. Neither
    // makes an item proxy, which would subscribe to the item's signals and be released again
    // (four more calls an item). GetSecrets is called here and its answer decoded by the
    // service's session: libsecret's own call for it never frees the reply (the secrets'
    // message, kilobytes at every read).
    Status readUnlocked(Lane& lane, const std::vector<std::string>& paths, std::vector<Stored>* out,
                        GError** error) {
        std::vector<std::optional<Stored>> read;
        readByPath(lane, paths, &read, error);
        if (*error != nullptr) {
            return errSecIO;
        }
        for (auto& stored : read) {
            if (stored) {
                out->push_back(std::move(*stored));
            }
        }
        return errSecSuccess;
    }

    // The same, (*read)[i] the item at paths[i] (nullopt when it went away meanwhile).
    void readByPath(Lane& lane, const std::vector<std::string>& paths,
                    std::vector<std::optional<Stored>>* read, GError** error) {
        SecretService* service = lane.service;
        read->assign(paths.size(), std::nullopt);
        if (paths.empty()) {
            return;
        }
        std::vector<const gchar*> pathList;
        for (const auto& path : paths) {
            pathList.push_back(path.c_str());
        }
        pathList.push_back(nullptr);
        const gchar* session = sessionPath(lane, error);
        if (session == nullptr) {
            return;
        }
        GDBusProxy* proxy = G_DBUS_PROXY(service);
        GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
        const gchar* name = g_dbus_proxy_get_name(proxy);
        std::vector<std::function<void(GAsyncReadyCallback, gpointer)>> starts;
        starts.emplace_back([&](GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_call(connection, name, g_dbus_proxy_get_object_path(proxy),
                                   "org.freedesktop.Secret.Service", "GetSecrets",
                                   g_variant_new("(^aoo)", pathList.data(), session),
                                   G_VARIANT_TYPE("(a{o(oayays)})"),
                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, done, data);
        });
        for (const auto& path : paths) {
            starts.emplace_back(
                [connection, name, item = path.c_str()](GAsyncReadyCallback done, gpointer data) {
                    g_dbus_connection_call(
                        connection, name, item, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, data);
                });
        }
        lane.context.callTogether(starts, [&](const std::vector<GAsyncResult*>& results) {
            GHashTable* secrets = decodeSecrets(service, connection, results[0], error);
            for (std::size_t i = 0; i < paths.size(); ++i) {
                GError* failure = nullptr;
                GVariant* reply =
                    g_dbus_connection_call_finish(connection, results[i + 1], &failure);
                if (failure != nullptr) {
                    if (*error == nullptr) {
                        *error = failure;
                    } else {
                        g_error_free(failure);
                    }
                }
                auto* secret =
                    secrets != nullptr
                        ? static_cast<SecretValue*>(g_hash_table_lookup(secrets, paths[i].c_str()))
                        : nullptr;
                // An item deleted between the search and the read is as if not found.
                if (reply != nullptr && secret != nullptr) {
                    (*read)[i] = storedItem(reply, secret);
                }
                if (reply != nullptr) {
                    g_variant_unref(reply);
                }
            }
            if (secrets != nullptr) {
                g_hash_table_unref(secrets);
            }
            return 0;
        });
        if (*error != nullptr) {
            read->assign(paths.size(), std::nullopt);
        }
    }

    // The path of the service's session, opened when it is not (a service opened without one);
    // nullptr, `error` set, when it cannot be.
    static const gchar* sessionPath(Lane& lane, GError** error) {
        SecretService* service = lane.service;
        if (const gchar* path = secret_service_get_session_dbus_path(service)) {
            return path;
        }
        lane.context.call(
            [&](GAsyncReadyCallback done, gpointer data) {
                secret_service_ensure_session(service, nullptr, done, data);
            },
            [&](GAsyncResult* result) {
                return secret_service_ensure_session_finish(service, result, error);
            });
        return *error == nullptr ? secret_service_get_session_dbus_path(service) : nullptr;
    }

    // GetSecrets' answer as item path to SecretValue; nullptr, `error` set, when the call failed.
    static GHashTable* decodeSecrets(SecretService* service, GDBusConnection* connection,
                                     GAsyncResult* result, GError** error) {
        GVariant* reply = g_dbus_connection_call_finish(connection, result, error);
        if (reply == nullptr) {
            return nullptr;
        }
        GHashTable* secrets =
            g_hash_table_new_full(g_str_hash, g_str_equal, g_free, secret_value_unref);
        GVariantIter* items = nullptr;
        g_variant_get(reply, "(a{o(oayays)})", &items);
        const gchar* path = nullptr;
        GVariant* encoded = nullptr;
        while (g_variant_iter_next(items, "{&o@(oayays)}", &path, &encoded)) {
            // A secret the session cannot decode is left out, as a locked item's is.
            if (SecretValue* value = secret_service_decode_dbus_secret(service, encoded)) {
                g_hash_table_replace(secrets, g_strdup(path), value);
            }
            g_variant_unref(encoded);
        }
        g_variant_iter_free(items);
        g_variant_unref(reply);
        return secrets;
    }

    // An item read by path: its attributes (the property's reply) and its secret.
    static Stored storedItem(GVariant* reply, SecretValue* secret) {
        Stored stored;
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}"))) {
            GVariantIter it;
            const gchar* key = nullptr;
            const gchar* value = nullptr;
            g_variant_iter_init(&it, boxed);
            while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) {
                addAttribute(stored, key, value);
            }
        }
        g_variant_unref(boxed);
        std::sort(stored.attributes.begin(), stored.attributes.end());
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret, &length);
        stored.secret.assign(bytes, bytes + length);
        return stored;
    }

    // The search through item proxies, which unlocks what it can (a locked item matched).
    Status searchWithItems(Lane& lane, GHashTable* table, std::vector<Stored>* out,
                           GError** error) {
        SecretService* service = lane.service;
        Status status = errSecSuccess;
        lane.context.call(
            [&](GAsyncReadyCallback done, gpointer data) {
                secret_service_search(
                    service, schema::secretSchema(), table,
                    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                   SECRET_SEARCH_LOAD_SECRETS),
                    nullptr, done, data);
            },
            [&](GAsyncResult* result) {
                GList* items = secret_service_search_finish(service, result, error);
                if (*error == nullptr) {
                    status = collect(items, out);
                }
                // Released here, so that their clean-up runs before the call returns.
                g_list_free_full(items, g_object_unref);
                return 0;
            });
        return status;
    }

    // An attribute of a found item; the desktop's own ("xdg:schema") are not the caller's.
    static void addAttribute(Stored& stored, const char* name, const char* value) {
        if (std::string_view(name).rfind("xdg:", 0) != 0) {
            stored.attributes.emplace_back(name, value);
        }
    }

    // A free lane, locked: calls from two threads at once (the chain and the key read together)
    // go to the service together rather than one after the other; a third waits for the first.
    std::unique_lock<std::mutex> takeLane(Lane*& lane) {
        for (Lane& each : lanes_) {
            std::unique_lock lock(each.mutex, std::try_to_lock);
            if (lock.owns_lock()) {
                lane = &each;
                return lock;
            }
        }
        lane = &lanes_.front();
        return std::unique_lock(lane->mutex);
    }

    // Runs `operation` with a connected service; maps a lost service to errSecNotAvailable. A
    // service that went away unseen (a restarted keyring daemon: the old session is gone) fails
    // the first call on the old proxy; that call runs once more on a new one, so the restarted
    // daemon answers it instead of a spurious outage. A call that may have reached the daemon
    // (no reply, time-out) is not repeated.
    template <typename F>
    Status run(F&& operation) {
        Lane* lane = nullptr;
        const auto lock = takeLane(lane);
        for (int round = 0;; ++round) {
            if (lane->service == nullptr) {
                if (const Status s = connect(*lane); s != errSecSuccess) {
                    return s;
                }
            }
            GError* raw = nullptr;
            const Status status = operation(*lane, &raw);
            ErrorPtr error(raw);
            if (!error) {
                detail::reportAvailable();
                return status;
            }
            if (isDisconnection(error.get())) {
                lane->drop();
                if (round == 0 && neverReached(error.get())) {
                    continue;
                }
                detail::reportUnavailable(error->message);
                return errSecNotAvailable;
            }
            if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
                return errSecInteractionNotAllowed;
            }
            if (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_ACCESS_DENIED) {
                return errSecAuthFailed;
            }
            return status == errSecSuccess ? errSecIO : status;
        }
    }

    static Status connect(Lane& lane) {
        GError* raw = nullptr;
        // GLib's shared session connection ends the process when the bus goes away; a lost
        // keychain must be an error, not an exit.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            if (g_dbus_connection_is_closed(bus)) {
                raw = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED,
                                          "the bus connection is closed");
            } else {
                lane.service = lane.context.call(
                    [](GAsyncReadyCallback done, gpointer data) {
                        secret_service_open(SECRET_TYPE_SERVICE, nullptr,
                                            SECRET_SERVICE_OPEN_SESSION, nullptr, done, data);
                    },
                    [&](GAsyncResult* result) { return secret_service_open_finish(result, &raw); });
            }
            g_object_unref(bus);
        }
        ErrorPtr error(raw);
        gchar* owner = lane.service != nullptr
                           ? g_dbus_proxy_get_name_owner(G_DBUS_PROXY(lane.service))
                           : nullptr;
        const bool owned = owner != nullptr;
        g_free(owner);
        if (!owned) {
            detail::reportUnavailable(error ? error->message : "the service has no owner");
            lane.drop();
            return errSecNotAvailable;
        }
        return errSecSuccess;
    }

    // Two: the most calls the application makes at once.
    std::array<Lane, 2> lanes_;
};

}  // namespace

std::shared_ptr<SecretStore> makeSecretServiceStore() {
    return std::make_shared<SecretServiceStore>();
}

namespace schema {

const SecretSchema* secretSchema() {
    static const SecretSchema value = {kName,
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {kClass, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kService, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kAccessGroup, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kLabel, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kAccessible, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kKeyClass, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kApplicationTag, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kApplicationLabel, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {kSerialNumber, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

}  // namespace schema

}  // namespace plat::keychain
