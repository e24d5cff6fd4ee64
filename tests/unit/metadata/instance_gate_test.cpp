// The instance gate against a loopback metadata stand-in, with its retry
// pauses recorded instead of slept.
#include "agent/metadata/instance_gate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/http_stand_in.h"
#include "support/memory_logger.h"

namespace {

using agent::metadata::InstanceGateOptions;
using agent::metadata::PassInstanceGateAt;
using testsupport::HttpStandIn;
using testsupport::MemoryLogger;
using testsupport::MetadataStandIn;
using testsupport::StandInReply;
using testsupport::StandInRequest;
using namespace std::chrono_literals;

// Checks the gate that asks the metadata service for the instance type and returns an error for
// types it refuses. The tests point it at a local port behind which there is a scripted answer,
// nothing at all, a server that fails at first, or a listener that stays silent. The sleep hook in
// the options records pauses instead of waiting, so the number of recorded entries is the number
// of retries. The hook holds a pointer to its Pauses object, which therefore has to outlive the
// gate's call.
agent::appconfig::MetadataCfg Loopback(int port) { return {"127.0.0.1", port}; }

struct Pauses {
  std::vector<std::chrono::milliseconds> taken;
  InstanceGateOptions Options(int retries = 3) {
    InstanceGateOptions o;
    o.retries = retries;
    o.retryPause = 1234ms;
    o.timeout = 2s;
    o.sleep = [this](std::chrono::milliseconds d) { taken.push_back(d); };
    return o;
  }
};

TEST(InstanceGate, RefusesBareMetalAndOnPremisesTypes) {
  struct Case {
    std::string body, error;
  };
  // The word "metal" refuses a type wherever it stands, and case counts, so "Metal" passes.
  // "on-premises" has to match as a whole, so "on-premises-2" passes. An empty answer passes too.
  const Case cases[] = {
      {"\"g.metal.large\"", "inapproprate instance type g.metal.large"},
      {"\"metal\"", "inapproprate instance type metal"},
      {"\"bare-metal-x\"", "inapproprate instance type bare-metal-x"},
      {"\"on-premises\"\n", "inapproprate instance type on-premises"},
      {"\"Metal\"", ""},
      {"\"on-premises-2\"", ""},
      {"\"std.large\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    MemoryLogger log;
    MetadataStandIn mds(c.body);
    Pauses pauses;
    base::Error err = PassInstanceGateAt(log, Loopback(mds.port()), pauses.Options());
    EXPECT_EQ(err ? err.message() : "", c.error) << c.body;
    EXPECT_TRUE(pauses.taken.empty()) << c.body;  // an answer is never asked again
    auto reqs = mds.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/tav-metadata/latest/instance-type?alt=json");
    EXPECT_EQ(reqs[0].Header("Metadata-Flavor"), "TAV");
  }
}

TEST(InstanceGate, AsksAgainAfterFailedRequestsThenGivesUp) {
  MemoryLogger log;
  Pauses pauses;
  base::Error err = PassInstanceGateAt(log, Loopback(testsupport::ClosedPort()), pauses.Options(3));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Failed to get metadata, Error: Failed to client.Do, Error: "))
      << err.message();
  // The option counts retries, not requests: three pauses go with four requests, and no pause
  // follows the last failure.
  EXPECT_EQ(pauses.taken, (std::vector<std::chrono::milliseconds>{1234ms, 1234ms, 1234ms}));
  EXPECT_EQ(log.Count("asking the metadata service again in 1234 ms (retry "), 3);
  EXPECT_EQ(log.Count("asking the metadata service again in 1234 ms (retry 3 of 3): Failed to get metadata"), 1);

  // With zero retries the first failure is returned directly, without a pause.
  Pauses none;
  EXPECT_TRUE(PassInstanceGateAt(log, Loopback(testsupport::ClosedPort()), none.Options(0)));
  EXPECT_TRUE(none.taken.empty());
}

TEST(InstanceGate, PassesOnceTheServiceAnswers) {
  std::atomic<int> calls{0};
  // Two 503 answers count as failed requests and are retried; the third request gets the type.
  // That makes two pauses and three calls, with one permitted retry left unused.
  HttpStandIn mds([&](const StandInRequest&) {
    return ++calls <= 2 ? StandInReply{503, "starting", "text/plain"} : StandInReply{200, "\"std.large\""};
  });
  MemoryLogger log;
  Pauses pauses;
  EXPECT_FALSE(PassInstanceGateAt(log, Loopback(mds.port()), pauses.Options(3)));
  EXPECT_EQ(pauses.taken.size(), 2u);
  EXPECT_EQ(calls.load(), 3);
}

TEST(InstanceGate, AnUnusableEndpointFailsAtOnce) {
  MemoryLogger log;
  Pauses pauses;
  // The empty host makes the configuration itself invalid, which a retry cannot change, so no
  // pause is taken although the options allow three.
  base::Error err = PassInstanceGateAt(log, {"", 0}, pauses.Options());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Invalid MetadataConfig: &metadata.MDServiceConfig{Scheme:\"http\", Host:\"\""))
      << err.message();
  EXPECT_TRUE(pauses.taken.empty());
}

TEST(InstanceGate, GivesUpOnAServiceThatNeverAnswers) {
  testsupport::SilentListener silent;
  MemoryLogger log;
  Pauses pauses;
  InstanceGateOptions o = pauses.Options(1);
  // Both the first request and its one retry run into this timeout for real, so the test waits
  // about 300 ms; the 2 s set by Options would make that 4 s.
  o.timeout = 150ms;
  base::Error err = PassInstanceGateAt(log, Loopback(silent.port()), o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Failed to get metadata, Error: Failed to client.Do, Error: "))
      << err.message();
  EXPECT_EQ(pauses.taken.size(), 1u);
}

}  // namespace
