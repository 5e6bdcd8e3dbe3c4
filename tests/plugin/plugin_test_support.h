/*
 * Gives each plug-in unit test a private temp folder holding a log file and the store directory, a
 * Logger on that file, a RoutingSocket whose backend records what is sent, and a DynamicStore
 * session standing in for another party. Tests pass the logger, socket and storeOptions to the
 * code under test and seed the primary service. Afterwards they read back logText and sentRoutes,
 * which decodes each recorded message through describe. Destruction drops the socket and store
 * before removing the folder.
 */
#pragma once
// Shared pieces of the plug-in's unit tests: a store folder and a log file of their own, a routing
// socket on the recording backend, and route messages read back as text.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/recording_route_backend.h"
#include "velt/Logger.h"
#include "velt/RouteMsg.h"
#include "velt/RoutingSocket.h"
#include "velt/sockaddr_blob.h"

class PluginTestBed {
  public:
    PluginTestBed() {
        char pattern[] = "/tmp/veltvpn-test-XXXXXX";
        // mkdtemp makes the folder 0700; the chmod widens it to 0755.
        root_ = mkdtemp(pattern);
        chmod(root_.c_str(), 0755);
        logPath_ = root_ + "/veltvpn.log";
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.veltvpn.test", logPath_);
        // The raw pointer is taken before ownership moves into the socket; it stays usable while
        // socket_ holds the backend.
        auto backend = std::make_unique<plat::RecordingRouteBackend>();
        backend_ = backend.get();
        socket_ = std::make_unique<velt::RoutingSocket>(
            std::move(backend), nullptr, plat::NotificationCenter::defaultCenter(), *logger_);
        store_ = std::make_unique<plat::DynamicStore>("test-seeder", plat::DynamicStore::Callout{},
                                                      storeOptions());
    }
    ~PluginTestBed() {
        socket_.reset();
        store_.reset();
        std::filesystem::remove_all(root_);
    }
    PluginTestBed(const PluginTestBed&) = delete;
    PluginTestBed& operator=(const PluginTestBed&) = delete;

    // Every call gives the same directory, so the code under test can open its own session on the
    // store the bed seeds; reportProblem discards any problem the store reports.
    plat::DynamicStoreOptions storeOptions() const {
        plat::DynamicStoreOptions options;
        options.directory = root_ + "/run/velt/scstore";
        options.reportProblem = [](const std::string&) {};
        return options;
    }
    const std::string& root() const { return root_; }
    velt::Logger& logger() { return *logger_; }
    velt::RoutingSocket& routingSocket() { return *socket_; }
    plat::RecordingRouteBackend& backend() { return *backend_; }
    // A session of "someone else" that seeds and reads the store.
    plat::DynamicStore& store() { return *store_; }

    // "State:/Network/Global/IPv4" with a primary service, interface and router.
    void seedPrimary(const std::string& service, const std::string& interfaceName,
                     const std::string& router) {
        store_->setValue(
            "State:/Network/Global/IPv4",
            plat::Value(plat::Value::Dict{{"PrimaryService", plat::Value(service)},
                                          {"PrimaryInterface", plat::Value(interfaceName)},
                                          {"Router", plat::Value(router)}}));
    }

    std::string logText() const {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Every message sent so far, as "add|delete <destination>/<netmask> via <gateway>"; "-" for
    // an absent address.
    std::vector<std::string> sentRoutes() const {
        std::vector<std::string> out;
        for (const auto& bytes : backend_->sentMessages())
            out.push_back(describe(velt::RouteMsg(bytes)));
        return out;
    }

    static std::string describe(const velt::RouteMsg& message) {
        auto text = [](const std::optional<velt::RouteMsg::Bytes>& address) {
            if (!address)
                return std::string("-");
            return velt::sockaddrAddrString(*address).value_or("?");
        };
        // Types 1 and 2 read as add and delete; any other type is shown as its number.
        std::string type = message.rtm_type() == 1   ? "add"
                           : message.rtm_type() == 2 ? "delete"
                                                     : std::to_string(message.rtm_type());
        return type + " " + text(message.destination()) + "/" + text(message.netmask()) + " via " +
               text(message.gateway());
    }

  private:
    std::string root_;
    std::string logPath_;
    std::unique_ptr<velt::Logger> logger_;
    plat::RecordingRouteBackend* backend_ = nullptr;
    std::unique_ptr<velt::RoutingSocket> socket_;
    std::unique_ptr<plat::DynamicStore> store_;
};
