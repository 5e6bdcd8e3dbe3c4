// velt-clientcheck: the check of a file against its signature for veltd and veltproxyd (a
// client's executable, the bundle's OpenVPN and plug-in, the system tools they run). It is run
// with the file open as fd 3, the signature file beside it open as fd 4, the requirement text as
// the first argument and, optionally, the vendor anchor file as the second (the standard one
// otherwise). It prints what the check found and exits 0 only when the file satisfies the
// requirement. A process of its own: reading and hashing the file, and the crypto library, never
// burden the daemons.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "plat/code_signing.h"

int main(int argc, char** argv) {
    // Nobody waits for a verdict once the daemon is gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2 && argc != 3) {
        std::fputs(
            "usage: velt-clientcheck <requirement> [<anchor file>]  (fd 3: the file, fd 4: its "
            "signature)\n",
            stderr);
        return 2;
    }
    // Only what the check needs, as it runs on a client's first connection: no configuration
    // file (reading it and setting up what it names took about a seventh of a run, and a check
    // against a pinned hash or the vendor anchors takes nothing from it: its verdicts do not
    // depend on the machine's settings), no table of every cipher, and no freeing of the
    // library's tables at exit (the process ends right after the verdict).
    if (OPENSSL_init_crypto(
            OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ATEXIT,
            nullptr) != 1) {
        std::puts(plat::describe(plat::CodeSignStatus::IOError));
        return 1;
    }
    const auto requirement = plat::CodeRequirement::create(argv[1]);
    const plat::TrustSettings trust =
        argc == 3 ? plat::TrustSettings{argv[2]} : plat::TrustSettings::standard();
    const plat::CodeSignStatus status =
        requirement ? plat::CodeSignature::verifyDescriptors(3, 4, *requirement, trust)
                    : plat::CodeSignStatus::RequirementInvalid;
    std::puts(plat::describe(status));
    return status == plat::CodeSignStatus::Ok ? 0 : 1;
}
