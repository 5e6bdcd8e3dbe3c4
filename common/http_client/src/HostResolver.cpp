/*
 * Resolves a host name with glibc's getaddrinfo_a and hands the outcome to blocks on the run loop
 * of the thread that created the resolver. resolverWithHostname builds a Lookup and starts it, or
 * returns nullptr when it cannot start. When the lookup ends, glibc's helper thread calls
 * Lookup::notified, which posts to that loop. There, `done` turns the addrinfo list into socket
 * addresses and calls finish, which stores the outcome and delivers it to the blocks registered so
 * far; a block registered later gets it at once. The lookup's mutex, its self-reference and the
 * resolver's alive flag let the resolver be destroyed at any moment: delivery stops, but memory
 * glibc still writes stays allocated.
 */
#include "velt/HostResolver.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "plat/run_loop.h"
#include "velt/Logger.h"

namespace velt {

// One glibc asynchronous lookup. glibc's helper thread calls notified() when it ends; until then
// the lookup keeps itself alive (`self`), because the request block must outlive the lookup even
// when the resolver is gone. The resolver detaches it under the mutex (loop = nullptr), after
// which nothing reaches the resolver's loop.
struct HostResolver::Lookup {
    // The request's ar_name points into this string, so it lives exactly as long as the lookup.
    std::string name;
    addrinfo hints{};
    // Filled by glibc; ar_result belongs to the lookup until the loop takes it.
    gaicb request{};
    sigevent event{};
    // Guards self, loop and done against the helper thread.
    std::mutex mutex;
    plat::RunLoop* loop = nullptr;
    // Runs on the loop and takes ownership of the result list.
    std::function<void(int status, addrinfo* result, int savedErrno)> done;
    // The lookup's own reference, dropped either by notified or by detach when the lookup never
    // started.
    std::shared_ptr<Lookup> self;

    // A result nobody took (the resolver or its loop went first) is freed with the lookup.
    ~Lookup() {
        // Non-null only when no posted closure took the result.
        if (request.ar_result != nullptr) {
            ::freeaddrinfo(request.ar_result);
        }
    }

    static void notified(sigval value) {
        // The raw pointer is still valid here because `self` holds the lookup until it is moved
        // out below.
        auto* lookup = static_cast<Lookup*>(value.sival_ptr);
        std::shared_ptr<Lookup> keep;
        {
            std::lock_guard lock(lookup->mutex);
            // `keep` is declared outside the guarded block, so the mutex is unlocked before the
            // lookup could be destroyed.
            keep = std::move(lookup->self);
        }
        const int status = ::gai_error(&keep->request);
        // errno is read at once, before later calls can change it; it only means something for
        // EAI_SYSTEM.
        const int savedErrno = status == EAI_SYSTEM ? errno : 0;
        // Held across the post, so detach cannot clear `loop` between the check and the posting.
        std::lock_guard lock(keep->mutex);
        if (keep->loop == nullptr) {
            return;
        }
        // The closure keeps the lookup alive until it runs. `done` is read on the loop thread,
        // where detach also runs, so a detach that comes after the post still stops delivery.
        keep->loop->post([keep, status, savedErrno] {
            // Taken out of the request so that the destructor does not free it a second time.
            addrinfo* result = std::exchange(keep->request.ar_result, nullptr);
            if (keep->done) {
                keep->done(status, result, savedErrno);
            } else if (result != nullptr) {
                ::freeaddrinfo(result);
            }
        });
    }

    // Stops delivery; the lookup ends on its own.
    void detach() {
        {
            // From here on notified posts nothing, and a closure already posted finds `done` empty
            // and frees the result itself.
            std::lock_guard lock(mutex);
            loop = nullptr;
            done = nullptr;
        }
        // EAI_CANCELED means the request had not begun, so glibc will never notify. Otherwise the
        // lookup runs to its end and notified drops the self-reference.
        if (::gai_cancel(&request) == EAI_CANCELED) {
            // Never started: glibc will not notify, so the self-reference goes now.
            std::shared_ptr<Lookup> keep;
            std::lock_guard lock(mutex);
            keep = std::move(self);
        }
    }
};

namespace {

// Keeps only IPv4 and IPv6 entries that carry an address, as raw sockaddr bytes in the resolver's
// order, and drops repeats. For example, A, B, A gives [A, B]; a null list gives an empty vector.
std::vector<SocketAddress> addressesOf(const addrinfo* list) {
    std::vector<SocketAddress> addresses;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) {
            continue;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(ai->ai_addr);
        SocketAddress address(bytes, bytes + ai->ai_addrlen);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

}  // namespace

// Only reachable through resolverWithHostname.
HostResolver::HostResolver() = default;

// Clearing the flag and then detaching stops any block from running; a lookup in flight finishes
// on glibc's side and frees itself.
HostResolver::~HostResolver() {
    owner_.check("~HostResolver");
    *alive_ = false;
    if (lookup_) {
        lookup_->detach();
    }
}

std::unique_ptr<HostResolver> HostResolver::resolverWithHostname(const std::string& hostname) {
    std::unique_ptr<HostResolver> resolver(new HostResolver());
    auto lookup = std::make_shared<Lookup>();
    lookup->name = hostname;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    lookup->event.sigev_notify = SIGEV_THREAD;
    lookup->event.sigev_value.sival_ptr = lookup.get();
    lookup->event.sigev_notify_function = &Lookup::notified;
    // The outcome goes to the loop of the calling thread.
    lookup->loop = &plat::RunLoop::current();
    std::weak_ptr<bool> alive = resolver->alive_;
    HostResolver* self = resolver.get();
    // `self` is a raw pointer guarded by `alive`. The list is freed before the check, so it is
    // freed even when the resolver is gone.
    lookup->done = [alive, self](int status, addrinfo* result, int savedErrno) {
        std::vector<SocketAddress> addresses = addressesOf(result);
        if (result != nullptr) {
            ::freeaddrinfo(result);
        }
        if (alive.expired()) {
            return;
        }
        if (status == 0) {
            self->finish(std::move(addresses), std::nullopt);
        } else if (status == EAI_SYSTEM) {
            // EAI_SYSTEM becomes a POSIX error with the saved errno, or EIO when errno was 0.
            self->finish(std::nullopt, errorWithStreamError({kCFStreamErrorDomainPOSIX,
                                                             savedErrno != 0 ? savedErrno : EIO}));
        } else {
            // Any other status becomes a NetDB error carrying the gai code, for example
            // EAI_NONAME.
            self->finish(std::nullopt, errorWithStreamError({kCFStreamErrorDomainNetDB, status}));
        }
    };
    // Set just before the start, so the notification can release it.
    lookup->self = lookup;
    gaicb* list[] = {&lookup->request};
    const int started = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &lookup->event);
    // glibc never notifies after a failed start, so the self-reference is dropped here. The lookup
    // is freed when `lookup` leaves scope, and the caller gets nullptr.
    if (started != 0) {
        lookup->self.reset();
        const StreamError record = started == EAI_SYSTEM
                                       ? StreamError{kCFStreamErrorDomainPOSIX, errno}
                                       : StreamError{kCFStreamErrorDomainNetDB, started};
        resolver->error_ = errorWithStreamError(record);
        Logger::shared().error("CFHostStartInfoResolution failed: {}",
                               resolver->error_->localizedDescription());
        return nullptr;
    }
    resolver->lookup_ = std::move(lookup);
    return resolver;
}

// Blocks run on the owner thread. Before the outcome is known they wait; afterwards each new block
// is delivered to at once.
void HostResolver::withAddresses(AddressBlock block) {
    owner_.check("withAddresses");
    addressBlocks_.push_back(std::move(block));
    if (finished_) {
        deliver();
    }
}

// Called on the loop from `done`. Resetting lookup_ drops only the resolver's reference, while the
// running closure still holds the lookup.
void HostResolver::finish(std::optional<std::vector<SocketAddress>> addresses,
                          std::optional<plat::Error> error) {
    finished_ = true;
    addresses_ = std::move(addresses);
    error_ = std::move(error);
    lookup_.reset();
    deliver();
}

void HostResolver::deliver() {
    // The list is taken out first, so a block that registers another block re-enters deliver with
    // just that one.
    auto blocks = std::exchange(addressBlocks_, {});
    // A block may destroy the resolver: the rest are then not called.
    std::weak_ptr<bool> alive = alive_;
    // When there is an error, addresses are withheld, so a block sees either addresses or an
    // error.
    const auto addresses = error_ ? std::nullopt : addresses_;
    const auto error = error_;
    for (auto& block : blocks) {
        if (alive.expired()) {
            return;
        }
        block(addresses, error);
    }
}

// Names the error domain after the record's domain number; an unknown number n gives
// "CFStreamErrorDomain-n". The error code is the record's code, and the record itself (domain and
// code) sits under kCFStreamErrorKey.
plat::Error HostResolver::errorWithStreamError(StreamError streamError) {
    std::string domain;
    switch (streamError.domain) {
        case kCFStreamErrorDomainNetDB:
            domain = "kCFStreamErrorDomainNetDB";
            break;
        case kCFStreamErrorDomainNetServices:
            domain = "kCFStreamErrorDomainNetServices";
            break;
        case kCFStreamErrorDomainMach:
            domain = "NSMachErrorDomain";
            break;
        case kCFStreamErrorDomainFTP:
            domain = "kCFStreamErrorDomainFTP";
            break;
        case kCFStreamErrorDomainHTTP:
            domain = "kCFStreamErrorDomainHTTP";
            break;
        case kCFStreamErrorDomainSOCKS:
            domain = "kCFStreamErrorDomainSOCKS";
            break;
        case kCFStreamErrorDomainSystemConfiguration:
            domain = "kCFStreamErrorDomainSystemConfiguration";
            break;
        case kCFStreamErrorDomainSSL:
            domain = "kCFStreamErrorDomainSSL";
            break;
        case kCFStreamErrorDomainCustom:
            domain = "kCFStreamErrorDomainCustom";
            break;
        case kCFStreamErrorDomainMacOSStatus:
            domain = "NSOSStatusErrorDomain";
            break;
        case kCFStreamErrorDomainPOSIX:
            domain = "NSPOSIXErrorDomain";
            break;
        default:
            domain = "CFStreamErrorDomain-" + std::to_string(streamError.domain);
            break;
    }
    plat::Value::Dict record{{"domain", plat::Value(streamError.domain)},
                             {"code", plat::Value(static_cast<std::int64_t>(streamError.code))}};
    return plat::Error(std::move(domain), streamError.code,
                       plat::Value::Dict{{kCFStreamErrorKey, plat::Value(std::move(record))}});
}

}  // namespace velt
