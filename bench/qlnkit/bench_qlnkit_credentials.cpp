// A credential save (the shared copy, as the credentials store it) and load through the
// framework's keychain wrapper, beside the same libsecret calls made directly: a search for the
// item in its group, the store, a search for copies in the other group, and the load's search.
// Both run against one private gnome-keyring. Before timing, both must read back what they wrote.

#include <libsecret/secret.h>

#include "bench/paired.h"
#include "plat/keychain_schema.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "testsupport/private_keyring.h"

namespace {

const std::string kOwn = "ZR8KT3XW5P.com.example.bench";
const std::string kShared = velt::kDefaultKeychainSharedAccessName;

namespace schema = plat::keychain::schema;

// Builds a libsecret attribute table that owns copies of every name and value (both freed with
// g_free), so the caller's strings need not outlive it; callers hand the table to search or the
// store and unref it there.
GHashTable* attributes(std::initializer_list<std::pair<const char*, std::string>> items) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [name, value] : items) {
        g_hash_table_insert(table, g_strdup(name), g_strdup(value.c_str()));
    }
    return table;
}

// A search that loads secrets; the first secret's text, if any.
std::optional<std::string> search(SecretService* service, GHashTable* match) {
    // LOAD_SECRETS fetches the secrets during the search, so secret_item_get_secret below has one
    // to return; ALL keeps every match and UNLOCK opens locked items.
    GList* items = secret_service_search_sync(
        service, schema::secretSchema(), match,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, nullptr);
    std::optional<std::string> text;
    // Only the first match is read; no match gives a null list and a nullopt result.
    if (items != nullptr) {
        if (SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data))) {
            text = secret_value_get_text(value);
            secret_value_unref(value);
        }
    }
    g_list_free_full(items, g_object_unref);
    // search takes ownership of `match`, so each call needs a fresh table from attributes.
    g_hash_table_unref(match);
    return text;
}

}  // namespace

int main() {
    auto& keyring = testsupport::PrivateKeyring::shared();
    if (!keyring.ready()) {
        std::printf("bench_qlnkit_credentials: no private gnome-keyring\n");
        return 1;
    }
    // The wrapper's keychain gets both access groups, kOwn and kShared, the same two the baseline
    // searches.
    velt::QLKKeychainWrapper::setKeychain(std::make_shared<plat::Keychain>(
        plat::keychain::makeSecretServiceStore(), std::vector<std::string>{kOwn, kShared}));
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);

    // One counter for both sides gives every save a new value: the first system call writes
    // token-0, the first baseline call token-1, which the check below expects.
    int n = 0;
    auto system = [&] {
        const std::string value = "token-" + std::to_string(n++);
        velt::QLKKeychainWrapper::save(value, "Bench Token", std::nullopt, true);
        return velt::QLKKeychainWrapper::load("Bench Token", false);
    };
    auto baseline = [&] {
        const std::string value = "token-" + std::to_string(n++);
        auto item = [&](const std::string& group) {
            return attributes({{schema::kClass, "genp"},
                               {schema::kAccount, "Base Token"},
                               {schema::kService, ""},
                               {schema::kAccessGroup, group},
                               {schema::kLabel, ""},
                               {schema::kAccessible, ""}});
        };
        // The lookup before the store and the store itself use the same six attributes in the
        // shared group.
        search(service, item(kShared));
        SecretValue* secret = secret_value_new(value.c_str(), static_cast<gssize>(value.size()),
                                               "application/octet-stream");
        GHashTable* stored = item(kShared);
        secret_service_store_sync(service, schema::secretSchema(), stored,
                                  SECRET_COLLECTION_DEFAULT, "Base Token", secret, nullptr,
                                  nullptr);
        g_hash_table_unref(stored);
        secret_value_unref(secret);
        // This search for copies in the own group is there only as work; its result is dropped.
        search(service, attributes({{schema::kClass, "genp"},
                                    {schema::kAccount, "Base Token"},
                                    {schema::kAccessGroup, kOwn}}));
        // Matching on class and account alone finds the item in either group; this is the value
        // the baseline returns.
        return search(service,
                      attributes({{schema::kClass, "genp"}, {schema::kAccount, "Base Token"}}));
    };
    const auto a = system();
    const auto b = baseline();
    if (a != "token-0" || b != "token-1") {
        std::printf("bench_qlnkit_credentials: a value did not read back\n");
        return 1;
    }
    // The exit status is 0 only when the ratio returned is at most 1.3, the same bound passed in.
    const double ratio = bench::paired(
        "credential save and load, QLNKit vs libsecret", 31, 10, [&] { system(); },
        [&] { baseline(); }, 1.3);
    g_object_unref(service);
    return ratio <= 1.3 ? 0 : 1;
}
