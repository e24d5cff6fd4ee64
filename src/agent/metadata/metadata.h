// Client of the cloud's instance-metadata service: single attributes of the
// instance as text, and the temporary credentials of the service-linked role
// kept fresh by a watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/httpclient/httpclient.h"
#include "agent/log/log.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"

namespace agent::metadata {

// A metadata path below DataSource/Version.
using Fragment = std::string_view;

inline constexpr Fragment Attributes = "attributes";
inline constexpr Fragment Hostname = "attributes/hostname";
inline constexpr Fragment Placement = "placement";
inline constexpr Fragment Region = "placement/region";
inline constexpr Fragment AvailabilityZone = "placement/availability-zone";
inline constexpr Fragment InstanceId = "instance-id";
inline constexpr Fragment InstanceType = "instance-type";
inline constexpr Fragment Pin = "pin";
inline constexpr Fragment SecurityCredential = "security-credential";
inline constexpr Fragment ServiceRoleForVMReportMonitorData = "security-credential/ServiceRoleForVMReportMonitorData/";

inline constexpr std::string_view kFlavorHeader = "Metadata-Flavor";

// Data source → flavour sent as "Metadata-Flavor" (empty: no header).
const std::map<std::string, std::string, std::less<>>& supportedDataSource();
bool IsSupportedScheme(std::string_view scheme);

struct MDServiceConfig {
  std::string Scheme;
  std::string Host;
  int64_t Port = 0;  // 0: the scheme's default
  std::string Version;
  std::string DataSource;
  httpclient::Headers Headers;  // sent with every request

  // The record as %v and %#v show it (as the pointer the service holds).
  base::GoRecord Show() const;
};

bool validateMdsConfig(log::T& logger, const MDServiceConfig& mdsConf);

// The answer of the credential fragment. Never logged or shown.
struct AssumeRoleResp {
  int64_t Code = 0;  // 0 success, -1 failure
  std::string AccessKey;
  std::string SecretKey;
  std::string Token;
  int64_t RemainingSeconds = 0;
};

// Decodes the credential answer; keys match without regard to letter case.
std::expected<AssumeRoleResp, base::Error> ParseAssumeRoleResp(std::string_view body);

// The current credentials of the role, replaced as a whole under the lock.
class Credential {
 public:
  using Clock = std::chrono::system_clock;

  // accessKey, secretKey, token (base64 of the token received), lastUpdateTime.
  std::tuple<std::string, std::string, std::string, Clock::time_point> GetCred() const;
  std::chrono::seconds GetEffectiveDuration() const;

  void Store(const AssumeRoleResp& resp, Clock::time_point now);

 private:
  mutable std::shared_mutex lock;
  std::string accessKey;
  std::string secretKey;
  std::string token;
  std::chrono::seconds effectiveDuration{0};
  Clock::time_point lastUpdateTime;
};

struct MDServiceOptions {
  std::chrono::milliseconds timeout{30000};  // per exchange
  size_t maxBodyBytes = httpclient::kDefaultMaxBodyBytes;
  // The watcher's pauses; by default on the real clock, ended early by the stop.
  std::function<void(base::StopSignal& stop, std::chrono::seconds d)> wait;
  std::function<Credential::Clock::time_point()> now;
};

// Pause after a failed credential attempt, and after one whose renewal time
// has already come (remaining validity of 450 s or less).
inline constexpr std::chrono::seconds kCredentialRetryPause{5};
// Credentials are renewed this long before they expire.
inline constexpr std::chrono::seconds kCredentialRenewAhead{450};

class MetadataService {
 public:
  std::expected<std::string, base::Error> GetMetadata(Fragment urlFragment, bool isRecursive) const;

  std::expected<std::string, base::Error> GetHostname(log::T&) const { return GetAttribute(Hostname); }
  std::expected<std::string, base::Error> GetRegion(log::T&) const { return GetAttribute(Region); }
  std::expected<std::string, base::Error> GetAvailabilityZone(log::T&) const { return GetAttribute(AvailabilityZone); }
  std::expected<std::string, base::Error> GetInstanceId(log::T&) const { return GetAttribute(InstanceId); }
  std::expected<std::string, base::Error> GetInstanceType(log::T&) const { return GetAttribute(InstanceType); }
  std::expected<std::string, base::Error> GetPin(log::T&) const { return GetAttribute(Pin); }

  std::expected<AssumeRoleResp, base::Error> ApplyServiceLinkRoleCredential() const;

  // Keeps cred fresh on the caller's thread until the stop is requested.
  void WatchCredentialValidate(base::StopSignal& stop, Credential& cred) const;

  MetadataService(MDServiceConfig& config, bool keepAlive, httpclient::ClientHandle client, log::T& logger,
                  MDServiceOptions options);

 private:
  std::expected<std::string, base::Error> GetAttribute(Fragment fragment) const;

  MDServiceConfig* config;  // the creator's record, not a copy
  bool isKeepAlive;
  httpclient::ClientHandle client;
  log::T* logger;
  MDServiceOptions options_;
};

// mdsConfig and logger must outlive the service; the flavour header is added
// to mdsConfig.Headers.
std::expected<MetadataService, base::Error> NewMetadataService(log::T& logger, MDServiceConfig& mdsConfig,
                                                               bool keepAlive, MDServiceOptions options = {});

// Body of an attribute: blanks around it, then double quotes around that, removed.
std::string TrimAttribute(std::string_view body);

}  // namespace agent::metadata
