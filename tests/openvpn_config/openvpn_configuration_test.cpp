#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "plat/task.h"
#include "velt/OpenVPNConfiguration.h"

namespace fs = std::filesystem;
using velt::EmbeddedOpenVPNParameter;
using velt::OpenVPNConfiguration;
using velt::OpenVPNParameter;

namespace {

class TempFolder {
  public:
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "ovpncfg.XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

OpenVPNParameter must(std::optional<OpenVPNParameter> p) {
    EXPECT_TRUE(p.has_value());
    return *p;
}

}  // namespace

TEST(OpenVPNConfiguration, RendersBareLineAndInlineDirectives) {
    TempFolder dir;
    OpenVPNConfiguration config(
        {must(OpenVPNParameter::initWithKey("client")), must(OpenVPNParameter::param("tun", "dev")),
         must(EmbeddedOpenVPNParameter::embeddedParam(std::vector<std::string>{"A", "B"}, "ca"))},
        dir.path());
    ASSERT_TRUE(config.writeSucceeded());
    EXPECT_EQ(*config.configText(), "client\ndev tun\n<ca>\nA\nB\n</ca>\n");
    EXPECT_EQ(readFile(config.path()), *config.configText());
    EXPECT_EQ(fs::path(config.path()).parent_path(), fs::path(dir.path()));
    EXPECT_EQ(fs::path(config.path()).filename().string().rfind("velt.", 0), 0u);
    EXPECT_EQ(fs::path(config.path()).extension(), ".conf");
}

TEST(OpenVPNConfiguration, FileIsPrivateAndLeavesNoTemporaryBehind) {
    TempFolder dir;
    ::umask(022);
    OpenVPNConfiguration config({must(OpenVPNParameter::param("secret-ish", "key"))}, dir.path());
    struct stat st {};
    ASSERT_EQ(::stat(config.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

struct FactoryCase {
    const char* name;
    std::optional<plat::Value> value;
    std::string key;
    std::optional<std::string> rendered;  // nullopt: the factory refuses
};

class ParamFactory : public testing::TestWithParam<FactoryCase> {};

TEST_P(ParamFactory, BuildsOrRefuses) {
    const FactoryCase& c = GetParam();
    auto p = OpenVPNParameter::param(c.value, c.key);
    ASSERT_EQ(p.has_value(), c.rendered.has_value());
    if (!p)
        return;
    TempFolder dir;
    OpenVPNConfiguration config({*p}, dir.path());
    EXPECT_EQ(config.configText(), c.rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParamFactory,
    testing::Values(FactoryCase{"string", plat::Value("1194"), "port", "port 1194\n"},
                    FactoryCase{"absent", std::nullopt, "client", "client\n"},
                    FactoryCase{"null", plat::Value(), "nobind", "nobind\n"},
                    FactoryCase{"number", plat::Value(5), "verb", std::nullopt},
                    FactoryCase{"lineFeedValue", plat::Value("udp\nscript-security 3"), "proto",
                                std::nullopt},
                    FactoryCase{"lineFeedKey", plat::Value("x"), "up\n/bin/sh", std::nullopt},
                    FactoryCase{"controlCharactersPass", plat::Value("a\tb"), "k", "k a\tb\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmbeddedOpenVPNParameter, ChecksLinesAndAlwaysRendersABlock) {
    const std::vector<std::string> pem{"-----BEGIN CERTIFICATE-----", "MIIBszCCAVmgAwIBAgIU",
                                       "-----END CERTIFICATE-----"};
    EXPECT_TRUE(EmbeddedOpenVPNParameter::embeddedParam(pem, "ca").has_value());
    EXPECT_FALSE(EmbeddedOpenVPNParameter::embeddedParam(
                     std::vector<std::string>{"a", "</ca>", "up /bin/sh"}, "ca")
                     .has_value());
    EXPECT_FALSE(EmbeddedOpenVPNParameter::embeddedParam(plat::Value("not an array"), "ca"));
    EXPECT_FALSE(EmbeddedOpenVPNParameter::embeddedParam(
        plat::Value(plat::Value::Array{plat::Value("a"), plat::Value(3)}), "ca"));

    TempFolder dir;
    OpenVPNConfiguration single(
        {must(EmbeddedOpenVPNParameter::embeddedParam(std::vector<std::string>{"one"}, "tls-auth")),
         must(EmbeddedOpenVPNParameter::embeddedParam(std::vector<std::string>{}, "extra"))},
        dir.path());
    // A block of one line (or none) is still a block: never a directive naming a file.
    EXPECT_EQ(*single.configText(), "<tls-auth>\none\n</tls-auth>\n<extra>\n\n</extra>\n");
}

TEST(OpenVPNParameter, DescriptionNeverShowsAnInlineBlock) {
    auto key = must(EmbeddedOpenVPNParameter::embeddedParam(
        std::vector<std::string>{"-----BEGIN PRIVATE KEY-----", "SECRETBYTES",
                                 "-----END PRIVATE KEY-----"},
        "key"));
    EXPECT_EQ(key.description().find("SECRETBYTES"), std::string::npos);
    EXPECT_EQ(must(OpenVPNParameter::param("tun", "dev")).description(),
              "OpenVPNParameter - Key:dev, Param:tun");
}

TEST(OpenVPNConfiguration, ParamWithKeyIsACaseInsensitiveSubstringMatch) {
    TempFolder dir;
    OpenVPNConfiguration config(
        {must(OpenVPNParameter::param("1", "key-direction")),
         must(OpenVPNParameter::param("x", "ca")), must(OpenVPNParameter::param("y", "key"))},
        dir.path());
    ASSERT_NE(config.paramWithKey("CA"), nullptr);
    EXPECT_EQ(config.paramWithKey("CA")->key(), "ca");
    EXPECT_EQ(config.paramWithKey("key")->key(), "key-direction");
    EXPECT_EQ(config.paramWithKey("cipher"), nullptr);

    ASSERT_TRUE(config.removeParamWithKey("key"));
    EXPECT_EQ(readFile(config.path()), "ca x\nkey y\n");
    ASSERT_TRUE(config.addParam(must(OpenVPNParameter::initWithKey("client"))));
    EXPECT_EQ(readFile(config.path()), "ca x\nkey y\nclient\n");
}

TEST(OpenVPNConfiguration, EmptyListRemovesTheEarlierFile) {
    TempFolder dir;
    OpenVPNConfiguration config({must(OpenVPNParameter::initWithKey("client"))}, dir.path());
    ASSERT_TRUE(fs::exists(config.path()));
    EXPECT_TRUE(config.removeParamWithKey("client"));
    EXPECT_FALSE(fs::exists(config.path()));
    EXPECT_FALSE(config.configText().has_value());
}

TEST(OpenVPNConfiguration, UnwritableFolderReportsFailureAndLeavesNoFile) {
    OpenVPNConfiguration config({must(OpenVPNParameter::initWithKey("client"))},
                                "/proc/definitely/not/here");
    EXPECT_FALSE(config.writeSucceeded());
    EXPECT_FALSE(fs::exists(config.path()));
}

// The real OpenVPN binary parses a written file without an options error.
TEST(OpenVPNConfiguration, RealOpenVPNAcceptsTheFile) {
    const char* openvpn = "/usr/sbin/openvpn";
    if (::access(openvpn, X_OK) != 0)
        GTEST_SKIP() << "openvpn is not installed";
    TempFolder dir;
    const std::string keyPath = dir.path() + "/k.pem", certPath = dir.path() + "/c.pem";
    auto made = plat::Task::run("/usr/bin/openssl",
                                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=t",
                                 "-days", "1", "-keyout", keyPath, "-out", certPath});
    ASSERT_TRUE(made && made->status == 0);
    auto lines = [](const std::string& path) {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    OpenVPNConfiguration config(
        {must(OpenVPNParameter::initWithKey("client")),
         must(OpenVPNParameter::param("null", "dev")),
         must(OpenVPNParameter::param("udp", "proto")),
         must(OpenVPNParameter::param("127.0.0.1 9", "remote")),
         must(OpenVPNParameter::initWithKey("nobind")),
         must(OpenVPNParameter::param("AES-256-GCM", "cipher")),
         must(OpenVPNParameter::param("SHA256", "auth")),
         must(OpenVPNParameter::param("1", "connect-retry-max")),
         must(EmbeddedOpenVPNParameter::embeddedParam(lines(certPath), "ca")),
         must(EmbeddedOpenVPNParameter::embeddedParam(lines(certPath), "cert")),
         must(EmbeddedOpenVPNParameter::embeddedParam(lines(keyPath), "key"))},
        dir.path());
    ASSERT_TRUE(config.writeSucceeded());

    const std::string log = dir.path() + "/openvpn.log";
    plat::Task task(openvpn, {"--config", config.path(), "--verb", "3", "--log", log});
    task.setStandardOutput(plat::Task::Stream::Null);
    task.setStandardError(plat::Task::Stream::Null);
    ASSERT_TRUE(task.launch());
    // OpenVPN exits at once on an options error; otherwise it reaches its link set-up and waits
    // for a peer. Wait (bounded) for either, then end it.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        out = readFile(log);
        if (out.find("link remote") != std::string::npos || !task.isRunning())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(task.processIdentifier(), SIGTERM);
    task.waitUntilExit();
    out = readFile(log);
    EXPECT_EQ(out.find("Options error"), std::string::npos) << out;
    EXPECT_NE(out.find("UDPv4 link remote"), std::string::npos) << out;
}

// A quoted argument is read back by the real OpenVPN as the one path it names, blanks, backslashes
// and double quotes included: "crl-verify" finds the file and OpenVPN goes on to its next check.
// The same path written bare is refused before that (split, or a bad escape), which shows that
// the check can fail.
struct QuotedFolder {
    const char* name;
    const char* folder;
};

class QuotedPath : public testing::TestWithParam<QuotedFolder> {};

TEST_P(QuotedPath, IsOneArgumentToTheRealOpenVPN) {
    const char* openvpn = "/usr/sbin/openvpn";
    if (::access(openvpn, X_OK) != 0)
        GTEST_SKIP() << "openvpn is not installed";
    TempFolder dir;
    // OpenVPN stops at the empty user-name file, after it has checked the files of its options.
    const std::string authFile = dir.path() + "/auth";
    std::ofstream(authFile).close();
    ::chmod(authFile.c_str(), 0600);
    const std::string folder = GetParam().folder;
    fs::create_directories(dir.path() + "/" + folder);
    const std::string crl = dir.path() + "/" + folder + "/0a1b2c-1.pem";
    std::ofstream(crl) << "crl";
    const auto run = [&](const std::string& argument) {
        OpenVPNConfiguration config({must(OpenVPNParameter::initWithKey("client")),
                                     must(OpenVPNParameter::param("null", "dev")),
                                     must(OpenVPNParameter::param("127.0.0.1 9", "remote")),
                                     must(OpenVPNParameter::param(authFile, "ca")),
                                     must(OpenVPNParameter::param(authFile, "auth-user-pass")),
                                     must(OpenVPNParameter::param(argument, "crl-verify"))},
                                    dir.path());
        EXPECT_TRUE(config.writeSucceeded());
        auto result = plat::Task::run(openvpn, {"--config", config.path(), "--verb", "0"});
        fs::remove(config.path());
        return result ? result->out + result->err : std::string("(did not start)");
    };
    const std::string quoted = run(OpenVPNParameter::quotedArgument(crl));
    EXPECT_EQ(quoted.find("crl-verify"), std::string::npos) << quoted;
    EXPECT_NE(quoted.find("Error reading username"), std::string::npos) << quoted;
    const std::string bare = run(crl);
    EXPECT_EQ(bare.find("Error reading username"), std::string::npos) << bare;
}

INSTANTIATE_TEST_SUITE_P(Folders, QuotedPath,
                         testing::Values(QuotedFolder{"Blank", "Application Support"},
                                         QuotedFolder{"Backslash", "back\\slash dir"},
                                         QuotedFolder{"DoubleQuote", "quote\" dir"}),
                         [](const auto& info) { return std::string(info.param.name); });
