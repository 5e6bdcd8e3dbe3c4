#pragma once
// A delegate of the captive-portal manager that records what it was told.

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/CaptivePortalManager.h"

namespace velt::test {

class RecordingPortalDelegate final : public CaptivePortalDelegate {
  public:
    void captivePortalManagerReportsCaptivity(CaptivePortalManager&, std::int32_t captivity,
                                              std::int32_t was) override {
        reports.emplace_back(captivity, was);
    }
    void captivePortalManagerDidCancelLogin(CaptivePortalManager&) override { ++cancels; }

    std::vector<std::pair<std::int32_t, std::int32_t>> reports;
    int cancels = 0;
};

}  // namespace velt::test
