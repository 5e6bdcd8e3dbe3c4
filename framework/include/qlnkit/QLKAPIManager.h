#pragma once
// The framework's facade of the service's account and device API.

#include <mutex>
#include <string>

namespace velt {

class QLKAPIManager {
  public:
    // Made once, thread-safely; lives for the process.
    static QLKAPIManager& sharedManager();

    // The product's display name, set by the application at launch; replaces "[product]" in the
    // framework's texts. Thread-safe.
    std::string brandName() const;
    void setBrandName(std::string brandName);

  private:
    QLKAPIManager() = default;
    mutable std::mutex mutex_;
    std::string brandName_;
};

}  // namespace velt
