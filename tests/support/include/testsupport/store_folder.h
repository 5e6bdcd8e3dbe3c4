#pragma once
// A configuration-store folder of its own for one test: <root>/run/velt/scstore inside a fresh
// temporary root (mode 0755), removed afterwards.

#include <string>
#include <vector>

#include "plat/dynamic_store.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class StoreFolder {
  public:
    explicit StoreFolder(const std::string& prefix = "scstore-test")
        : root_(prefix, 0755), path_(root_ / "run/velt/scstore") {}

    const std::string& root() const { return root_.path(); }
    const std::string& path() const { return path_; }

    // Options for a session on this folder. Problems go to `problems` when given, else nowhere.
    plat::DynamicStoreOptions options(std::vector<std::string>* problems = nullptr) const {
        plat::DynamicStoreOptions options;
        options.directory = path_;
        if (problems) {
            options.reportProblem = [problems](const std::string& m) { problems->push_back(m); };
        } else {
            options.reportProblem = [](const std::string&) {};
        }
        return options;
    }
    // The file that holds `key`'s value.
    std::string fileOf(const std::string& key) const {
        return path_ + "/" + *plat::DynamicStore::fileNameForKey(key);
    }

  private:
    TempDir root_;
    std::string path_;
};

}  // namespace testsupport
