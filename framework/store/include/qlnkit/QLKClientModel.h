#pragma once
// The device's records as the service describes them, kept in the store of QLKCoreDataManager:
// the device, its ordered networks, each network's certificate record and ordered targets, and each
// target's ordered OpenVPN and IKEv2 endpoints.
//
// Every attribute is optional: reading an unset one gives nullopt (false for the flags, 0 for the
// port). Relationships keep their inverses. Deleting the device deletes its networks, their
// certificate records and targets, and the targets' endpoints; deleting a network erases its key
// pair, deleting a certificate record its keychain items and files.
//
// Look-ups by id, host name and protocol are exact matches. When several records share the key
// sought, the first is kept and the others are deleted; a record of another key is never touched.
//
// Records are used on the main thread. A record whose context was restarted (or which was
// deleted) reads as invalid (isValid() false) and must not be used.

#include "qlnkit/ClientCertInfo.h"
#include "qlnkit/ClientDevice.h"
#include "qlnkit/ClientIKEv2.h"
#include "qlnkit/ClientModelBase.h"
#include "qlnkit/ClientNetwork.h"
#include "qlnkit/ClientOpenVPN.h"
#include "qlnkit/ClientTarget.h"
