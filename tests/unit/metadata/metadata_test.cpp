// The metadata service client against a loopback stand-in: configuration
// check, flavour header, attribute trimming, the credential answer and the
// credential watcher with its pauses injected.
#include "agent/metadata/metadata.h"
#include "host_link/wait_until.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/util/base64.h"
#include "support/http_stand_in.h"
#include "support/memory_logger.h"

namespace {

using agent::log::Level;
using agent::metadata::AssumeRoleResp;
using agent::metadata::Credential;
using agent::metadata::MDServiceConfig;
using agent::metadata::MDServiceOptions;
using agent::metadata::NewMetadataService;
using testsupport::HttpStandIn;
using testsupport::MemoryLogger;
using testsupport::StandInReply;
using testsupport::StandInRequest;
using namespace std::chrono_literals;

// Drives the metadata client over HTTP against local servers, from the check of its configuration
// to the watcher that keeps credentials fresh. A test builds a valid configuration for a local
// port, may spoil a field, and gets a service only if the check passes. The watcher repeats the
// credential request, puts good answers into a shared Credential and pauses between rounds. Most
// watcher tests replace that pause with a hook that counts or records it and finally requests the
// stop signal, without which the loop would not return.
MDServiceConfig Config(int port, std::string dataSource = "tav-metadata") {
  MDServiceConfig c;
  c.Scheme = "http";
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Version = "latest";
  c.DataSource = std::move(dataSource);
  return c;
}

// Answers from a script; the last answer repeats.
class ScriptedService {
 public:
  explicit ScriptedService(std::vector<StandInReply> replies)
      : replies_(std::move(replies)), server_([this](const StandInRequest&) {
          // Requests may overlap, so the lock makes picking a reply and moving to the next one a
          // single step.
          std::lock_guard lock(mu_);
          // The index stays at the last reply: with two replies, the first three requests get
          // replies 0, 1 and 1. The list must not be empty, because size() - 1 would wrap round
          // and the access would go out of bounds.
          StandInReply r = replies_[std::min(next_, replies_.size() - 1)];
          ++next_;
          return r;
        }) {}
  int port() const { return server_.port(); }
  std::vector<StandInRequest> Requests() const { return server_.Requests(); }

 private:
  std::mutex mu_;
  std::vector<StandInReply> replies_;
  size_t next_ = 0;
  // Declared last, so the mutex and the replies exist before the server can call the handler, and
  // the server is destroyed before them.
  HttpStandIn server_;
};

// The secret and the token are derived from the access key, so finding AK1 tells a test to expect
// sk-AK1 and tok-AK1. The HTTP status is 200 whatever the code is: the code is the service's own
// result inside the body.
StandInReply Cred(int code, const std::string& ak, int64_t remaining) {
  return {200, "{\"Code\":" + std::to_string(code) + ",\"AccessKey\":\"" + ak + "\",\"SecretKey\":\"sk-" + ak +
                   "\",\"Token\":\"tok-" + ak + "\",\"RemainingSeconds\":" + std::to_string(remaining) + "}"};
}

TEST(MetadataConfig, ChecksEveryMemberAndTheDataSource) {
  struct Case {
    std::string name;
    void (*change)(MDServiceConfig&);
    // The flag nilLine tells which refusals also log a line: an empty member and an unknown
    // DataSource do, an unsupported scheme does not. Schemes are compared with case, so "HTTP" is
    // refused.
    bool valid, nilLine;
  };
  const Case cases[] = {
      {"complete", [](MDServiceConfig&) {}, true, false},
      {"https", [](MDServiceConfig& c) { c.Scheme = "https"; }, true, false},
      {"openstack", [](MDServiceConfig& c) { c.DataSource = "openstack"; }, true, false},
      {"empty Version", [](MDServiceConfig& c) { c.Version = ""; }, false, true},
      {"empty Host", [](MDServiceConfig& c) { c.Host = ""; }, false, true},
      {"empty Scheme", [](MDServiceConfig& c) { c.Scheme = ""; }, false, true},
      {"empty DataSource", [](MDServiceConfig& c) { c.DataSource = ""; }, false, true},
      {"unknown DataSource", [](MDServiceConfig& c) { c.DataSource = "aws"; }, false, true},
      {"ftp", [](MDServiceConfig& c) { c.Scheme = "ftp"; }, false, false},
      {"HTTP", [](MDServiceConfig& c) { c.Scheme = "HTTP"; }, false, false},
  };
  for (const auto& c : cases) {
    MemoryLogger log;
    // The port is not part of the check: the complete row passes with port 0, and no request is
    // sent here.
    MDServiceConfig conf = Config(0);
    c.change(conf);
    EXPECT_EQ(agent::metadata::validateMdsConfig(log, conf), c.valid) << c.name;
    // Counted before the service is created, because creation checks the record again and could
    // log the line a second time.
    EXPECT_EQ(log.Count("nil value was found."), c.nilLine ? 1 : 0) << c.name;
    EXPECT_EQ(NewMetadataService(log, conf, false).has_value(), c.valid) << c.name;
  }
}

TEST(MetadataConfig, CreationFailureShowsTheRecord) {
  MemoryLogger log;
  MDServiceConfig conf = Config(0);
  conf.Scheme = "ftp";
  // The quote inside the value has to come out escaped, since the message prints the whole record
  // in Go's literal syntax.
  conf.Headers["X-A"] = "q\"x";
  auto svc = NewMetadataService(log, conf, false);
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(),
            "Invalid MetadataConfig: &metadata.MDServiceConfig{Scheme:\"ftp\", Host:\"127.0.0.1\", Port:0, "
            "Version:\"latest\", DataSource:\"tav-metadata\", Headers:map[string]string{\"X-A\":\"q\\\"x\"}}\n");
  // For a bad scheme the returned error is the only report; nothing is logged.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Metadata, SendsTheFlavourHeaderOfTheDataSource) {
  for (std::string source : {"tav-metadata", "openstack"}) {
    MemoryLogger log;
    HttpStandIn server([](const StandInRequest&) { return StandInReply{200, "\"x\""}; });
    MDServiceConfig conf = Config(server.port(), source);
    auto svc = NewMetadataService(log, conf, false);
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->GetInstanceId(log));
    ASSERT_TRUE(svc->GetRegion(log));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
      if (source == "tav-metadata")
        EXPECT_EQ(r.Header("Metadata-Flavor"), "TAV");
      else
        EXPECT_FALSE(r.HasHeader("Metadata-Flavor"));
    }
    // The service is given the caller's own record and changes it: the flavour header is added to
    // conf for tav-metadata and not for openstack.
    EXPECT_EQ(conf.Headers.count("Metadata-Flavor"), source == "tav-metadata" ? 1u : 0u);  // the creator's map
  }
}

TEST(Metadata, ReadsEachAttributeFromItsPath) {
  MemoryLogger log;
  // The server sends back the path it was asked for, as a quoted line, so the value a getter
  // returns reveals which path it used.
  HttpStandIn server([](const StandInRequest& r) { return StandInReply{200, "\"" + r.path + "\"\n"}; });
  MDServiceConfig conf = Config(server.port());
  auto svc = NewMetadataService(log, conf, false);
  ASSERT_TRUE(svc);
  using Getter = std::expected<std::string, base::Error> (agent::metadata::MetadataService::*)(agent::log::T&) const;
  const std::pair<Getter, std::string> cases[] = {
      {&agent::metadata::MetadataService::GetHostname, "attributes/hostname"},
      {&agent::metadata::MetadataService::GetRegion, "placement/region"},
      {&agent::metadata::MetadataService::GetAvailabilityZone, "placement/availability-zone"},
      {&agent::metadata::MetadataService::GetInstanceId, "instance-id"},
      {&agent::metadata::MetadataService::GetInstanceType, "instance-type"},
      {&agent::metadata::MetadataService::GetPin, "pin"},
  };
  for (const auto& [get, fragment] : cases) {
    auto v = ((*svc).*get)(log);
    ASSERT_TRUE(v) << fragment;
    EXPECT_EQ(*v, "/tav-metadata/latest/" + fragment);
  }
  for (const auto& r : server.Requests()) EXPECT_TRUE(r.target.ends_with("?alt=json")) << r.target;

  // The flag adds recursive=true behind alt=json. The getters leave it out, as the check that
  // their targets end with alt=json shows.
  ASSERT_TRUE(svc->GetMetadata(agent::metadata::Placement, true));
  EXPECT_EQ(server.Requests().back().target, "/tav-metadata/latest/placement?alt=json&recursive=true");
}

TEST(Metadata, TrimsBlanksThenQuotesOfAnAttribute) {
  struct Case {
    std::string body, value;
  };
  // Order matters: with quotes trimmed first, the newline in the first body would shield the
  // closing quote. Blanks inside the quotes stay because blanks are not trimmed a second time, and
  // repeated quotes at the ends all go, so ""a"" gives a.
  const Case cases[] = {
      {"\"std.large\"\n", "std.large"},
      {"  plain \r\n", "plain"},
      {"\"\"a\"\"", "a"},
      {"\"a\\\"b\"", "a\\\"b"},  // escapes stay as sent
      {"\" spaced \"", " spaced "},
      {"", ""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    MemoryLogger log;
    HttpStandIn server([&](const StandInRequest&) { return StandInReply{200, c.body}; });
    MDServiceConfig conf = Config(server.port());
    auto v = NewMetadataService(log, conf, false)->GetInstanceType(log);
    ASSERT_TRUE(v) << c.body;
    EXPECT_EQ(*v, c.value) << c.body;
  }
}

TEST(Metadata, WrapsFailuresOfTheRequest) {
  MemoryLogger log;
  HttpStandIn server([](const StandInRequest&) { return StandInReply{404, "nope", "text/plain"}; });
  MDServiceConfig conf = Config(server.port());
  auto v = NewMetadataService(log, conf, false)->GetInstanceType(log);
  ASSERT_FALSE(v);
  // The status line goes into the message and the body "nope" does not. A 4xx is worded as a
  // request error, whereas the 500 in the credential test is called a server internal error.
  EXPECT_EQ(v.error().message(), "Failed to get metadata, Error: http request error, 404 Not Found\n");

  testsupport::SilentListener silent;
  MDServiceConfig quiet = Config(silent.port());
  MDServiceOptions opts;
  // The listener stays silent, so the request ends only through this timeout, and the error is
  // then one of sending the request and not one of status.
  opts.timeout = 200ms;
  v = NewMetadataService(log, quiet, false, opts)->GetInstanceType(log);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("Failed to get metadata, Error: Failed to client.Do, Error: Get "))
      << v.error().message();
}

TEST(Metadata, DecodesTheCredentialAnswer) {
  struct Case {
    std::string body, error;
  };
  // Keys match in any case and unknown ones are ignored. A value of the wrong type is reported
  // with its field and type. The number is quoted for RemainingSeconds, but the 12345 sent as
  // AccessKey is left out of the text, since that field holds a credential.
  const Case cases[] = {
      {"{\"code\":0,\"accesskey\":\"AK\",\"SECRETKEY\":\"SK\",\"Token\":\"T\",\"remainingSeconds\":3600,\"x\":[1]}",
       ""},
      {"not json", "failed in unmarshal assume role response, "},
      {"{\"Code\":\"0\"}",
       "failed in unmarshal assume role response, json: cannot unmarshal string into Go struct field "
       "AssumeRoleResp.Code of type int"},
      {"{\"RemainingSeconds\":3600.5}",
       "failed in unmarshal assume role response, json: cannot unmarshal number 3600.5 into Go struct field "
       "AssumeRoleResp.RemainingSeconds of type int"},
      {"{\"AccessKey\":12345}",
       "failed in unmarshal assume role response, json: cannot unmarshal number into Go struct field "
       "AssumeRoleResp.AccessKey of type string"},
      {"[]",
       "failed in unmarshal assume role response, json: cannot unmarshal array into Go value of type "
       "metadata.AssumeRoleResp"},
  };
  for (const auto& c : cases) {
    MemoryLogger log;
    HttpStandIn server([&](const StandInRequest&) { return StandInReply{200, c.body}; });
    MDServiceConfig conf = Config(server.port());
    auto resp = NewMetadataService(log, conf, false)->ApplyServiceLinkRoleCredential();
    EXPECT_EQ(server.Requests().at(0).target,
              "/tav-metadata/latest/security-credential/ServiceRoleForVMReportMonitorData/?alt=json&recursive=true");
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->Code, 0);
      EXPECT_EQ(resp->AccessKey, "AK");
      EXPECT_EQ(resp->SecretKey, "SK");
      EXPECT_EQ(resp->Token, "T");
      EXPECT_EQ(resp->RemainingSeconds, 3600);
    } else {
      ASSERT_FALSE(resp) << c.body;
      // Only the beginning is compared, because for "not json" the parser's own wording follows
      // the prefix.
      EXPECT_TRUE(resp.error().message().starts_with(c.error)) << resp.error().message();
    }
  }

  MemoryLogger log;
  HttpStandIn failing([](const StandInRequest&) { return StandInReply{500, "x"}; });
  MDServiceConfig conf = Config(failing.port());
  auto resp = NewMetadataService(log, conf, false)->ApplyServiceLinkRoleCredential();
  ASSERT_FALSE(resp);
  // Three layers have each added their part: the credential request, the metadata request and the
  // HTTP status. A failed request says "post" where an unreadable body says "unmarshal".
  EXPECT_EQ(resp.error().message(),
            "failed in post assume role request, Failed to get metadata, Error: http server internal error, "
            "500 Internal Server Error\n");
}

// Runs the watcher with recorded pauses until it has paused `pauses` times.
struct WatchRun {
  std::vector<std::chrono::seconds> waits;
  Credential cred;
  MemoryLogger log;

  // Runs the watcher on the calling thread, so everything it stored or logged can be read once
  // this returns. The pause that reaches the limit is still recorded before the stop; a limit of 0
  // therefore acts like 1.
  void Run(int port, size_t pauses) {
    base::StopSignal stop;
    MDServiceOptions opts;
    // The hook refers to locals of this function, which is sound because the watcher has returned
    // before they go out of scope.
    opts.wait = [&](base::StopSignal&, std::chrono::seconds d) {
      waits.push_back(d);
      if (waits.size() >= pauses) stop.Request();
    };
    // A fixed time lets a test compare the stored update time exactly.
    opts.now = [] { return Credential::Clock::time_point(std::chrono::seconds(1700000000)); };
    MDServiceConfig conf = Config(port);
    auto svc = NewMetadataService(log, conf, false, opts);
    ASSERT_TRUE(svc);
    svc->WatchCredentialValidate(stop, cred);
  }
};

TEST(CredentialWatcher, StoresCredentialsAndRenews450SecondsBeforeExpiry) {
  ScriptedService svc({Cred(0, "AK1", 3600)});
  WatchRun run;
  run.Run(svc.port(), 1);
  // 3600 seconds of validity less 450 leave 3150 seconds, which is 52 minutes and 30 seconds.
  EXPECT_EQ(run.waits, std::vector<std::chrono::seconds>{52min + 30s});
  auto [ak, sk, token, updated] = run.cred.GetCred();
  EXPECT_EQ(ak, "AK1");
  EXPECT_EQ(sk, "sk-AK1");
  // The token is handed out Base64-encoded, while the two keys come back as they were sent.
  EXPECT_EQ(token, agent::base64::Encode("tok-AK1"));
  EXPECT_EQ(updated, Credential::Clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(run.cred.GetEffectiveDuration(), 3600s);
  EXPECT_EQ(run.log.Count("assume service link role successfully. After 3150 sec will assume again"), 1);
}

TEST(CredentialWatcher, KeepsTheLastGoodCredentialsAfterAFailure) {
  ScriptedService svc({Cred(0, "AK1", 3600), Cred(-1, "AK2", 3600), StandInReply{404, ""}, Cred(0, "AK3", 600)});
  WatchRun run;
  run.Run(svc.port(), 4);
  // AK1 is good for 3600 - 450 = 3150 s. The code -1 and the 404 are both failures and lead to a
  // new attempt after 5 s. AK3 then succeeds with 600 - 450 = 150 s.
  EXPECT_EQ(run.waits, (std::vector<std::chrono::seconds>{3150s, 5s, 5s, 150s}));
  EXPECT_EQ(run.log.Count("assume service link role failed(apply service link role failed: return code -1). "
                          "After 5 sec will try again."),
            1);
  EXPECT_EQ(run.log.Count("assume service link role failed(apply service link role credential failed: failed in "
                          "post assume role request, Failed to get metadata, Error: http request error, 404 Not Found"),
            1);
  EXPECT_EQ(std::get<0>(run.cred.GetCred()), "AK3");
}

TEST(CredentialWatcher, NeverAsksAgainWithoutAPause) {
  struct Case {
    std::vector<StandInReply> replies;
    std::vector<std::chrono::seconds> waits;
    std::string accessKey;
  };
  // A difference that is not above zero becomes 5 s: 450 - 450 = 0 gives 5 s, while 451 - 450 = 1
  // is used as it is. Taking 450 from the large negative number would leave the 64-bit range, and
  // that row has to give 5 s too. Code 7 stores nothing and counts with the validity already held:
  // with none yet the pause is 5 s, after 3600 it is 3150 s.
  const Case cases[] = {
      {{Cred(7, "AK7", 3600)}, {5s, 5s}, ""},  // neither success nor failure, nothing stored yet
      {{Cred(0, "AK1", 450)}, {5s}, "AK1"},
      {{Cred(0, "AK1", 451)}, {1s}, "AK1"},
      {{Cred(0, "AK1", -9223372036854775807LL)}, {5s}, "AK1"},
      {{Cred(0, "AK1", 3600), Cred(7, "AK7", 0)}, {3150s, 3150s}, "AK1"},  // validity kept from the last success
  };
  for (const auto& c : cases) {
    ScriptedService svc(c.replies);
    WatchRun run;
    // The number of expected pauses sets the number of rounds. It may exceed the number of
    // replies, since the last reply repeats.
    run.Run(svc.port(), c.waits.size());
    EXPECT_EQ(run.waits, c.waits) << c.replies[0].body;
    EXPECT_EQ(std::get<0>(run.cred.GetCred()), c.accessKey);
  }
}

TEST(CredentialWatcher, ReturnsAtOnceWhenStoppedBeforehand) {
  ScriptedService svc({Cred(0, "AK1", 3600)});
  base::StopSignal stop;
  stop.Request();
  MemoryLogger log;
  Credential cred;
  MDServiceConfig conf = Config(svc.port());
  NewMetadataService(log, conf, false)->WatchCredentialValidate(stop, cred);
  // The signal is looked at before the first request, so the good answer that was ready is not
  // fetched.
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(CredentialWatcher, StopEndsALongPause) {
  ScriptedService svc({Cred(0, "AK1", 3600)});
  MemoryLogger log;
  Credential cred;
  base::StopSignal stop;
  MDServiceConfig conf = Config(svc.port());
  // No wait hook is given, so the pause of 3150 s is a real one that only the signal can cut
  // short.
  auto mds = NewMetadataService(log, conf, false);
  ASSERT_TRUE(mds);
  auto done = std::async(std::launch::async, [&] { mds->WatchCredentialValidate(stop, cred); });
  // The line appears once the first credentials are in. Stopping before that could end the watcher
  // without any request, and the count of one below would fail.
  ASSERT_TRUE(hostlink::WaitUntil([&] { return log.Contains("After 3150 sec"); }));
  stop.Request();
  // The bound leaves room for a slow machine yet is far below 3150 s, so a finished watcher proves
  // that the signal ended the pause.
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(svc.Requests().size(), 1u);
}

TEST(Credential, ReadersSeeWholeSets) {
  Credential cred;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      AssumeRoleResp r;
      // The parts of a set share the same last digit, 0 or 1, and neighbouring sets differ in it.
      // A reader that caught half of a store would see digits that do not match.
      r.AccessKey = "ak" + std::to_string(i % 2);
      r.SecretKey = "sk" + std::to_string(i % 2);
      r.Token = "tk" + std::to_string(i % 2);
      r.RemainingSeconds = i % 2;
      cred.Store(r, Credential::Clock::now());
    }
  });
  int mixed = 0;
  for (int i = 0; i < 20000; ++i) {
    auto [ak, sk, tk, t] = cred.GetCred();
    // Until the writer's first store the set is empty and there is nothing to compare.
    if (ak.empty()) continue;
    // What follows "ak" is the digit: for ak1 the secret must be sk1 and the token the Base64 form
    // of tk1.
    if (sk != "sk" + ak.substr(2) || tk != agent::base64::Encode("tk" + ak.substr(2))) ++mixed;
  }
  // The writer loops until this is set, and it must be joined before it goes out of scope, since
  // destroying a joinable std::thread ends the program.
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST(CredentialWatcher, NoLogLineOrErrorHoldsACredential) {
  const std::string ak = "AKIDsecretaccess", sk = "SKsecretsecretkey", tok = "TOKsecrettoken";
  std::string full = "{\"Code\":0,\"AccessKey\":\"" + ak + "\",\"SecretKey\":\"" + sk + "\",\"Token\":\"" + tok +
                     "\",\"RemainingSeconds\":3600}";
  // Eight replies for eight pauses. The first and the last succeed; the six between fail in
  // different ways, and most of them carry credential text: a cut body, a key in place of the
  // code, a code of -1, a 404 and a 500 with the full set as body, and a bare 304.
  ScriptedService svc({
      StandInReply{200, full},
      StandInReply{200, full.substr(0, full.size() - 8)},  // cut short: not JSON
      StandInReply{200, "{\"Code\":\"" + ak + "\",\"AccessKey\":" + "1" + ",\"SecretKey\":\"" + sk + "\"}"},
      StandInReply{200, "{\"Code\":-1,\"AccessKey\":\"" + ak + "\",\"Token\":\"" + tok + "\"}"},
      StandInReply{404, full},
      StandInReply{500, full},
      StandInReply{304, ""},
      StandInReply{200, full},
  });
  // Trace level, so that the most detailed lines are captured and searched as well.
  MemoryLogger log(Level::Trace);
  Credential cred;
  base::StopSignal stop;
  MDServiceOptions opts;
  int pauses = 0;
  opts.wait = [&](base::StopSignal&, std::chrono::seconds) {
    if (++pauses == 8) stop.Request();
  };
  MDServiceConfig conf = Config(svc.port());
  auto mds = NewMetadataService(log, conf, false, opts);
  ASSERT_TRUE(mds);
  mds->WatchCredentialValidate(stop, cred);
  auto direct = mds->ApplyServiceLinkRoleCredential();  // the script's last answer: a full set
  ASSERT_TRUE(direct);

  // The credentials did arrive and were stored, so their absence from the log is not owed to an
  // empty answer.
  EXPECT_EQ(std::get<0>(cred.GetCred()), ak);
  EXPECT_EQ(log.Count("assume service link role failed("), 6);
  // The encoded token is searched for too, because that is the form in which the store hands it
  // out.
  const std::string secrets[] = {ak, sk, tok, agent::base64::Encode(tok)};
  for (const auto& line : log.Lines())
    for (const auto& s : secrets) EXPECT_EQ(line.message.find(s), std::string::npos) << line.message;
}

}  // namespace
