// The plug-in's report: what is encoded is decoded the same; what is refused says why.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "velt/PluginReport.h"

namespace {

using velt::pluginreport::DecodeError;
using velt::pluginreport::Report;

// One round-trip case; name becomes the test name, and only it is printed when the row is shown.
struct RoundTripRow {
    const char* name;
    Report report;
};
void PrintTo(const RoundTripRow& row, std::ostream* os) {
    *os << row.name;
}

class PluginReportRoundTrip : public testing::TestWithParam<RoundTripRow> {};

// Each report must encode within kMaxSize and decode back equal to the original.
TEST_P(PluginReportRoundTrip, DecodesWhatWasEncoded) {
    const Report& report = GetParam().report;
    const std::string text = velt::pluginreport::encode(report);
    EXPECT_LE(text.size(), velt::pluginreport::kMaxSize);
    EXPECT_EQ(velt::pluginreport::decode(text), report) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PluginReportRoundTrip,
    testing::Values(
        RoundTripRow{"Empty", Report{}},
        RoundTripRow{"Up", Report{0,
                                  {"veltvpn.so", "tun0", "1500", "1552", "10.8.0.6", "10.8.0.5"},
                                  {{"trusted_ip", "203.0.113.7"}, {"dev", "tun0"}},
                                  0}},
        RoundTripRow{"FailedUp", Report{0, {}, {}, 1}},
        RoundTripRow{"DownWithoutResult", Report{1, {"x"}, {{"a", "b=c"}}, std::nullopt}},
        RoundTripRow{"NegativeResult", Report{4, {}, {}, -1}},
        RoundTripRow{"UnknownEvent", Report{2, {}, {}, 1}},
        // Names and texts our value codec treats specially stay what they are.
        RoundTripRow{"TagLikeEnvironment",
                     Report{0, {"$data", "{\"$date\":1}"}, {{"$data", "AA=="}}, 0}},
        RoundTripRow{"TagLikeOnlyName", Report{1, {}, {{"$dict", "x"}}, std::nullopt}},
        RoundTripRow{"UnicodeAndEscapes",
                     Report{0, {"caf\xC3\xA9", "a\"b\\c\n"}, {{"\xE2\x82\xAC", "\t"}}, 0}}),
    [](const testing::TestParamInfo<RoundTripRow>& info) { return std::string(info.param.name); });

// Input that is not valid JSON, including invalid UTF-8 in a member, is refused as NotAnObject; a
// type that is text, fractional or out of integer range is refused as NoIntegerType.
TEST(PluginReport, DecodeNamesWhyAReportIsRefused) {
    struct Row {
        const char* text;
        DecodeError error;
    };
    for (const Row& row :
         {Row{"", DecodeError::NotAnObject}, Row{"[0]", DecodeError::NotAnObject},
          Row{"{\"type\":0,\"argv\":[\"\xff\"]}", DecodeError::NotAnObject},
          Row{"{}", DecodeError::NoIntegerType}, Row{R"({"type":"0"})", DecodeError::NoIntegerType},
          Row{R"({"type":0.9})", DecodeError::NoIntegerType},
          Row{R"({"type":1e300})", DecodeError::NoIntegerType}}) {
        // error is zeroed first so each row checks the value decode wrote.
        DecodeError error{};
        EXPECT_FALSE(velt::pluginreport::decode(row.text, &error)) << row.text;
        EXPECT_EQ(error, row.error) << row.text;
    }
    // Members of the wrong kind are left out; a result beyond the integers reads as a failure.
    EXPECT_EQ(velt::pluginreport::decode(
                  R"({"type":0,"argv":["a",1,null],"envp":{"k":"v","n":7},"result":1e300})"),
              (Report{0, {"a"}, {{"k", "v"}}, 1}));
    // A result given as text is dropped, leaving the result empty rather than failed.
    EXPECT_EQ(velt::pluginreport::decode(R"({"type":1,"result":"0"})"),
              (Report{1, {}, {}, std::nullopt}));
}

}  // namespace
