// One agent for all the tests of a suite, and the reply texts they compare.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/jsonutil/jsonutil.h"
#include "support/agent_process.h"

namespace testsupport {

// class Suite : public SharedAgent<Suite> {};  then agent_ in its tests.
template <class Suite>
class SharedAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new AgentProcess(); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  static inline AgentProcess* agent_ = nullptr;
};

// The error reply line of a failed command.
inline std::string Generic(const std::string& desc) {
  return "{\"error\":{\"class\":\"GenericError\",\"desc\":" + agent::json::Marshal(agent::json::Value(desc)) + "}}";
}

}  // namespace testsupport
