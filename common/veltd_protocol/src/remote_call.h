#pragma once
// The machinery behind the protocol tables: how each argument type crosses the link (Codec), how
// each answer crosses back (Reply), one table row per method made from the interface's member
// function (its wire name, and whether the caller waits: the methods that answer something), the
// served object that dispatches through a table, and the proxy call that encodes through it.
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "plat/rpc.h"

namespace velt::protocol::detail {

// What the proxy side needs to make one call: the far object, the connection to export objects
// on, the time-out of waiting calls.
struct CallSite {
    std::shared_ptr<plat::rpc::RemoteObject> remote;
    std::weak_ptr<plat::rpc::Connection> connection;
    std::optional<plat::Duration> replyTimeout;
    // Local objects exported on the connection, by the address of what they serve: the same
    // object always crosses as the same reference.
    std::mutex exportedMutex;
    std::map<const void*, plat::Value> exported;
    // Of the kinds the far side keeps one of at a time (exportReplacing): the one given last.
    std::map<std::string, const void*, std::less<>> latest;
};

[[noreturn]] inline void badArgument(std::string_view method, std::size_t index,
                                     const char* expected) {
    throw std::invalid_argument(std::string(method) + ": argument " + std::to_string(index + 1) +
                                " is not " + expected);
}

template <typename T>
struct Codec;

template <typename T>
requires std::is_integral_v<T>
struct Codec<T> {
    static plat::Value encode(CallSite&, T value) {
        return plat::Value(static_cast<std::int64_t>(value));
    }
    static T decode(plat::rpc::Connection&, std::string_view method, std::size_t index,
                    const plat::Value& v) {
        const auto* n = v.asInt();
        if (n == nullptr || *n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            *n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            badArgument(method, index, "an integer of the expected size");
        }
        return static_cast<T>(*n);
    }
};

template <>
struct Codec<std::string> {
    static plat::Value encode(CallSite&, const std::string& text) { return plat::Value(text); }
    static std::string decode(plat::rpc::Connection&, std::string_view method, std::size_t index,
                              const plat::Value& v) {
        if (v.asString() == nullptr) {
            badArgument(method, index, "a string");
        }
        return *v.asString();
    }
};

template <>
struct Codec<plat::Value::Data> {
    static plat::Value encode(CallSite&, const plat::Value::Data& data) {
        return plat::Value(data);
    }
    static plat::Value::Data decode(plat::rpc::Connection&, std::string_view method,
                                    std::size_t index, const plat::Value& v) {
        if (v.asData() == nullptr) {
            badArgument(method, index, "data");
        }
        return *v.asData();
    }
};

template <>
struct Codec<plat::Error> {
    static plat::Value encode(CallSite&, const plat::Error& error) { return error.toValue(); }
    static plat::Error decode(plat::rpc::Connection&, std::string_view method, std::size_t index,
                              const plat::Value& v) {
        auto error = plat::Error::fromValue(v);
        if (!error) {
            badArgument(method, index, "an error");
        }
        return std::move(*error);
    }
};

// "none" crosses as null.
template <typename T>
struct Codec<std::optional<T>> {
    static plat::Value encode(CallSite& site, const std::optional<T>& value) {
        return value ? Codec<T>::encode(site, *value) : plat::Value();
    }
    static std::optional<T> decode(plat::rpc::Connection& connection, std::string_view method,
                                   std::size_t index, const plat::Value& v) {
        if (v.isNull()) {
            return std::nullopt;
        }
        return Codec<T>::decode(connection, method, index, v);
    }
};

// An array of strings; null reads as none.
template <>
struct Codec<std::vector<std::string>> {
    static plat::Value encode(CallSite&, const std::vector<std::string>& strings) {
        return plat::Value(plat::Value::Array(strings.begin(), strings.end()));
    }
    static std::vector<std::string> decode(plat::rpc::Connection&, std::string_view method,
                                           std::size_t index, const plat::Value& v) {
        std::vector<std::string> out;
        if (v.isNull()) {
            return out;
        }
        if (v.asArray() == nullptr) {
            badArgument(method, index, "an array of strings");
        }
        for (const auto& item : *v.asArray()) {
            if (item.asString() == nullptr) {
                badArgument(method, index, "an array of strings");
            }
            out.push_back(*item.asString());
        }
        return out;
    }
};

// Objects cross by reference; Codec<std::shared_ptr<I>> is given per interface by the protocols.
inline plat::Value exportOn(CallSite& site, const void* key,
                            const std::function<std::shared_ptr<plat::rpc::Object>()>& make) {
    auto connection = site.connection.lock();
    if (!connection) {
        return plat::Value();
    }
    std::lock_guard lock(site.exportedMutex);
    auto [it, added] = site.exported.try_emplace(key);
    if (added) {
        it->second = connection->exportObject(make());
    }
    return it->second;
}

// For an object of a kind the far side keeps only one of, the last it was given (veltd keeps the
// agent of the last startOpenVPN): exporting one releases the one of that kind before it, so a
// link that carries one per connection attempt holds one, not all of them. A late call of a
// released one gets an error reply, as a call of an object the application has dropped would.
inline plat::Value exportReplacing(
    CallSite& site, std::string_view kind, const void* key,
    const std::function<std::shared_ptr<plat::rpc::Object>()>& make) {
    auto connection = site.connection.lock();
    if (!connection) {
        return plat::Value();
    }
    std::lock_guard lock(site.exportedMutex);
    auto latest = site.latest.find(kind);
    if (latest == site.latest.end()) {
        latest = site.latest.emplace(std::string(kind), nullptr).first;
    }
    if (latest->second != key) {
        // The released object may be freed now; its address (the key) can then come back for
        // another object, so it leaves the map too.
        if (const auto before = site.exported.find(latest->second); before != site.exported.end()) {
            connection->releaseObject(before->second);
            site.exported.erase(before);
        }
        latest->second = key;
    }
    auto [it, added] = site.exported.try_emplace(key);
    if (added) {
        it->second = connection->exportObject(make());
    }
    return it->second;
}

// A waiting call that failed: the error travels back to the caller as an error reply.
class CallFailed : public std::runtime_error {
  public:
    explicit CallFailed(const plat::Error& error)
        : std::runtime_error(error.localizedDescription()) {}
};

template <typename R>
struct Reply;

template <>
struct Reply<std::optional<plat::Error>> {
    static plat::Value encode(const std::optional<plat::Error>& error) {
        if (error) {
            throw CallFailed(*error);
        }
        return plat::Value(true);
    }
    static std::optional<plat::Error> decode(plat::Result<plat::Value> result) {
        if (!result.ok()) {
            return result.error();
        }
        return std::nullopt;
    }
};

template <>
struct Reply<plat::Result<plat::Value>> {
    static plat::Value encode(plat::Result<plat::Value> result) {
        if (!result.ok()) {
            throw CallFailed(result.error());
        }
        return std::move(result).value();
    }
    static plat::Result<plat::Value> decode(plat::Result<plat::Value> result) { return result; }
};

// Anything but a true answer reads as NO.
template <>
struct Reply<bool> {
    static plat::Value encode(bool value) { return plat::Value(value); }
    static bool decode(const plat::Result<plat::Value>& result) {
        return result.ok() && result->boolValue().value_or(false);
    }
};

template <typename F>
struct Signature;

template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> {
    using Interface = C;
    using Return = R;
    using Arguments = std::tuple<std::decay_t<A>...>;
};

template <auto Fn>
using SignatureOf = Signature<decltype(Fn)>;

// A unique address per member function: how a proxy call finds its row.
template <auto Fn>
struct Tag {
    static constexpr char id = 0;
};

template <typename Interface>
struct Method {
    std::string_view name;
    bool waits;
    const void* tag;
    plat::Value (*dispatch)(Interface& target, plat::rpc::Connection& connection,
                            std::string_view name, const plat::Value::Array& arguments);
};

template <auto Fn>
plat::Value dispatch(typename SignatureOf<Fn>::Interface& target, plat::rpc::Connection& connection,
                     std::string_view name, const plat::Value::Array& arguments) {
    using S = SignatureOf<Fn>;
    static const plat::Value kNull;
    auto argument = [&](std::size_t index) -> const plat::Value& {
        return index < arguments.size() ? arguments[index] : kNull;
    };
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // A braced list decodes the arguments in order, so the first bad one is the one reported.
        typename S::Arguments decoded{Codec<std::tuple_element_t<I, typename S::Arguments>>::decode(
            connection, name, I, argument(I))...};
        if constexpr (std::is_void_v<typename S::Return>) {
            std::invoke(Fn, target, std::get<I>(decoded)...);
            return plat::Value();
        } else {
            return Reply<typename S::Return>::encode(
                std::invoke(Fn, target, std::get<I>(decoded)...));
        }
    }
    (std::make_index_sequence<std::tuple_size_v<typename S::Arguments>>());
}

// One row of a protocol's table.
template <auto Fn>
Method<typename SignatureOf<Fn>::Interface> method(std::string_view name) {
    return {name, !std::is_void_v<typename SignatureOf<Fn>::Return>, &Tag<Fn>::id, &dispatch<Fn>};
}

template <typename Interface>
const std::vector<Method<Interface>>& table();

template <typename Interface>
const std::set<std::string>& names(bool waitingOnly) {
    static const auto build = [](bool waiting) {
        std::set<std::string> out;
        for (const auto& m : table<Interface>()) {
            if (!waiting || m.waits) {
                out.emplace(m.name);
            }
        }
        return out;
    };
    static const std::set<std::string> all = build(false), waiting = build(true);
    return waitingOnly ? waiting : all;
}

template <auto Fn>
const Method<typename SignatureOf<Fn>::Interface>& row() {
    for (const auto& m : table<typename SignatureOf<Fn>::Interface>()) {
        if (m.tag == &Tag<Fn>::id) {
            return m;
        }
    }
    std::abort();  // every interface method has its row
}

// Makes the call of `Fn` on the far object: one-way methods answer nullopt once written (else
// why not), waiting ones the decoded answer.
template <auto Fn>
auto call(CallSite& site, const typename SignatureOf<Fn>::Arguments& arguments) {
    using S = SignatureOf<Fn>;
    const auto& m = row<Fn>();
    plat::Value::Array values = std::apply(
        [&](const auto&... each) {
            return plat::Value::Array{Codec<std::decay_t<decltype(each)>>::encode(site, each)...};
        },
        arguments);
    if constexpr (std::is_void_v<typename S::Return>) {
        plat::Error error(
            plat::rpc::kErrorDomain, plat::rpc::kErrorConnectionInvalid,
            {{plat::kLocalizedDescriptionKey, plat::Value("No link to the object.")}});
        if (!site.remote || !site.remote->send(std::string(m.name), std::move(values), &error)) {
            return std::optional<plat::Error>(std::move(error));
        }
        return std::optional<plat::Error>();
    } else {
        if (!site.remote) {
            return Reply<typename S::Return>::decode(plat::Error(
                plat::rpc::kErrorDomain, plat::rpc::kErrorConnectionInvalid,
                {{plat::kLocalizedDescriptionKey, plat::Value("No link to the object.")}}));
        }
        return Reply<typename S::Return>::decode(
            site.remote->call(std::string(m.name), std::move(values), site.replyTimeout));
    }
}

// Serves `Interface` through its table.
template <typename Interface>
class Served final : public plat::rpc::Object {
  public:
    Served(std::weak_ptr<Interface> weak, std::shared_ptr<Interface> strong)
        : weak_(std::move(weak)), strong_(std::move(strong)) {}
    const std::set<std::string>& methods() const override { return names<Interface>(false); }
    plat::Value invoke(plat::rpc::Connection& connection, const std::string& name,
                       plat::Value::Array arguments) override {
        auto target = strong_ ? strong_ : weak_.lock();
        if (!target) {
            throw std::runtime_error("The served object is gone");
        }
        for (const auto& m : table<Interface>()) {
            if (m.name == name) {
                return m.dispatch(*target, connection, m.name, arguments);
            }
        }
        throw std::invalid_argument("Not a method of this protocol: " + name);
    }

  private:
    std::weak_ptr<Interface> weak_;
    std::shared_ptr<Interface> strong_;
};

}  // namespace velt::protocol::detail
