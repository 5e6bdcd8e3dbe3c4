// velt-clientcheck: veltd's check of a client's executable. veltd runs it with the executable its
// client's process runs open as fd 3, the signature file beside it open as fd 4, and the
// requirement text as the one argument. It prints what the check found and exits 0 only when the
// executable satisfies the requirement. A process of its own: reading and hashing the file, and
// the crypto library, never burden veltd.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "plat/code_signature.h"

int main(int argc, char** argv) {
    // Nobody waits for a verdict once veltd is gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2) {
        std::fputs("usage: velt-clientcheck <requirement>  (fd 3: the file, fd 4: its signature)\n",
                   stderr);
        return 2;
    }
    const auto requirement = plat::CodeRequirement::create(argv[1]);
    const plat::CodeSignStatus status =
        requirement ? plat::CodeSignature::verifyDescriptors(3, 4, *requirement)
                    : plat::CodeSignStatus::RequirementInvalid;
    std::puts(plat::describe(status));
    return status == plat::CodeSignStatus::Ok ? 0 : 1;
}
