// Makes itself non-dumpable as the application does, then uses its own /proc/self the ways the
// system's code does: the running executable's path, its memory map, a sealed copy of a checked
// file reopened through /proc/self/fd, and a program started from a descriptor. Prints one line
// per step ("<step>: ok" or why not) and exits 0 only when every step worked.
//
//   non_dumpable_probe <file>     (<file>.sig beside it; any bytes: the verifier here accepts all)
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "plat/bundle.h"
#include "plat/code_signature.h"
#include "plat/file_io.h"
#include "plat/process.h"
#include "plat/task.h"
#include "plat/unique_fd.h"

namespace {

class AcceptingVerifier final : public plat::CodeVerifier {
  public:
    plat::CodeSignStatus verify(int, int, const plat::CodeRequirement&,
                                const plat::TrustSettings&) const override {
        return plat::CodeSignStatus::Ok;
    }
};

bool report(const char* step, bool ok, const std::string& detail = {}) {
    std::printf("%s: %s\n", step, ok ? "ok" : ("failed " + detail).c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    bool ok = report("non-dumpable",
                     plat::makeNonDumpable() && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0);
    struct stat st {};
    ok &= report("own proc files",
                 ::stat("/proc/self/status", &st) == 0 && (::getuid() == 0 || st.st_uid == 0),
                 "owner " + std::to_string(st.st_uid));

    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    ok &= report("executable path", !self.empty() && plat::Bundle::executablePath() == self,
                 plat::Bundle::executablePath());

    std::ifstream mapsFile("/proc/self/maps");
    std::stringstream maps;
    maps << mapsFile.rdbuf();
    ok &= report("memory map", maps.str().find(self) != std::string::npos);

    const auto requirement = plat::CodeRequirement::create("identifier \"probe\" and anchor apple");
    auto code = plat::StaticCode::create(argv[1]);
    const auto status = code && requirement ? code->checkValidity(*requirement, AcceptingVerifier())
                                            : plat::CodeSignStatus::StaticCodeNotFound;
    ok &= report("sealed copy",
                 status == plat::CodeSignStatus::Ok &&
                     plat::readDescriptor(code->verifiedDescriptor()) == plat::readFile(argv[1]) &&
                     plat::readDescriptor(code->verifiedSignatureDescriptor()) ==
                         plat::readFile(std::string(argv[1]) + ".sig"),
                 plat::describe(status));

    plat::UniqueFd program(::open("/bin/true", O_RDONLY | O_CLOEXEC));
    plat::Task task("/bin/true", {});
    task.setExecutableDescriptor(program.get());
    const bool launched = task.launch();
    ok &= report("program from a descriptor", launched && task.waitUntilExit() == 0);
    return ok ? 0 : 1;
}
