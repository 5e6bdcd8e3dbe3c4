// ConfigStack and the three configuration operations against a store folder of the test's own
// and the recording route backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "plugin_test_support.h"
#include "velt/SCDynamicStore.h"
#include "veltvpn/ConfigDNSOp.h"
#include "veltvpn/ConfigIPv6Op.h"
#include "veltvpn/ConfigRoutesOp.h"
#include "veltvpn/ConfigStack.h"

namespace {

using plat::Value;

// Records execute and reverse calls into a shared journal and answers as told.
class JournalOp final : public velt::ConfigOp {
  public:
    // The journal is held by reference and must outlive the operation; both answers default to
    // success.
    JournalOp(std::string name, std::vector<std::string>& journal, bool executes = true,
              bool reverses = true)
        : name_(std::move(name)), journal_(journal), executes_(executes), reverses_(reverses) {}
    // The call is recorded before answering, so a failed execute still shows in the journal.
    bool execute() override {
        journal_.push_back("execute " + name_);
        return executes_;
    }
    bool reverse() override {
        journal_.push_back("reverse " + name_);
        return reverses_;
    }

  private:
    std::string name_;
    std::vector<std::string>& journal_;
    bool executes_;
    bool reverses_;
};

// Popping from an empty stack answers false and clears the pointer, releasing the operation it
// held; popping all from empty answers true.
TEST(ConfigStack, PoppingAnEmptyStackAnswersNoForOneAndYesForAll) {
    std::vector<std::string> journal;
    velt::ConfigStack stack;
    std::unique_ptr<velt::ConfigOp> popped = std::make_unique<JournalOp>("x", journal);
    EXPECT_FALSE(stack.popOperation(&popped));
    EXPECT_EQ(popped, nullptr);
    EXPECT_TRUE(stack.popAllOperations());
    EXPECT_TRUE(stack.isEmpty());
}

// A null operation is refused; an operation whose execute fails is run but not kept, so the count
// is 1, and popping reverses the one kept.
TEST(ConfigStack, PushKeepsOnlyOperationsThatExecuted) {
    std::vector<std::string> journal;
    velt::ConfigStack stack;
    EXPECT_FALSE(stack.pushOperation(nullptr));
    EXPECT_TRUE(stack.pushOperation(std::make_unique<JournalOp>("a", journal)));
    EXPECT_FALSE(stack.pushOperation(std::make_unique<JournalOp>("b", journal, false)));
    EXPECT_EQ(stack.count(), 1u);
    std::unique_ptr<velt::ConfigOp> popped;
    EXPECT_TRUE(stack.popOperation(&popped));
    EXPECT_NE(popped, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"execute a", "execute b", "reverse a"}));
}

// Reverses run newest first; the failing reverse of routes makes the whole result false, yet ipv6
// is still reversed and the stack ends empty.
TEST(ConfigStack, PopAllUndoesNewestFirstAndGoesOnPastAFailingReverse) {
    std::vector<std::string> journal;
    velt::ConfigStack stack;
    stack.pushOperation(std::make_unique<JournalOp>("ipv6", journal));
    stack.pushOperation(std::make_unique<JournalOp>("routes", journal, true, false));
    stack.pushOperation(std::make_unique<JournalOp>("dns", journal));
    journal.clear();
    EXPECT_FALSE(stack.popAllOperations());
    EXPECT_TRUE(stack.isEmpty());
    EXPECT_EQ(journal, (std::vector<std::string>{"reverse dns", "reverse routes", "reverse ipv6"}));
}

class ConfigOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ =
            std::make_unique<velt::SCDynamicStore>("com.orvale.velt", nullptr, bed_.storeOptions());
    }
    void TearDown() override { session_.reset(); }

    // Gives nullopt for an absent key, which the EXPECT_FALSE checks rely on.
    std::optional<Value> read(const std::string& key) { return bed_.store().copyValue(key); }
    static Value ipv6(const std::string& method) {
        return Value(Value::Dict{{"ConfigMethod", Value(method)}});
    }

    PluginTestBed bed_;
    std::unique_ptr<velt::SCDynamicStore> session_;
};

// A, Automatic with a Router, becomes plain LinkLocal; B is already LinkLocal and left alone; C
// has no entity. Only A's old value is kept, and reverse puts it back with its Router, leaving the
// kept list empty.
TEST_F(ConfigOpsTest, IPv6OffChangesOnlyServicesNotYetLinkLocalAndRestoresThemExactly) {
    const Value automatic(
        Value::Dict{{"ConfigMethod", Value("Automatic")}, {"Router", Value("fe80::1")}});
    bed_.store().setValue(
        "Setup:/Network/Global/IPv4",
        Value(Value::Dict{
            {"ServiceOrder", Value(Value::Array{Value("A"), Value("B"), Value("C")})}}));
    bed_.store().setValue("Setup:/Network/Service/A/IPv6", automatic);
    bed_.store().setValue("Setup:/Network/Service/B/IPv6", ipv6("LinkLocal"));
    // C has no IPv6 entity and must not get one.

    velt::ConfigIPv6Op op(*session_, bed_.logger());
    EXPECT_TRUE(op.execute());
    EXPECT_EQ(read("Setup:/Network/Service/A/IPv6"), ipv6("LinkLocal"));
    EXPECT_EQ(read("Setup:/Network/Service/B/IPv6"), ipv6("LinkLocal"));
    EXPECT_FALSE(read("Setup:/Network/Service/C/IPv6"));
    ASSERT_EQ(op.ipv6SetupValues().size(), 1u);

    EXPECT_TRUE(op.reverse());
    EXPECT_EQ(read("Setup:/Network/Service/A/IPv6"), automatic);
    EXPECT_EQ(read("Setup:/Network/Service/B/IPv6"), ipv6("LinkLocal"));
    EXPECT_FALSE(read("Setup:/Network/Service/C/IPv6"));
    EXPECT_TRUE(op.ipv6SetupValues().empty());
}

// With no DNS entity before, execute writes ServerAddresses at the primary service's Setup key,
// and reverse removes that key and forgets it.
TEST_F(ConfigOpsTest, DNSWithoutSetupEntityWritesServersAndReverseRemovesTheKey) {
    bed_.seedPrimary("S1", "eth0", "192.168.1.1");
    velt::ConfigDNSOp op({"10.8.0.1", "10.8.0.2"}, bed_.logger(), bed_.storeOptions());
    ASSERT_TRUE(op.execute());
    EXPECT_EQ(op.setupKey(), "Setup:/Network/Service/S1/DNS");
    EXPECT_EQ(read("Setup:/Network/Service/S1/DNS"),
              Value(Value::Dict{
                  {"ServerAddresses", Value(Value::Array{Value("10.8.0.1"), Value("10.8.0.2")})}}));
    EXPECT_TRUE(op.reverse());
    EXPECT_FALSE(read("Setup:/Network/Service/S1/DNS"));
    EXPECT_FALSE(op.setupKey());
}

// The primary moves from S1 to S2 between execute and reverse; reverse still writes at S1,
// restoring both old arrays, and creates nothing at S2.
TEST_F(ConfigOpsTest, DNSReverseWritesBackAtTheKeyOfExecuteAfterThePrimaryChanged) {
    const Value before(Value::Dict{{"ServerAddresses", Value(Value::Array{Value("9.9.9.9")})},
                                   {"SearchDomains", Value(Value::Array{Value("lan")})}});
    bed_.seedPrimary("S1", "eth0", "192.168.1.1");
    bed_.store().setValue("Setup:/Network/Service/S1/DNS", before);
    velt::ConfigDNSOp op({"10.8.0.1"}, bed_.logger(), bed_.storeOptions());
    ASSERT_TRUE(op.execute());
    bed_.seedPrimary("S2", "wlan0", "10.0.0.1");
    EXPECT_TRUE(op.reverse());
    EXPECT_EQ(read("Setup:/Network/Service/S1/DNS"), before);
    EXPECT_FALSE(read("Setup:/Network/Service/S2/DNS"));
}

// With no primary service, execute fails without writing any DNS key, and reverse then has nothing
// to undo and answers false.
TEST_F(ConfigOpsTest, DNSFailsWithoutPrimaryServiceAndChangesNothing) {
    velt::ConfigDNSOp op({"10.8.0.1"}, bed_.logger(), bed_.storeOptions());
    EXPECT_FALSE(op.execute());
    EXPECT_TRUE(bed_.store().copyKeyList("DNS").empty());
    EXPECT_FALSE(op.reverse());
}

// The key is removed behind the operation's back, so its own removal at reverse fails and is
// logged with the key.
TEST_F(ConfigOpsTest, DNSReverseFailsWhenTheStoreRefusesTheRemoval) {
    bed_.seedPrimary("S1", "eth0", "192.168.1.1");
    velt::ConfigDNSOp op({"10.8.0.1"}, bed_.logger(), bed_.storeOptions());
    ASSERT_TRUE(op.execute());
    bed_.store().removeValue("Setup:/Network/Service/S1/DNS");
    EXPECT_FALSE(op.reverse());
    EXPECT_NE(bed_.logText().find("Could not remove DNS settings at Setup:/Network/Service/S1/DNS"),
              std::string::npos);
}

TEST_F(ConfigOpsTest, RoutesGoOutInOrderAndComeBackAsDeletesInTheSameOrder) {
    bed_.seedPrimary("S1", "eth0", "192.168.1.1");
    std::vector<std::string> askedFor;
    velt::ConfigRoutesOp op(
        *session_, "10.8.0.6", "203.0.113.7", "10.8.0.5", bed_.routingSocket(), bed_.logger(),
        [&](const std::string& name) {
            askedFor.push_back(name);
            return velt::IPConfig::Table{{"server_identifier", "192.168.1.254"}};
        });
    // Checked before execute: the reader was called once, during construction, with the primary's
    // interface name.
    EXPECT_EQ(askedFor, std::vector<std::string>{"eth0"});
    EXPECT_TRUE(op.addRouteForDestination("172.30.0.0", "10.8.0.5", "255.255.0.0"));
    EXPECT_FALSE(op.addRouteForDestination("not-an-address", "10.8.0.5", "255.255.255.255"));
    op.addRoute(velt::RouteMsg::deleteRouteForDestination(
        *velt::dataWithInet4SockaddrHost("1.1.1.1", 0), std::nullopt, std::nullopt));

    EXPECT_TRUE(op.execute());
    EXPECT_TRUE(op.reverse());
    EXPECT_EQ(bed_.sentRoutes(), (std::vector<std::string>{
                                     "add 203.0.113.7/255.255.255.255 via 192.168.1.1",
                                     "add 0.0.0.0/128.0.0.0 via 10.8.0.5",
                                     "add 128.0.0.0/128.0.0.0 via 10.8.0.5",
                                     "add 192.168.1.254/255.255.255.255 via 192.168.1.1",
                                     "add 172.30.0.0/255.255.0.0 via 10.8.0.5",
                                     "delete 203.0.113.7/255.255.255.255 via 192.168.1.1",
                                     "delete 0.0.0.0/128.0.0.0 via 10.8.0.5",
                                     "delete 128.0.0.0/128.0.0.0 via 10.8.0.5",
                                     "delete 192.168.1.254/255.255.255.255 via 192.168.1.1",
                                     "delete 172.30.0.0/255.255.0.0 via 10.8.0.5",
                                 }));
    EXPECT_TRUE(bed_.backend().routes().empty());
    EXPECT_NE(bed_.logText().find("DHCP address is 192.168.1.254"), std::string::npos);
}

// When the DHCP server is the router no extra host route is added, leaving three; with the global
// IPv4 state removed there is no router, so the server route has no gateway and the log shows the
// DHCP address as (null).
TEST_F(ConfigOpsTest, DHCPServerThatIsTheRouterGetsNoExtraRouteAndNoRouterMeansNoGateway) {
    bed_.seedPrimary("S1", "eth0", "192.168.1.1");
    auto dhcpIsRouter = [](const std::string&) {
        return velt::IPConfig::Table{{"server_identifier", "192.168.1.1"}};
    };
    velt::ConfigRoutesOp same(*session_, "", "203.0.113.7", "10.8.0.5", bed_.routingSocket(),
                              bed_.logger(), dhcpIsRouter);
    EXPECT_EQ(same.routes().size(), 3u);

    bed_.store().removeValue("State:/Network/Global/IPv4");
    velt::ConfigRoutesOp none(*session_, "", "203.0.113.7", "10.8.0.5", bed_.routingSocket(),
                              bed_.logger(), dhcpIsRouter);
    ASSERT_EQ(none.routes().size(), 3u);
    EXPECT_EQ(PluginTestBed::describe(none.routes()[0]), "add 203.0.113.7/255.255.255.255 via -");
    EXPECT_NE(bed_.logText().find("DHCP address is (null)"), std::string::npos);
}

// The server route is added to the backend before the operation, so its add is refused; reverse
// deletes only routes that were accepted, and the pre-existing one stays.
TEST_F(ConfigOpsTest, RefusedRouteIsLoggedAndNotDeletedAtReverse) {
    bed_.seedPrimary("S1", "eth0", "192.168.1.1");
    // The server route exists already (someone else's): the add is refused with EEXIST, and the
    // reverse must leave that route alone.
    bed_.backend().addRoute({2, {203, 0, 113, 7}, 32, std::vector<std::uint8_t>{192, 168, 1, 1}});
    velt::ConfigRoutesOp op(*session_, "", "203.0.113.7", "10.8.0.5", bed_.routingSocket(),
                            bed_.logger(), {});
    EXPECT_TRUE(op.execute());
    EXPECT_TRUE(op.reverse());
    EXPECT_NE(bed_.logText().find("Route refused"), std::string::npos);
    const auto sent = bed_.sentRoutes();
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& s) { return s.starts_with("delete 203."); }),
              0);
    EXPECT_EQ(bed_.backend().routes().size(), 1u);
}

// Pushed IPv6, then routes, then DNS, so popping must undo DNS first and IPv6 last.
TEST_F(ConfigOpsTest, StackOfAllThreeIsUndoneDNSThenRoutesThenIPv6) {
    bed_.seedPrimary("S1", "eth0", "192.168.1.1");
    bed_.store().setValue("Setup:/Network/Global/IPv4",
                          Value(Value::Dict{{"ServiceOrder", Value(Value::Array{Value("S1")})}}));
    bed_.store().setValue("Setup:/Network/Service/S1/IPv6", ipv6("Automatic"));
    std::vector<std::string> undone;
    // Watch the store to see the order the reverses reach it.
    ASSERT_TRUE(bed_.store().setNotificationKeys(
        {"Setup:/Network/Service/S1/IPv6", "Setup:/Network/Service/S1/DNS"}, {}));

    velt::ConfigStack stack;
    ASSERT_TRUE(
        stack.pushOperation(std::make_unique<velt::ConfigIPv6Op>(*session_, bed_.logger())));
    ASSERT_TRUE(stack.pushOperation(std::make_unique<velt::ConfigRoutesOp>(
        *session_, "", "203.0.113.7", "10.8.0.5", bed_.routingSocket(), bed_.logger(),
        velt::ConfigRoutesOp::DHCPPacketReader{})));
    ASSERT_TRUE(stack.pushOperation(std::make_unique<velt::ConfigDNSOp>(
        std::vector<std::string>{"10.8.0.1"}, bed_.logger(), bed_.storeOptions())));
    // Drains the notifications the executes caused, so later reads show only what each reverse
    // touched.
    bed_.store().copyNotifiedKeys();
    const std::size_t sentBeforeUndo = bed_.backend().sentMessages().size();

    // Pop one at a time to see each reverse reach the store or the routing socket.
    std::unique_ptr<velt::ConfigOp> popped;
    // DNS reverse touches only the DNS key and sends no routing messages.
    ASSERT_TRUE(stack.popOperation(&popped));
    EXPECT_NE(dynamic_cast<velt::ConfigDNSOp*>(popped.get()), nullptr);
    EXPECT_EQ(bed_.store().copyNotifiedKeys(),
              std::vector<std::string>{"Setup:/Network/Service/S1/DNS"});
    EXPECT_EQ(bed_.backend().sentMessages().size(), sentBeforeUndo);

    // Routes reverse sends three routing messages and touches no watched key.
    ASSERT_TRUE(stack.popOperation(&popped));
    EXPECT_NE(dynamic_cast<velt::ConfigRoutesOp*>(popped.get()), nullptr);
    EXPECT_EQ(bed_.backend().sentMessages().size(), sentBeforeUndo + 3);
    EXPECT_TRUE(bed_.store().copyNotifiedKeys().empty());

    // IPv6 reverse changes the IPv6 key back to Automatic, after which nothing is left on the
    // stack.
    ASSERT_TRUE(stack.popOperation(&popped));
    EXPECT_NE(dynamic_cast<velt::ConfigIPv6Op*>(popped.get()), nullptr);
    EXPECT_EQ(bed_.store().copyNotifiedKeys(),
              std::vector<std::string>{"Setup:/Network/Service/S1/IPv6"});
    EXPECT_EQ(read("Setup:/Network/Service/S1/IPv6"), ipv6("Automatic"));
    EXPECT_TRUE(stack.isEmpty());
}

}  // namespace
