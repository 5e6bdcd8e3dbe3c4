/*
 * Gives one test a temporary folder tree under /tmp: the constructor makes the root with mkdtemp
 * and names a store folder beneath it (not created here), options() points a DynamicStore at that
 * folder with problems ignored, and the destructor removes the whole tree.
 */
#pragma once
// A configuration-store folder of its own for one test, removed afterwards.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "plat/dynamic_store.h"

class StoreFolder {
  public:
    StoreFolder() {
        char pattern[] = "/tmp/netstate-test-XXXXXX";
        root_ = mkdtemp(pattern);
        // mkdtemp makes the folder 0700, and this opens it for others to read and traverse.
        chmod(root_.c_str(), 0755);
        path_ = root_ + "/run/velt/scstore";
    }
    ~StoreFolder() { std::filesystem::remove_all(root_); }
    StoreFolder(const StoreFolder&) = delete;
    StoreFolder& operator=(const StoreFolder&) = delete;
    const std::string& root() const { return root_; }
    const std::string& path() const { return path_; }
    plat::DynamicStoreOptions options() const {
        plat::DynamicStoreOptions options;
        options.directory = path_;
        options.reportProblem = [](const std::string&) {};
        return options;
    }

  private:
    std::string root_;
    std::string path_;
};
