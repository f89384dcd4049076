/*
 * Fakes for the two partners of the ping loop: one hands out scripted answers in the order they
 * were pushed and counts the calls, the other records queued jobs.
 */
#pragma once

#include <deque>
#include <vector>

#include "runtime/ping_loop.hpp"

namespace rovuduv::runtime::test {

// A control plane that answers from scripts.
class ScriptedControl : public ControlPlane {
 public:
  Result<control::PingResponse> Ping() override {
    ++pings;
    // A script that has run out gives an empty successful reply, so a test scripts only the calls
    // it cares about.
    if (replies.empty()) return control::PingResponse{};
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  Status UpdateDeviceInfo() override {
    ++updates;
    if (deviceAnswers.empty()) return Status::Ok();
    Status s = deviceAnswers.front();
    deviceAnswers.pop_front();
    return s;
  }

  std::deque<Result<control::PingResponse>> replies;
  std::deque<Status> deviceAnswers;
  int pings = 0;
  int updates = 0;
};

// Keeps every job queued.
class RecordingQueue : public JobQueue {
 public:
  void AddJob(const jobs::CmdInfo& cmd) override { added.push_back(cmd); }
  std::vector<jobs::CmdInfo> added;
};

}  // namespace rovuduv::runtime::test
