// Parsing and dispatch of one report, handed in directly (no datagram is sent).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "plat/run_loop.h"
#include "plat/system_log.h"
#include "plugin_server_test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "velt/Logger.h"
#include "veltd/DatagramPluginServer.h"

namespace {

// Builds a server whose socket folder is in a private temp folder and a delegate that records each
// up or down call, then hands text straight to handleMessage, so parsing and dispatch run without
// a socket.
class PluginServerMessageTest : public testing::Test {
  protected:
    void SetUp() override {
        logger_ = std::make_unique<velt::Logger>("com.orvale.velt.test", (dir_ / "t.log").string());
        velt::DatagramPluginServer::Options options;
        options.folder = (dir_ / "sock").string();
        options.logger = logger_.get();
        server_ = std::make_unique<velt::DatagramPluginServer>(options);
        delegate_ = std::make_shared<RecordingPluginDelegate>();
        server_->setDelegate(delegate_);
    }
    // The server holds the logger only as a raw pointer, so it is destroyed first.
    void TearDown() override {
        server_.reset();
        logger_.reset();
    }

    // The bytes are passed as a view over the string, without a trailing NUL.
    void handle(const std::string& text) {
        server_->handleMessage({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    bool logged(const std::string& text) const { return log_.logged(text); }
    // Counts captured records that start with either warning prefix the server uses, so a row with
    // no expected warning can check that none at all was logged.
    int warnings() const {
        int n = 0;
        for (const auto& r : capture_->records()) {
            n += r.message.rfind("PluginServer: dropping", 0) == 0 ||
                         r.message.rfind("Plugin server:", 0) == 0
                     ? 1
                     : 0;
        }
        return n;
    }

    // Members are built in declaration order: dir_ needs tmp_, and capture_ needs log_.
    testsupport::TempDir tmp_{"q-psm", 0755};
    std::filesystem::path dir_ = tmp_.path();
    testsupport::ScopedLogCapture log_{/*debugEnabled=*/true};
    std::shared_ptr<plat::CaptureSink> capture_ = log_.shared();
    std::unique_ptr<velt::Logger> logger_;
    std::unique_ptr<velt::DatagramPluginServer> server_;
    std::shared_ptr<RecordingPluginDelegate> delegate_;
};

TEST_F(PluginServerMessageTest, AnUpReportReachesTheDelegateWithItsArgumentsAndEnvironment) {
    handle(R"({"type":0,"argv":["veltvpn.so","tun0","1500"],)"
           R"("envp":{"route_net_gateway":"192.168.1.1","dev":"tun0","n":7}})");
    ASSERT_EQ(delegate_->calls.size(), 1u);
    EXPECT_TRUE(delegate_->calls[0].up);
    EXPECT_EQ(delegate_->calls[0].args, (std::vector<std::string>{"veltvpn.so", "tun0", "1500"}));
    // Members that are not strings are left out.
    EXPECT_EQ(delegate_->calls[0].environment,
              (std::map<std::string, std::string>{{"route_net_gateway", "192.168.1.1"},
                                                  {"dev", "tun0"}}));
}

// One datagram and the number of up and down calls it must cause; warning is the log line expected
// when the report is refused or ignored.
struct ReportRow {
    const char* name;
    std::string datagram;
    int ups;
    int downs;
    const char* warning;  // expected warning, or nullptr for none
};
void PrintTo(const ReportRow& row, std::ostream* os) {
    *os << row.name;
}

class PluginServerReportTable : public PluginServerMessageTest,
                                public testing::WithParamInterface<ReportRow> {};

// Each recorded call counts as an up or a down.
TEST_P(PluginServerReportTable, DispatchesOrDropsTheReport) {
    const auto& row = GetParam();
    handle(row.datagram);
    int ups = 0, downs = 0;
    for (const auto& call : delegate_->calls) {
        (call.up ? ups : downs)++;
    }
    EXPECT_EQ(ups, row.ups);
    EXPECT_EQ(downs, row.downs);
    if (row.warning) {
        EXPECT_TRUE(logged(row.warning)) << row.warning;
    } else {
        EXPECT_EQ(warnings(), 0);
    }
}

// A failed up (result 1) calls nothing and warns; a failed down still goes down; type 4 calls
// nothing and stays quiet; an unknown type, non-object text or a type that is not an integer only
// warns.
INSTANTIATE_TEST_SUITE_P(
    Rows, PluginServerReportTable,
    testing::Values(
        ReportRow{"Up", R"({"type":0,"argv":[],"envp":{}})", 1, 0, nullptr},
        ReportRow{"Down", R"({"type":1,"argv":["x"],"envp":{"a":"b"}})", 0, 1, nullptr},
        ReportRow{"UpWithoutArgvOrEnvp", R"({"type":0})", 1, 0, nullptr},
        ReportRow{"SucceededUp", R"({"type":0,"result":0})", 1, 0, nullptr},
        ReportRow{"FailedUpInstallsNothing", R"({"type":0,"result":1})", 0, 0,
                  "Plugin server: the tunnel up failed (1); nothing is installed"},
        ReportRow{"FailedDownStillGoesDown", R"({"type":1,"result":1})", 0, 1, nullptr},
        ReportRow{"TLSVerifyChangesNothing", R"({"type":4,"argv":[],"envp":{}})", 0, 0, nullptr},
        ReportRow{"UnknownType", R"({"type":2,"argv":[],"envp":{}})", 0, 0,
                  "Plugin server: unrecognized plugin func - 2"},
        ReportRow{"NotJSON", "type=0", 0, 0,
                  "PluginServer: dropping a report that is not a JSON object"},
        ReportRow{"Empty", "", 0, 0, "PluginServer: dropping a report that is not a JSON object"},
        ReportRow{"JSONArray", "[0,1]", 0, 0,
                  "PluginServer: dropping a report that is not a JSON object"},
        ReportRow{"InvalidUTF8", std::string("{\"type\":0,\"argv\":[\"\xff\"]}"), 0, 0,
                  "PluginServer: dropping a report that is not a JSON object"},
        ReportRow{"NoType", R"({"argv":[],"envp":{}})", 0, 0,
                  "PluginServer: dropping a report without an integer type"},
        ReportRow{"TypeAsText", R"({"type":"0"})", 0, 0,
                  "PluginServer: dropping a report without an integer type"},
        ReportRow{"TypeAsBoolean", R"({"type":false})", 0, 0,
                  "PluginServer: dropping a report without an integer type"},
        ReportRow{"TypeNull", R"({"type":null})", 0, 0,
                  "PluginServer: dropping a report without an integer type"},
        ReportRow{"TypeWithAFraction", R"({"type":0.9})", 0, 0,
                  "PluginServer: dropping a report without an integer type"},
        ReportRow{"TypeBeyondTheIntegers", R"({"type":1e300})", 0, 0,
                  "PluginServer: dropping a report without an integer type"}),
    [](const testing::TestParamInfo<ReportRow>& info) { return std::string(info.param.name); });

// The debug line starts with the prefix, then the type (4 here) and a space.
TEST_F(PluginServerMessageTest, AReportIsLoggedAtDebugWithTypeArgumentsAndEnvironment) {
    handle(R"({"type":4,"argv":["a"],"envp":{}})");
    bool found = false;
    for (const auto& r : capture_->records()) {
        found |= r.type == plat::LogType::Debug &&
                 r.message.rfind("-[PluginServer handleMessage]: 4 ", 0) == 0;
    }
    EXPECT_TRUE(found);
}

}  // namespace
