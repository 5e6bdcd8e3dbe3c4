#pragma once
// What a network holds on this computer (its certificate record, chain, file, keychain items and
// key pair), read for comparing before and after in the certificate tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator_world.h"
#include "qlnkit/ClientCertInfo.h"
#include "qlnkit/ClientNetwork.h"
#include "qlnkit/QLKCertificates.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "velt/hex.h"

namespace velt {

// Keychain certificate items with this serial.
inline std::size_t certificateItems(const std::string& serialHex) {
    plat::keychain::Attributes query;
    query.itemClass = plat::keychain::ItemClass::Certificate;
    query.serialNumber = dataWithHex(serialHex);
    std::vector<plat::keychain::Item> found;
    QLKKeychainWrapper::keychain()->copyMatching(query, &found, 0);
    return found.size();
}

inline bool hasKeyPair(const std::string& deviceID, const std::string& networkID) {
    return QLKRSAKeyPair(deviceID + "." + networkID).hasKey();
}

// Anchors, extras and intermediates of the record, in this order.
inline QLKStrings chainOf(const ClientCertInfo& record) {
    QLKStrings all;
    for (const auto& list : {record.anchors(), record.extras(), record.intermediates()}) {
        all.insert(all.end(), list->begin(), list->end());
    }
    return all;
}

struct Held {
    std::string serial;
    QLKStrings chain;
    std::string pem;
    Data publicKey;
};

inline Held held(const ClientNetwork& network, const std::string& deviceID) {
    const auto record = network.certificate();
    EXPECT_TRUE(record);
    if (!record) {
        return {};
    }
    const auto pair = QLKRSAKeyPair(deviceID + "." + *network.networkID());
    return {record->serialHex(), chainOf(*record),
            readFile(qlkUserAppSupportPath() + "/" + record->serialHex() + ".pem"),
            pair.publicKeyData().value_or(Data{})};
}

}  // namespace velt
