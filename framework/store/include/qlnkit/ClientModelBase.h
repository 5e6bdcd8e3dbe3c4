#pragma once
// What the client model's records share: the object model, the names used across them and the
// fetch helpers of their look-ups. The records are in qlnkit/QLKClientModel.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/object_graph.h"
#include "plat/value.h"

namespace velt {

class ClientCertInfo;
class ClientDevice;
class ClientIKEv2;
class ClientNetwork;
class ClientOpenVPN;
class ClientTarget;
class QLKCertificateObject;
class QLKDeviceCertificatesResponse;
class QLKRSAKeyPair;

using Data = std::vector<std::uint8_t>;
using QLKManagedObjectContext = plat::ObjectContext;
using QLKStrings = std::vector<std::string>;

// The framework's object model (version 1): entities Device, Network, Target, OpenVPN, IKEv2 and
// CertInfo.
std::shared_ptr<const plat::ObjectModel> qlkClientModel();

// Fetch helpers shared by the look-ups. A failed fetch is logged at debug level ("Could not fetch
// <entity> entities with error: <reason>") and gives nothing.
std::vector<std::shared_ptr<plat::ManagedObject>> fetchAllManagedObjectsWithName(
    const std::string& entityName, QLKManagedObjectContext* context);
std::vector<std::shared_ptr<plat::ManagedObject>> fetchObjectsWithEntityName(
    const std::string& entityName, const std::optional<std::string>& attribute,
    const plat::Value& equals, QLKManagedObjectContext* context);
// Deletes every object of `objects` except `except` (by identity).
void deleteAllManagedObjects(const std::vector<std::shared_ptr<plat::ManagedObject>>& objects,
                             const plat::ManagedObject* except, QLKManagedObjectContext* context);

}  // namespace velt
