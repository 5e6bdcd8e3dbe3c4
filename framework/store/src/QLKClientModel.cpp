/*
 * Supplies fetch and delete helpers over a managed object context, and builds the object model
 * that every context of the client store uses. A fetch checks the entity and the optional
 * attribute against the context's model before it runs, so a wrong name yields an empty list and a
 * debug log rather than an error. qlkClientModel describes six entities (Device, Network, Target,
 * OpenVPN, IKEv2 and CertInfo), with their attributes, inverse relationships and delete rules, and
 * builds them only once per process.
 */
#include "qlnkit/QLKClientModel.h"

#include "client_records.h"
#include "qlnkit/QLKLogger.h"

namespace velt {

using namespace client_model;

std::vector<std::shared_ptr<ManagedObject>> fetchAllManagedObjectsWithName(
    const std::string& entityName, QLKManagedObjectContext* context) {
    // An absent attribute means no filter, so every record of the entity is returned.
    return fetchObjectsWithEntityName(entityName, std::nullopt, Value(), context);
}

std::vector<std::shared_ptr<ManagedObject>> fetchObjectsWithEntityName(
    const std::string& entityName, const std::optional<std::string>& attribute, const Value& equals,
    QLKManagedObjectContext* context) {
    // A null context yields an empty list, the same result as a fetch that found nothing.
    if (!context) {
        return {};
    }
    const auto entity = context->model().entityIndex(entityName);
    // The attribute is only checked when one is given. An unknown entity or attribute is logged at
    // debug level and answered with an empty list.
    if (!entity || (attribute && !context->model().attributeIndex(*entity, *attribute))) {
        QLKOSXLogger::shared().debug("Could not fetch {} entities with error: {}", entityName,
                                     "no such entity or attribute in the model");
        return {};
    }
    // The request carries the same three parts as each record class's fetchRequest: entity name,
    // optional attribute and value to match.
    return context->execute({entityName, attribute, equals});
}

void deleteAllManagedObjects(const std::vector<std::shared_ptr<ManagedObject>>& objects,
                             const ManagedObject* except, QLKManagedObjectContext* context) {
    if (!context) {
        return;
    }
    for (const auto& object : objects) {
        // except lets a caller keep one object of the list, compared by address; nullptr deletes
        // them all. The deletions are made in the context and are not saved here.
        if (object.get() != except) {
            context->deleteObject(*object);
        }
    }
}

// Each relationship lists a name, destination entity, inverse name, a flag that is true exactly on
// the plural relations, and a delete rule. Cascades run down from Device through Network to
// Target, its endpoints and CertInfo, while every link back up only nullifies.
std::shared_ptr<const plat::ObjectModel> qlkClientModel() {
    using plat::AttributeType;
    using plat::DeleteRule;
    using plat::EntityDescription;
    using plat::ManagedObject;
    // Turns a type tag into a factory that makes a fresh record of that class as a ManagedObject,
    // so each entity creates its own subclass.
    const auto maker = [](auto tag) {
        using T = typename decltype(tag)::type;
        return [] { return std::static_pointer_cast<ManagedObject>(std::make_shared<T>()); };
    };
    // Shorthand for a String attribute, the most common kind in this model.
    const auto text = [](const char* name) {
        return plat::AttributeDescription{name, AttributeType::String};
    };
    // A target's endpoints are read when first used (a connection to it, a refresh): the region
    // menu, which shows targets only, reads none of them.
    constexpr bool kReadOnDemand = true;
    // Deleting the device takes everything with it, so sign-out leaves no key or file behind.
    static const auto model = std::make_shared<const plat::ObjectModel>(
        1, std::vector<EntityDescription>{
               {"Device",
                {text("apiVersion"), text("clientVersion"), text("deviceID"), text("lang"),
                 text("name"), text("osVersion"), text("platform")},
                {{"networks", "Network", "device", true, DeleteRule::Cascade}},
                maker(std::type_identity<ClientDevice>{})},
               {"Network",
                {{"isAuthorized", AttributeType::Bool}, text("name"), text("networkID")},
                {{"certificate", "CertInfo", "network", false, DeleteRule::Cascade},
                 {"device", "Device", "networks", false, DeleteRule::Nullify},
                 {"targets", "Target", "network", true, DeleteRule::Cascade}},
                maker(std::type_identity<ClientNetwork>{})},
               {"Target",
                {text("city"), text("continent"), text("country"), text("name"), text("region"),
                 text("targetID")},
                {{"ikev2s", "IKEv2", "target", true, DeleteRule::Cascade},
                 {"network", "Network", "targets", false, DeleteRule::Nullify},
                 {"openVPNs", "OpenVPN", "target", true, DeleteRule::Cascade}},
                maker(std::type_identity<ClientTarget>{})},
               {"OpenVPN",
                {text("cipher"),
                 text("digest"),
                 text("fqdn"),
                 text("proto"),
                 {"port", AttributeType::Int32}},
                {{"target", "Target", "openVPNs", false, DeleteRule::Nullify}},
                maker(std::type_identity<ClientOpenVPN>{}),
                kReadOnDemand},
               {"IKEv2",
                {text("fqdn"), text("localID"), text("remoteID")},
                {{"target", "Target", "ikev2s", false, DeleteRule::Nullify}},
                maker(std::type_identity<ClientIKEv2>{}),
                kReadOnDemand},
               {"CertInfo",
                {{"serial", AttributeType::Data},
                 {"expiresAt", AttributeType::Date},
                 {"renew", AttributeType::Bool},
                 {"anchors", AttributeType::Transformable},
                 {"extras", AttributeType::Transformable},
                 {"intermediates", AttributeType::Transformable},
                 {"crls", AttributeType::Transformable}},
                {{"network", "Network", "certificate", false, DeleteRule::Nullify}},
                maker(std::type_identity<ClientCertInfo>{})},
           });
    // The same model object is returned on every call: the function-local static is built only on
    // the first call, and C++ makes that initialization thread-safe.
    return model;
}

}  // namespace velt
