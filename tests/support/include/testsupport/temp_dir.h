#pragma once
// A fresh folder under the system temporary folder, removed with everything in it when the object
// goes away. Creation failure aborts: no test can go on without its folder.

#include <sys/types.h>

#include <string>

namespace testsupport {

class TempDir {
  public:
    // `prefix` names the folder (prefix-XXXXXX) so a leftover one shows which test made it.
    // `mode` is applied after creation; 0755 lets other users (a dropped-privilege child) in.
    explicit TempDir(const std::string& prefix = "quillon-test", mode_t mode = 0700);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace testsupport
