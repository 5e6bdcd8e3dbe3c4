/*
 * Test delegate for the plugin server: each up or down report is appended to calls in arrival
 * order, with copies of its arguments and environment, so a test can check what was reported and
 * in what sequence.
 */
#pragma once
// A delegate that records the reports it gets.
#include <map>
#include <string>
#include <vector>

#include "veltd/Collaborators.h"

struct RecordingPluginDelegate final : velt::PluginServerDelegate {
    struct Call {
        bool up;
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
    };
    void pluginServerUp(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& environment) override {
        calls.push_back({true, args, environment});
    }
    void pluginServerDown(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment) override {
        calls.push_back({false, args, environment});
    }
    std::vector<Call> calls;
};
