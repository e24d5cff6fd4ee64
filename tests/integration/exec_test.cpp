// Programs run through the built agent as a host drives them: guest-exec with
// polling, guest-exec-vq, and bad input that must leave the agent serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "host_link/wait_until.h"
#include "agent/jsonutil/jsonutil.h"
#include "agent/util/base64.h"
#include "support/shared_agent.h"

namespace {

using testsupport::AgentProcess;
using testsupport::Generic;
using namespace std::chrono_literals;

// Passing the class itself as the argument gives this fixture its own instantiation of the base
// template, apart from other test classes.
class Exec : public testsupport::SharedAgent<Exec> {};

TEST_F(Exec, StartPollAndCollectCapturedOutput) {
  std::string reply = agent_->Request(
      "{\"execute\":\"guest-exec\",\"arguments\":{\"path\":\"sh\",\"arg\":[\"-c\",\"echo out; echo err >&2; exit 3\"],"
      "\"capture-output\":true}}");
  auto v = agent::json::Parse(reply);
  ASSERT_TRUE(v && v->Find("return")) << reply;
  // The pid stays text and is pasted into the status request as it came, without a conversion to a
  // number.
  std::string pid = v->Find("return")->Find("pid")->text();
  std::string status;
  // Polls until the reply differs from "not exited yet". An error reply ends the wait as well and
  // then shows up in the comparison below.
  hostlink::WaitUntil([&] {
    status = agent_->Request("{\"execute\":\"guest-exec-status\",\"arguments\":{\"pid\":" + pid + "}}");
    return status != "{\"return\":{\"exited\":false}}";
  });
  // Compares the whole reply text, so the order of the keys counts. The two streams are captured
  // apart and each is base64 encoded.
  EXPECT_EQ(status, "{\"return\":{\"err-data\":\"" + agent::base64::Encode("err\n") +
                        "\",\"exitcode\":3,\"exited\":true,\"out-data\":\"" + agent::base64::Encode("out\n") + "\"}}");
  // A finished result can be collected once: the second request for the same pid gets the answer
  // of an unknown pid.
  EXPECT_EQ(agent_->Request("{\"execute\":\"guest-exec-status\",\"arguments\":{\"pid\":" + pid + "}}"),
            Generic("Invalid input arguments pid"));
}

TEST_F(Exec, VqBlockingAndNot) {
  EXPECT_EQ(agent_->Request("{\"execute\":\"guest-exec-vq\",\"arguments\":{\"path\":\"sh\",\"arg\":[\"-c\",\"echo "
                            "hi\"],\"block\":true}}"),
            "{\"return\":{\"output\":\"" + agent::base64::Encode("StdOut: hi\nStdErr: ") +
                "\",\"output_trunked\":false}}");
  // Without "block" the reply carries no output and may come before the program has run, so the
  // created file is the proof that it ran.
  std::string marker = agent_->dir() / "started";
  EXPECT_EQ(agent_->Request("{\"execute\":\"guest-exec-vq\",\"arguments\":{\"path\":\"/usr/bin/touch\",\"arg\":[\"" +
                            marker + "\"]}}"),
            "{\"return\":{\"output\":\"\",\"output_trunked\":false}}");
  EXPECT_TRUE(hostlink::WaitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }));
}

TEST_F(Exec, BadInputGetsItsMessageAndTheAgentServesOn) {
  struct Case {
    std::string line, reply;
  };
  // The rows go to the same agent in turn, and the closing ping shows that it still serves after
  // the bad requests.
  const Case cases[] = {
      {"{\"execute\":\"guest-exec\",\"arguments\":{\"path\":\"sh\",\"env\":[\"A=b=c\"]}}",
       Generic("env should be in 'key=value' format")},
      {"{\"execute\":\"guest-exec\",\"arguments\":{\"path\":\"no-such-program-xyz\"}}",
       Generic("error when get subprocess pid")},
      {"{\"execute\":\"guest-exec\",\"arguments\":{\"path\":\"sh\",\"arg\":[{}]}}",
       Generic("Invalid parameter type for 'arg', expected: String Array")},
      // pid 1 is not ours: only "not found", never a signal.
      {"{\"execute\":\"guest-exec-status\",\"arguments\":{\"pid\":1}}", Generic("Invalid input arguments pid")},
      {"{\"execute\":\"guest-exec-vq\",\"arguments\":{\"path\":\"/\"}}", Generic("Invalid input arguments file not found")},
      {"{\"execute\":\"guest-exec-vq\",\"arguments\":{\"path\":\"sh\",\"block\":1}}",
       Generic("Invalid parameter type for 'block', expected: bool")},
      {"{\"execute\":\"guest-ping\"}", "{\"return\":{}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_->Request(c.line), c.reply) << c.line;
}

}  // namespace
