// The keychain's item semantics, run over the in-memory store and over a real gnome-keyring in a
// private session bus; and what the Secret Service store does when the daemon goes away.

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "plat/keychain.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_keyring.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own heap, which malloc's statistics do not see (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace plat::keychain {
namespace {

// These are the only groups the keychain under test may reach; "OTHER.group" in the tests lies
// outside them.
const std::string kPrivateGroup = "TEAM.com.example.app";
const std::string kSharedGroup = "TEAM.com.example.shared";

Data bytes(std::string_view s) {
    return Data(s.begin(), s.end());
}

// Without a group, a query covers every reachable group, while an add lands in the first one. The
// unscoped add in the first test is later found under kPrivateGroup.
Attributes password(std::string account, std::optional<std::string> group = std::nullopt) {
    Attributes a;
    a.itemClass = ItemClass::GenericPassword;
    a.account = std::move(account);
    a.accessGroup = std::move(group);
    return a;
}

// A self-signed certificate for `key` with the given serial.
Data certificateFor(const Key& key, long serial) {
    const Data der = key.exportedData();
    const unsigned char* p = der.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("device"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, pkey, EVP_sha256());
    unsigned char* out = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself; its bytes are copied and
    // the buffer freed with OPENSSL_free.
    const int n = i2d_X509(cert, &out);
    Data result(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    EVP_PKEY_free(pkey);
    return result;
}

enum class Backend { Memory, SecretService };

class KeychainContract : public ::testing::TestWithParam<Backend> {
  protected:
    // The shared keyring is wiped before each Secret Service run and a new memory store is made
    // for each memory run, so every test starts with no items.
    void SetUp() override {
        if (GetParam() == Backend::SecretService) {
            ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
            ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
            store_ = makeSecretServiceStore();
        } else {
            store_ = makeMemoryStore();
        }
        keychain_ = std::make_unique<Keychain>(store_, std::vector{kPrivateGroup, kSharedGroup});
    }

    // Limit 0 returns every match; in the batch test it gives two items where limit 1 gives one.
    // The status is ignored: a not-found leaves the vector empty and counts 0.
    std::size_t count(const Attributes& query) {
        std::vector<Item> items;
        keychain_->copyMatching(query, &items, 0);
        return items.size();
    }

    std::shared_ptr<SecretStore> store_;
    std::unique_ptr<Keychain> keychain_;
};

// An item is keyed by account and group. The same account is refused again in its own group,
// accepted in the other reachable group, and refused with a missing entitlement in a group out of
// reach.
TEST_P(KeychainContract, GenericPasswordsAreUniquePerAccountAndGroup) {
    Attributes item = password("Quillon ID");
    // accessible is set only on this item, so the private-group read below can check that it was
    // stored.
    item.accessible = Accessible::AfterFirstUnlockThisDeviceOnly;
    ASSERT_EQ(keychain_->add(item, bytes("device-1")), errSecSuccess);
    EXPECT_EQ(keychain_->add(item, bytes("device-2")), errSecDuplicateItem);
    EXPECT_EQ(keychain_->add(password("Quillon ID", kSharedGroup), bytes("shared")), errSecSuccess);
    EXPECT_EQ(keychain_->add(password("Quillon ID", "OTHER.group"), bytes("x")),
              errSecMissingEntitlement);

    std::vector<Item> found;
    ASSERT_EQ(keychain_->copyMatching(password("Quillon ID"), &found, 0), errSecSuccess);
    // Limit 0 sees the items of both groups; the reads below without a limit return a single item.
    EXPECT_EQ(found.size(), 2u);
    found.clear();
    ASSERT_EQ(keychain_->copyMatching(password("Quillon ID", kSharedGroup), &found), errSecSuccess);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].data, bytes("shared"));
    found.clear();
    ASSERT_EQ(keychain_->copyMatching(password("Quillon ID", kPrivateGroup), &found),
              errSecSuccess);
    EXPECT_EQ(found[0].data, bytes("device-1"));
    EXPECT_EQ(found[0].attributes.accessible, Accessible::AfterFirstUnlockThisDeviceOnly);

    // A delete without a group removes the account in every reachable group.
    EXPECT_EQ(keychain_->remove(password("Quillon ID")), errSecSuccess);
    EXPECT_EQ(count(password("Quillon ID")), 0u);
    // With both items gone, a second removal and a read both report item-not-found.
    EXPECT_EQ(keychain_->remove(password("Quillon ID")), errSecItemNotFound);
    found.clear();
    EXPECT_EQ(keychain_->copyMatching(password("Quillon ID"), &found), errSecItemNotFound);
}

// contains() must return the same status copyMatching() gives for each query, including a group
// out of reach.
TEST_P(KeychainContract, ContainsAnswersAsAReadWouldWithoutTheData) {
    ASSERT_EQ(keychain_->add(password("token", kSharedGroup), bytes("t")), errSecSuccess);
    struct Case {
        const char* name;
        Attributes query;
    };
    const std::vector<Case> cases = {
        {"the item in its group", password("token", kSharedGroup)},
        {"the item in any reachable group", password("token")},
        {"the item in the other reachable group", password("token", kPrivateGroup)},
        {"another account", password("other", kSharedGroup)},
        {"a group out of reach", password("token", "OTHER.group")},
    };
    for (const auto& c : cases) {
        std::vector<Item> found;
        EXPECT_EQ(keychain_->contains(c.query), keychain_->copyMatching(c.query, &found)) << c.name;
    }
    EXPECT_EQ(keychain_->contains(password("token", kSharedGroup)), errSecSuccess);
    EXPECT_EQ(keychain_->contains(password("other", kSharedGroup)), errSecItemNotFound);
    ASSERT_EQ(keychain_->remove(password("token")), errSecSuccess);
    EXPECT_EQ(keychain_->contains(password("token", kSharedGroup)), errSecItemNotFound);
}

// The batch must give, per query and per limit, the same status and items as each query alone.
// This includes a repeated query and an identity query that sets only its class, which yields
// errSecParam. "both" exists in two groups, so it returns 2 items at limit 0 and 1 at limit 1.
TEST_P(KeychainContract, ReadsAskedTogetherAnswerAsEachReadAlone) {
    ASSERT_EQ(keychain_->add(password("anchor", kSharedGroup), bytes("a")), errSecSuccess);
    ASSERT_EQ(keychain_->add(password("intermediate"), bytes("i")), errSecSuccess);
    ASSERT_EQ(keychain_->add(password("both", kPrivateGroup), bytes("b1")), errSecSuccess);
    ASSERT_EQ(keychain_->add(password("both", kSharedGroup), bytes("b2")), errSecSuccess);
    Attributes identity;
    identity.itemClass = ItemClass::Identity;
    const std::vector<Attributes> queries = {
        password("intermediate"),
        password("missing"),
        password("anchor"),
        password("anchor", "OTHER.group"),
        identity,
        password("both"),
        password("anchor", kPrivateGroup),
        password("intermediate"),
    };
    for (const std::size_t limit : {std::size_t{1}, std::size_t{0}}) {
        std::vector<std::vector<Item>> together;
        const auto statuses = keychain_->copyMatchingEach(queries, &together, limit);
        ASSERT_EQ(statuses.size(), queries.size());
        ASSERT_EQ(together.size(), queries.size());
        for (std::size_t i = 0; i < queries.size(); ++i) {
            std::vector<Item> alone;
            EXPECT_EQ(statuses[i], keychain_->copyMatching(queries[i], &alone, limit))
                << "query " << i << " limit " << limit;
            ASSERT_EQ(together[i].size(), alone.size()) << "query " << i << " limit " << limit;
            for (std::size_t k = 0; k < alone.size(); ++k) {
                EXPECT_EQ(together[i][k].data, alone[k].data) << "query " << i;
                EXPECT_EQ(together[i][k].attributes.accessGroup, alone[k].attributes.accessGroup)
                    << "query " << i;
            }
        }
        EXPECT_EQ(statuses[0], errSecSuccess);
        EXPECT_EQ(statuses[1], errSecItemNotFound);
        EXPECT_EQ(statuses[4], errSecParam);
        ASSERT_EQ(together[2].size(), 1u);
        EXPECT_EQ(together[2][0].data, bytes("a"));
        EXPECT_EQ(together[5].size(), limit == 0 ? 2u : 1u);
    }
    std::vector<std::vector<Item>> none;
    // An empty batch returns no statuses and adds nothing to the output vector.
    EXPECT_TRUE(keychain_->copyMatchingEach({}, &none).empty());
    EXPECT_TRUE(none.empty());
}

// Reads from several threads at once (the push reads its chain and its key together) each get
// their own answer, also while another thread adds and removes items; the adds stay unique.
TEST_P(KeychainContract, ReadsFromSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
    // Three readers each read their own item 15 times while a fourth thread churns one item. Any
    // wrong answer is counted, and so is any round where the racing adds did not produce exactly
    // one success.
    constexpr int kReaders = 3;
    constexpr int kRounds = 15;
    for (int r = 0; r < kReaders; ++r) {
        ASSERT_EQ(
            keychain_->add(password("item" + std::to_string(r)), bytes("data" + std::to_string(r))),
            errSecSuccess);
    }
    std::atomic<int> wrong{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < kRounds; ++i) {
                std::vector<Item> found;
                if (keychain_->copyMatching(password("item" + std::to_string(r)), &found) !=
                        errSecSuccess ||
                    found.size() != 1 || found[0].data != bytes("data" + std::to_string(r))) {
                    ++wrong;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Two adds of one item at once: exactly one of them may succeed.
            std::atomic<int> added{0};
            // Both threads add the same item at once; one add must win, the other must get a
            // duplicate, and the removal clears the item for the next round.
            std::thread other(
                [&] { added += keychain_->add(password("churn"), bytes("c")) == errSecSuccess; });
            added += keychain_->add(password("churn"), bytes("c")) == errSecSuccess;
            other.join();
            duplicates += added != 1;
            keychain_->remove(password("churn"));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(duplicates.load(), 0);
    // Each round ends by removing the churned item, so none may be left.
    EXPECT_EQ(count(password("churn")), 0u);
}

// An update changes the data and accessibility but keeps the item's group; an update that matches
// nothing reports item-not-found.
TEST_P(KeychainContract, UpdateReplacesDataAndAccessibilityInPlace) {
    ASSERT_EQ(keychain_->add(password("token", kSharedGroup), bytes("old")), errSecSuccess);
    ASSERT_EQ(keychain_->update(password("token", kSharedGroup), bytes("new"),
                                Accessible::AfterFirstUnlockThisDeviceOnly),
              errSecSuccess);
    std::vector<Item> found;
    ASSERT_EQ(keychain_->copyMatching(password("token"), &found, 0), errSecSuccess);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].data, bytes("new"));
    EXPECT_EQ(found[0].attributes.accessGroup, kSharedGroup);
    EXPECT_EQ(found[0].attributes.accessible, Accessible::AfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(keychain_->update(password("missing"), bytes("x")), errSecItemNotFound);
}

// generateKeyPair() stores two items under the tag, the private and the public key. The tag alone
// therefore counts 2, and adding the key class narrows the match to the private key.
TEST_P(KeychainContract, KeyPairsAreFoundByTagAndExportInThePlatformForms) {
    const Data tag = bytes("com.example.key.a");
    std::optional<KeyPair> pair;
    ASSERT_EQ(keychain_->generateKeyPair(2048, tag, &pair), errSecSuccess);
    ASSERT_TRUE(pair);

    Attributes query;
    query.itemClass = ItemClass::Key;
    query.applicationTag = tag;
    EXPECT_EQ(count(query), 2u);
    query.keyClass = KeyClass::Private;
    std::vector<Item> found;
    ASSERT_EQ(keychain_->copyMatching(query, &found), errSecSuccess);
    auto privateKey = Key::fromDER(KeyClass::Private, found[0].data);
    ASSERT_TRUE(privateKey);
    EXPECT_EQ(privateKey->exportedData(), pair->privateKey.exportedData());
    EXPECT_EQ(privateKey->keySizeInBits(), 2048);

    // Export format: PKCS#8 for the private key, PKCS#1 for the public one; the external
    // representation of the private key is PKCS#1.
    const Data p8 = privateKey->exportedData();
    // Each d2i call advances p past what it read, so p is reset to the start of its buffer before
    // every parse.
    const unsigned char* p = p8.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(p8.size()));
    EXPECT_NE(info, nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    const auto external = privateKey->externalRepresentation();
    ASSERT_TRUE(external);
    p = external->data();
    info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(external->size()));
    EXPECT_EQ(info, nullptr);  // not PKCS#8, but a type-specific RSA key:
    // PKCS8_PRIV_KEY_INFO_free accepts null, which is the expected value here.
    PKCS8_PRIV_KEY_INFO_free(info);
    p = external->data();
    EVP_PKEY* rsa = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(external->size()));
    EXPECT_NE(rsa, nullptr);
    EVP_PKEY_free(rsa);
    const Data pub = pair->publicKey.exportedData();
    p = pub.data();
    rsa = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pub.size()));
    EXPECT_NE(rsa, nullptr);
    EVP_PKEY_free(rsa);
    EXPECT_EQ(privateKey->publicKeyData(), pub);

    Attributes other = query;
    other.applicationTag = bytes("com.example.key.b");
    found.clear();
    EXPECT_EQ(keychain_->copyMatching(other, &found), errSecItemNotFound);
}

// An identity needs the tagged private key plus a certificate of that same key. The key alone
// gives item-not-found, and so does a certificate of another key. The matching certificate, added
// with its serial bytes, makes the identity, and a second identical add is refused.
TEST_P(KeychainContract, AnIdentityNeedsACertificateOfTheTaggedKey) {
    const Data tag = bytes("com.example.key.id");
    std::optional<KeyPair> pair;
    ASSERT_EQ(keychain_->generateKeyPair(2048, tag, &pair), errSecSuccess);
    std::optional<KeyPair> stranger;
    ASSERT_EQ(keychain_->generateKeyPair(2048, bytes("com.example.key.other"), &stranger),
              errSecSuccess);

    Attributes keyQuery;
    keyQuery.applicationTag = tag;
    std::optional<Identity> identity;
    EXPECT_EQ(keychain_->copyIdentity(keyQuery, &identity), errSecItemNotFound);

    Attributes certificate;
    certificate.itemClass = ItemClass::Certificate;
    certificate.label = "Velt";
    // A certificate of another key does not make an identity for this tag.
    ASSERT_EQ(keychain_->add(certificate, certificateFor(stranger->privateKey, 7)), errSecSuccess);
    EXPECT_EQ(keychain_->copyIdentity(keyQuery, &identity), errSecItemNotFound);

    const Data der = certificateFor(pair->privateKey, 0x0a1b);
    certificate.serialNumber = Data{0x0a, 0x1b};
    ASSERT_EQ(keychain_->add(certificate, der), errSecSuccess);
    EXPECT_EQ(keychain_->add(certificate, der), errSecDuplicateItem);
    ASSERT_EQ(keychain_->copyIdentity(keyQuery, &identity), errSecSuccess);
    EXPECT_EQ(identity->certificate.data(), der);
    EXPECT_EQ(identity->certificate.serialNumber(), (Data{0x0a, 0x1b}));
    EXPECT_EQ(identity->privateKey.exportedData(), pair->privateKey.exportedData());

    Attributes bySerial;
    bySerial.itemClass = ItemClass::Certificate;
    bySerial.label = "Velt";
    bySerial.serialNumber = Data{0x0a, 0x1b};
    // Removal by class, label and serial finds the matching certificate.
    EXPECT_EQ(keychain_->remove(bySerial), errSecSuccess);
    EXPECT_EQ(count(bySerial), 0u);
}

// The steps run in order, and some depend on earlier ones. The refused add repeats the add, and
// the removal of nothing repeats the removal. The key generation comes after the identity look-up
// that found nothing for this tag. Each step is judged only by whether changeCount() moved.
TEST_P(KeychainContract, EveryChangeMovesTheChangeCountAndNoReadDoes) {
    ASSERT_EQ(keychain_->add(password("anchor"), bytes("a")), errSecSuccess);
    Attributes keyQuery;
    keyQuery.applicationTag = bytes("com.example.key");
    struct Step {
        const char* name;
        std::function<void()> run;
        bool changes;
    };
    std::vector<Item> found;
    std::vector<std::vector<Item>> each;
    std::optional<Identity> identity;
    std::optional<KeyPair> pair;
    const std::vector<Step> steps = {
        {"a read", [&] { keychain_->copyMatching(password("anchor"), &found); }, false},
        {"reads together",
         [&] {
             keychain_->copyMatchingEach({password("anchor"), password("none")}, &each);
         },
         false},
        {"a question", [&] { keychain_->contains(password("anchor")); }, false},
        {"an identity look-up", [&] { keychain_->copyIdentity(keyQuery, &identity); }, false},
        {"an add", [&] { keychain_->add(password("other"), bytes("o")); }, true},
        // A change refused or finding nothing may still have begun one: counted all the same.
        {"a refused add", [&] { keychain_->add(password("other"), bytes("o")); }, true},
        {"an update", [&] { keychain_->update(password("anchor"), bytes("b")); }, true},
        {"a removal", [&] { keychain_->remove(password("other")); }, true},
        {"a removal of nothing", [&] { keychain_->remove(password("other")); }, true},
        {"a key generation",
         [&] { keychain_->generateKeyPair(2048, *keyQuery.applicationTag, &pair); }, true},
    };
    for (const auto& step : steps) {
        const auto before = changeCount();
        step.run();
        EXPECT_EQ(changeCount() != before, step.changes) << step.name;
    }
}

TEST_P(KeychainContract, DataThatIsNoKeyOrCertificateIsRefused) {
    Attributes certificate;
    certificate.itemClass = ItemClass::Certificate;
    // Certificate and key data are parsed on add; bytes that do not parse are refused with
    // errSecParam, and count() shows that no key item is left behind.
    EXPECT_EQ(keychain_->add(certificate, bytes("not DER")), errSecParam);
    EXPECT_FALSE(Certificate::createWithData(bytes("0\x03\x02\x01")));
    Attributes key;
    key.itemClass = ItemClass::Key;
    key.keyClass = KeyClass::Private;
    EXPECT_EQ(keychain_->add(key, bytes("not a key")), errSecParam);
    EXPECT_EQ(count(key), 0u);
}

// Each contract test runs once per store, under the names Memory and SecretService.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainContract,
                         ::testing::Values(Backend::Memory, Backend::SecretService),
                         [](const auto& info) {
                             return info.param == Backend::Memory ? "Memory" : "SecretService";
                         });

// The daemon is stopped before the store is made. The add, read, batch read and removal all report
// errSecNotAvailable, yet only one "Keychain not available" line may be logged. The daemon is
// started again because the keyring is shared with other tests.
TEST(SecretServiceStore, WithoutAServiceEveryCallIsNotAvailableAndLogged) {
    auto& keyring = testsupport::PrivateKeyring::shared();
    ASSERT_TRUE(keyring.ready());
    testsupport::ScopedLogCapture capture;
    keyring.killDaemon();
    Keychain keychain(makeSecretServiceStore(), {kPrivateGroup});
    EXPECT_EQ(keychain.add(password("a"), bytes("1")), errSecNotAvailable);
    std::vector<Item> found;
    EXPECT_EQ(keychain.copyMatching(password("a"), &found), errSecNotAvailable);
    std::vector<std::vector<Item>> each;
    EXPECT_EQ(keychain.copyMatchingEach({password("a"), password("b")}, &each),
              (std::vector<Status>{errSecNotAvailable, errSecNotAvailable}));
    EXPECT_EQ(keychain.remove(password("a")), errSecNotAvailable);
    int lines = 0;
    for (const auto& record : capture.sink().records()) {
        // rfind at position 0 checks only whether the message begins with this text.
        lines += record.message.rfind("Keychain not available", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(keyring.startDaemon());
}

// The heap's bytes in use, all threads' (the bus's worker thread receives the replies).
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    // Otherwise the count is mallinfo2().uordblks, the bytes allocated and not yet freed.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Reads by path (the unlocked items' usual way) keep nothing of the service's replies: a
// connect reads the chain and the key, and the application connects many times a day.
TEST(SecretServiceStore, RepeatedReadsHoldNoMemory) {
    auto& keyring = testsupport::PrivateKeyring::shared();
    ASSERT_TRUE(keyring.ready());
    ASSERT_TRUE(keyring.wipe());
    Keychain keychain(makeSecretServiceStore(), {kPrivateGroup});
    const Data secret(2048, 0x5a);
    for (const char* name : {"chain", "key"}) {
        ASSERT_EQ(keychain.add(password(name), secret), errSecSuccess);
    }
    // One read is a batch read of the chain plus a single read of the key, and each must return
    // exactly the stored 2 KiB.
    auto read = [&] {
        std::vector<std::vector<Item>> each;
        std::vector<Item> one;
        return keychain.copyMatchingEach({password("chain")}, &each) ==
                   std::vector<Status>{errSecSuccess} &&
               each[0].size() == 1 && each[0][0].data == secret &&
               keychain.copyMatching(password("key"), &one) == errSecSuccess && one.size() == 1 &&
               one[0].data == secret;
    };
    // The connection's and the allocator's first needs are met before the count starts.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(read());
    }
    // 300 reads of 2 items of 2048 bytes pass 1,228,800 bytes of secret, against a 64 KiB
    // allowance.
    constexpr int kReads = 300;
    const std::size_t before = heapInUse();
    for (int i = 0; i < kReads; ++i) {
        ASSERT_TRUE(read()) << "read " << i;
    }
    const std::size_t after = heapInUse();
    // Each read answers 2 KiB of secret: keeping the replies would grow the heap by more than
    // 1 MiB here; caches of GLib and the bus stay within a few KiB.
    EXPECT_LT(after, before + 64 * 1024)
        << "grew " << (after - before) << " bytes over " << kReads << " reads of two items";
}

// Items survive a restart of the daemon, and the first call afterwards is answered by the new
// daemon, whether the store saw the outage (a call while it was down) or not (the old session is
// gone with the old daemon: a write on it must not be reported as an outage).
class DaemonRestart : public ::testing::TestWithParam<bool> {};

// With true, a read while the daemon is down first reports errSecNotAvailable. With false, the add
// after the restart is the first call on a store whose session died with the old daemon. In both
// cases that add must succeed and both items must read back.
TEST_P(DaemonRestart, ItemsSurviveAndTheNextCallIsAnswered) {
    const bool callWhileDown = GetParam();
    auto& keyring = testsupport::PrivateKeyring::shared();
    ASSERT_TRUE(keyring.ready());
    ASSERT_TRUE(keyring.wipe());
    Keychain keychain(makeSecretServiceStore(), {kPrivateGroup});
    ASSERT_EQ(keychain.add(password("kept"), bytes("value")), errSecSuccess);
    keyring.killDaemon();
    std::vector<Item> found;
    if (callWhileDown) {
        EXPECT_EQ(keychain.copyMatching(password("kept"), &found), errSecNotAvailable);
    }
    ASSERT_TRUE(keyring.startDaemon());
    EXPECT_EQ(keychain.add(password("new"), bytes("other")), errSecSuccess);
    ASSERT_EQ(keychain.copyMatching(password("kept"), &found), errSecSuccess);
    EXPECT_EQ(found[0].data, bytes("value"));
    found.clear();
    ASSERT_EQ(keychain.copyMatching(password("new"), &found), errSecSuccess);
    EXPECT_EQ(found[0].data, bytes("other"));
}

INSTANTIATE_TEST_SUITE_P(SecretServiceStore, DaemonRestart, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "SeenByACallWhileDown" : "Unseen";
                         });

// Known codes map to fixed texts, and an unknown code falls back to "OSStatus" followed by the
// number. statusError() wraps a code in kStatusErrorDomain, with the same text as its description.
TEST(KeychainStatus, EveryCodeHasItsText) {
    EXPECT_EQ(statusMessage(errSecItemNotFound),
              "The specified item could not be found in the keychain.");
    EXPECT_EQ(statusMessage(errSecDuplicateItem),
              "The specified item already exists in the keychain.");
    EXPECT_EQ(statusMessage(errSecNotAvailable),
              "No keychain is available. You may need to restart your computer.");
    EXPECT_EQ(statusMessage(-12345), "OSStatus -12345");
    const Error error = statusError(errSecNotAvailable);
    EXPECT_EQ(error.domain(), kStatusErrorDomain);
    EXPECT_EQ(error.code(), errSecNotAvailable);
    EXPECT_EQ(error.localizedDescription(), statusMessage(errSecNotAvailable));
}

}  // namespace
}  // namespace plat::keychain
