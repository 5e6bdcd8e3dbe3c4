#include "velt/app_support_paths.h"

#include <sys/stat.h>

#include "plat/bundle.h"
#include "plat/paths.h"

namespace velt {

namespace {

std::string ownFolderIn(const std::string& base) {
    plat::Paths::createDirectories(base);  // error ignored: callers report failing file access
    const std::string& identifier = plat::Bundle::main().identifier;
    if (identifier.empty()) {
        return base;
    }
    std::string path = base + "/" + identifier;
    ::mkdir(path.c_str(), 0755);  // EEXIST and other errors ignored, as above
    return path;
}

}  // namespace

std::string userAppSupportPath() {
    return ownFolderIn(plat::Paths::userApplicationSupport());
}

std::string systemAppSupportPath() {
    return ownFolderIn(plat::Paths::localApplicationSupport());
}

}  // namespace velt
