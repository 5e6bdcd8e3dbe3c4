#pragma once
// HostResolver: asynchronous name resolution whose result goes to callbacks that wait for it.
//
// The lookup is the system's own (getaddrinfo through glibc's asynchronous interface, so
// /etc/hosts, DNS and whatever the name-service switch names answer it); its result comes back to
// the run loop of the thread that made the resolver, where the waiting callbacks run. Addresses
// are socket-address bytes as the kernel takes them (struct sockaddr_in / sockaddr_in6), in the
// order the lookup gave them, each once.
//
// Errors are stream-error records turned into error objects (errorWithStreamError): a lookup that
// fails has domain kCFStreamErrorDomainNetDB and the resolver's EAI_* code (EAI_NONAME for a name
// that does not exist); a failure of the system call itself has the POSIX domain and errno.
//
// Threading: one thread, the one that made it; its run loop must run for the result to arrive.
// Destroying the resolver cancels the lookup: no callback runs after that.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/thread_owner.h"

namespace velt {

// Stream-error domains, by the platform's numbers.
enum StreamErrorDomain : std::int64_t {
    kCFStreamErrorDomainCustom = -1,
    kCFStreamErrorDomainPOSIX = 1,
    kCFStreamErrorDomainMacOSStatus = 2,
    kCFStreamErrorDomainSSL = 3,
    kCFStreamErrorDomainHTTP = 4,
    kCFStreamErrorDomainSOCKS = 5,
    kCFStreamErrorDomainFTP = 6,
    kCFStreamErrorDomainNetServices = 10,
    kCFStreamErrorDomainMach = 11,
    kCFStreamErrorDomainNetDB = 12,
    kCFStreamErrorDomainSystemConfiguration = 17,
};

// A stream's error record: a domain number and a code.
struct StreamError {
    std::int64_t domain = 0;
    std::int32_t code = 0;
};

// User-information key of errors made from a stream error: {"domain": int, "code": int}.
inline constexpr const char* kCFStreamErrorKey = "kCFStreamErrorKey";

// Socket-address bytes (struct sockaddr_in or sockaddr_in6).
using SocketAddress = std::vector<std::uint8_t>;

class HostResolver {
  public:
    // (addresses, nullopt) or (nullopt, error).
    using AddressBlock = std::function<void(const std::optional<std::vector<SocketAddress>>&,
                                            const std::optional<plat::Error>&)>;

    // Starts resolving `hostname` at once. nullptr when the lookup cannot start (then error()
    // of the attempt is logged as "CFHostStartInfoResolution failed: <error>").
    static std::unique_ptr<HostResolver> resolverWithHostname(const std::string& hostname);
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // Runs `block` once with the result: at once when it is known, otherwise when it comes (in
    // the order the blocks were given).
    void withAddresses(AddressBlock block);

    bool resolutionFinished() const { return finished_; }
    // The resolved addresses (empty when the lookup gave none); nullopt until finished or on an
    // error.
    const std::optional<std::vector<SocketAddress>>& addresses() const { return addresses_; }
    const std::optional<plat::Error>& error() const { return error_; }

    // The error object of a stream error: domain text by the record's domain
    // ("kCFStreamErrorDomainNetDB", ..., the platform's POSIX, OSStatus and Mach domains,
    // "CFStreamErrorDomain-<n>" for other numbers), the record's code, and the record under
    // kCFStreamErrorKey.
    static plat::Error errorWithStreamError(StreamError streamError);

    struct Lookup;

  private:
    HostResolver();
    void finish(std::optional<std::vector<SocketAddress>> addresses,
                std::optional<plat::Error> error);
    void deliver();

    plat::ThreadOwner owner_{"HostResolver"};
    std::shared_ptr<Lookup> lookup_;
    std::vector<AddressBlock> addressBlocks_;
    bool finished_ = false;
    std::optional<std::vector<SocketAddress>> addresses_;
    std::optional<plat::Error> error_;
    // Tells callbacks in flight whether this object still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velt
