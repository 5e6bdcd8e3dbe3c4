#pragma once
// The recording veltd as the tests of the application's link and parameter push use it (and the
// application's own tests): lockInterface reads "UseHTTPProxy" from the application's defaults
// and startOpenVPN reports two failures to the agent. The fake and its server are the one shared
// by the tests (testsupport/recording_veltd.h).

#include "testsupport/recording_veltd.h"

namespace veltd_manager_test {

class RecordingDaemon final : public testsupport::RecordingVeltDaemon {
  public:
    RecordingDaemon()
        : RecordingVeltDaemon({.keyReadOnLock = "UseHTTPProxy", .failOnStart = true}) {}
};

using DaemonServer = testsupport::VeltDaemonServer;

}  // namespace veltd_manager_test
