// velt-codesign: the build-time signing tool. Writes "<file>.sig" beside each file named.
//
//   velt-codesign sign --identifier <id> --cert <leaf.pem> --key <leaf.key> [--chain <ca.pem>]
//                      <file>...
//
// Exit status 0 when every file was signed, 1 on a signing failure, 2 on a usage error.

#include <cstdio>
#include <string>
#include <vector>

#include "plat/code_signing.h"

namespace {

// Prints the one-line usage to stderr and returns 2, the usage-error exit status, so each caller
// can return its result directly.
int usage() {
    std::fputs(
        "usage: velt-codesign sign --identifier <id> --cert <leaf.pem> --key <leaf.key> "
        "[--chain <chain.pem>] <file>...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "sign")
        return usage();
    std::string identifier, cert, key, chain;
    std::vector<std::string> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after an option as its value and advances i past it; false when the
        // option is the last argument, as in "sign --key".
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size())
                return false;
            into = args[++i];
            return true;
        };
        if (a == "--identifier") {
            if (!value(identifier))
                return usage();
        } else if (a == "--cert") {
            if (!value(cert))
                return usage();
        } else if (a == "--key") {
            if (!value(key))
                return usage();
        } else if (a == "--chain") {
            if (!value(chain))
                return usage();
        } else if (a == "--") {
            // Everything after "--" is taken as a file, even names that begin with '-'.
            files.insert(files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    // --chain is optional; an empty chain string is passed on to load().
    if (identifier.empty() || cert.empty() || key.empty() || files.empty())
        return usage();

    std::string error;
    auto identity = plat::SigningIdentity::load(cert, key, chain, &error);
    if (!identity) {
        std::fprintf(stderr, "velt-codesign: %s\n", error.c_str());
        return 1;
    }
    // The identity is loaded once and used for every file; the first failure stops the run, so
    // later files are not attempted.
    for (const auto& file : files) {
        if (!plat::CodeSignature::sign(file, identifier, *identity, &error)) {
            std::fprintf(stderr, "velt-codesign: %s: %s\n", file.c_str(), error.c_str());
            return 1;
        }
    }
    return 0;
}
