/*
 * Builds requests to the metadata service, cleans or decodes the answers, and keeps a set of role
 * credentials fresh. NewMetadataService checks the configuration, opens the HTTP client and adds
 * the flavour header before it hands out a service. Attribute getters and the credential request
 * both go through GetMetadata; the first trim the body, the second decodes it as JSON.
 * WatchCredentialValidate repeats the credential request and stores successful answers in a
 * Credential, whose lock lets other threads read while the watcher writes.
 */
#include "agent/metadata/metadata.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "agent/jsonutil/jsonutil.h"
#include "agent/util/base64.h"
#include "base/format.h"
#include "base/strings.h"

namespace agent::metadata {
namespace {

// The decoder's type errors name the field but never a text value, so no
// credential can reach an error.
base::Error FieldTypeError(const json::Value& v, std::string_view field, std::string_view goType, bool showNumber) {
  std::string shown = json::KindName(v);
  // Only ReadInt asks for the digits. A number found where a key or token belongs is reported by
  // its kind alone, as it might be part of the secret.
  if (showNumber && v.IsNumber()) shown += " " + v.text();
  return base::Errorf("json: cannot unmarshal %s into Go struct field AssumeRoleResp.%s of type %s", shown, field,
                      goType);
}

// A JSON null leaves the field at its default. The number must fit int64_t and be used up to its
// last character: for 1.5 the parse stops after the 1, so it is a type error and not a 1.
void ReadInt(const json::Value& v, std::string_view field, int64_t& out, base::Error& err) {
  if (v.IsNull()) return;
  if (v.IsNumber()) {
    const std::string& t = v.text();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size()) {
      out = n;
      return;
    }
  }
  // The first error is kept; later ones do not replace it.
  if (!err) err = FieldTypeError(v, field, "int", true);
}

void ReadText(const json::Value& v, std::string_view field, std::string& out, base::Error& err) {
  if (v.IsNull()) return;
  if (v.IsString()) {
    out = v.text();
    return;
  }
  if (!err) err = FieldTypeError(v, field, "string", false);
}

// A difference overflows only when the operands have opposite signs, so the sign of a tells which
// limit was passed. The remaining seconds come from the service unchecked: the lowest int64_t
// minus 450 would wrap to a huge positive wait, while here it stays at the minimum and the watcher
// takes its short pause.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace

// Built once, on first use. The transparent comparator lets a string_view be looked up without
// making a string.
const std::map<std::string, std::string, std::less<>>& supportedDataSource() {
  static const std::map<std::string, std::string, std::less<>> sources = {{"openstack", ""}, {"tav-metadata", "TAV"}};
  return sources;
}

bool IsSupportedScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Builds both renderings in one pass over the headers. For a=1 and b=2 the plain one reads map[a:1
// b:2], the syntax one map[string]string{"a":"1", "b":"2"}.
base::GoRecord MDServiceConfig::Show() const {
  base::GoRecord r;
  std::string plainHeaders = "map[";
  std::string syntaxHeaders = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : Headers) {
    if (!first) {
      plainHeaders += ' ';
      syntaxHeaders += ", ";
    }
    first = false;
    plainHeaders += k + ":" + v;
    base::AppendGoQuoted(syntaxHeaders, k);
    syntaxHeaders += ':';
    base::AppendGoQuoted(syntaxHeaders, v);
  }
  plainHeaders += ']';
  syntaxHeaders += '}';
  r.plain = base::Sprint("&{", Scheme, " ", Host, " ", Port, " ", Version, " ", DataSource, " ", plainHeaders, "}");
  r.syntax = "&metadata.MDServiceConfig{Scheme:";
  base::AppendGoQuoted(r.syntax, Scheme);
  r.syntax += ", Host:";
  base::AppendGoQuoted(r.syntax, Host);
  r.syntax += ", Port:" + std::to_string(Port) + ", Version:";
  base::AppendGoQuoted(r.syntax, Version);
  r.syntax += ", DataSource:";
  base::AppendGoQuoted(r.syntax, DataSource);
  r.syntax += ", Headers:" + syntaxHeaders + "}";
  return r;
}

// NewMetadataService relies on the data source check here when it looks up the flavour. The port
// is not checked, since 0 is a valid setting.
bool validateMdsConfig(log::T& logger, const MDServiceConfig& mdsConf) {
  if (mdsConf.Scheme.empty() || mdsConf.DataSource.empty() || mdsConf.Host.empty() || mdsConf.Version.empty()) {
    logger.Errorf("nil value was found.");
    return false;
  }
  if (!supportedDataSource().contains(mdsConf.DataSource)) {
    logger.Errorf("nil value was found.");
    return false;
  }
  return IsSupportedScheme(mdsConf.Scheme);
}

std::expected<AssumeRoleResp, base::Error> ParseAssumeRoleResp(std::string_view body) {
  auto parsed = json::Unmarshal(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value& v = *parsed;
  AssumeRoleResp resp;
  if (v.IsNull()) return resp;
  if (!v.IsObject()) {
    std::string shown = json::KindName(v);
    if (v.IsNumber()) shown += " " + v.text();
    return std::unexpected(
        base::Errorf("json: cannot unmarshal %s into Go value of type metadata.AssumeRoleResp", shown));
  }
  // A type error does not end the loop, but it discards the whole record afterwards, so callers
  // never see one that is half filled.
  base::Error err;
  // Members in order, so that of two names differing in case the last counts.
  for (size_t i = 0; i < v.keys().size(); ++i) {
    const std::string& key = v.keys()[i];
    const json::Value& item = v.items()[i];
    if (base::EqualFold(key, "Code"))
      ReadInt(item, "Code", resp.Code, err);
    else if (base::EqualFold(key, "AccessKey"))
      ReadText(item, "AccessKey", resp.AccessKey, err);
    else if (base::EqualFold(key, "SecretKey"))
      ReadText(item, "SecretKey", resp.SecretKey, err);
    else if (base::EqualFold(key, "Token"))
      ReadText(item, "Token", resp.Token, err);
    else if (base::EqualFold(key, "RemainingSeconds"))
      ReadInt(item, "RemainingSeconds", resp.RemainingSeconds, err);
  }
  if (err) return std::unexpected(err);
  return resp;
}

// Copies the four values under one shared lock, so they come from the same Store and a key is
// never paired with another answer's token.
std::tuple<std::string, std::string, std::string, Credential::Clock::time_point> Credential::GetCred() const {
  std::shared_lock guard(lock);
  return {accessKey, secretKey, token, lastUpdateTime};
}

std::chrono::seconds Credential::GetEffectiveDuration() const {
  std::shared_lock guard(lock);
  return effectiveDuration;
}

void Credential::Store(const AssumeRoleResp& resp, Clock::time_point now) {
  // Encoded before the lock is taken, so readers are not held up by the work and the exclusive
  // section is only assignments.
  std::string encoded = base64::Encode(resp.Token);
  std::unique_lock guard(lock);
  token = std::move(encoded);
  secretKey = resp.SecretKey;
  accessKey = resp.AccessKey;
  lastUpdateTime = now;
  effectiveDuration = std::chrono::seconds(resp.RemainingSeconds);
}

MetadataService::MetadataService(MDServiceConfig& config, bool keepAlive, httpclient::ClientHandle client,
                                 log::T& logger, MDServiceOptions options)
    : config(&config), isKeepAlive(keepAlive), client(std::move(client)), logger(&logger),
      options_(std::move(options)) {
  // Both hooks are filled in here when left empty, so the watcher can call them without a test.
  if (!options_.wait) {
    options_.wait = [](base::StopSignal& stop, std::chrono::seconds d) {
      // Far beyond any credential's life, and short of overflowing the clock.
      constexpr std::chrono::seconds kLongest = std::chrono::hours(24 * 365 * 100);
      base::SystemClock()->SleepFor(std::min(d, kLongest), stop);
    };
  }
  if (!options_.now) options_.now = [] { return Credential::Clock::now(); };
}

std::expected<MetadataService, base::Error> NewMetadataService(log::T& logger, MDServiceConfig& mdsConfig,
                                                               bool keepAlive, MDServiceOptions options) {
  if (!validateMdsConfig(logger, mdsConfig))
    return std::unexpected(base::Errorf("Invalid MetadataConfig: %#v\n", mdsConfig.Show()));
  auto client = httpclient::NewHttpClient(logger, mdsConfig.Scheme, mdsConfig.Host, mdsConfig.Port, keepAlive,
                                          options.timeout, options.maxBodyBytes);
  if (!client) return std::unexpected(base::Errorf("failed in init metadata client, %s", client.error()));
  // The lookup cannot miss, because validation has already found this data source in the same
  // table.
  auto flavour = supportedDataSource().find(mdsConfig.DataSource);
  // Written into the caller's record, which the service points to and whose headers GetMetadata
  // sends. With "tav-metadata" the value is TAV; "openstack" has an empty flavour and adds
  // nothing.
  if (!flavour->second.empty()) mdsConfig.Headers[std::string(kFlavorHeader)] = flavour->second;
  return MetadataService(mdsConfig, keepAlive, std::move(*client), logger, std::move(options));
}

std::expected<std::string, base::Error> MetadataService::GetMetadata(Fragment urlFragment, bool isRecursive) const {
  httpclient::QueryParams query = {{"alt", "json"}};
  if (isRecursive) query["recursive"] = "true";
  // For Region with "tav-metadata" and "latest" the parts are tav-metadata, latest and
  // placement/region.
  httpclient::PathParams path = {config->DataSource, config->Version, std::string(urlFragment)};
  // Credential answers must never reach a log.
  bool hide = urlFragment.starts_with(SecurityCredential);
  // The prefix test also covers the role's fragment, which lies below security-credential.
  auto body = client.Get(config->Headers, path, query, hide);
  if (!body) return std::unexpected(base::Errorf("Failed to get metadata, Error: %v\n", body.error()));
  return body;
}

// The order matters: blanks go first, so that quotes followed by a newline are still found at the
// ends. Blanks inside the quotes stay, repeated quotes all go, and escapes are not decoded. A body
// of "abc" with its quotes and a newline gives abc.
std::string TrimAttribute(std::string_view body) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!body.empty() && blank(body.front())) body.remove_prefix(1);
  while (!body.empty() && blank(body.back())) body.remove_suffix(1);
  while (!body.empty() && body.front() == '"') body.remove_prefix(1);
  while (!body.empty() && body.back() == '"') body.remove_suffix(1);
  return std::string(body);
}

std::expected<std::string, base::Error> MetadataService::GetAttribute(Fragment fragment) const {
  auto body = GetMetadata(fragment, false);
  if (!body) return std::unexpected(body.error());
  return TrimAttribute(*body);
}

// Asks recursively, to get the role's fields in one JSON object. The two error texts tell a failed
// request from an answer that could not be decoded.
std::expected<AssumeRoleResp, base::Error> MetadataService::ApplyServiceLinkRoleCredential() const {
  auto body = GetMetadata(ServiceRoleForVMReportMonitorData, true);
  if (!body) return std::unexpected(base::Errorf("failed in post assume role request, %s", body.error()));
  auto resp = ParseAssumeRoleResp(*body);
  if (!resp) return std::unexpected(base::Errorf("failed in unmarshal assume role response, %s", resp.error()));
  return resp;
}

// Asks at once, then sleeps until the next renewal or retry. A failed attempt stores nothing, so
// readers keep the previous credentials meanwhile. After each pause the loop condition looks at
// the stop again, which is how a pause cut short ends the watch.
void MetadataService::WatchCredentialValidate(base::StopSignal& stop, Credential& cred) const {
  int64_t remaining = 0;  // seconds the stored credentials stay valid
  while (!stop.Requested()) {
    base::Error err;
    auto resp = ApplyServiceLinkRoleCredential();
    if (!resp) {
      err = base::Errorf("apply service link role credential failed: %s", resp.error());
    } else if (resp->Code == -1) {
      err = base::Errorf("apply service link role failed: return code %d", resp->Code);
    } else if (resp->Code == 0) {
      cred.Store(*resp, options_.now());
      remaining = resp->RemainingSeconds;
    }
    if (err) {
      logger->Errorf("assume service link role failed(%s). After %d sec will try again.", err,
                     kCredentialRetryPause.count());
      options_.wait(stop, kCredentialRetryPause);
      continue;
    }
    // With 3600 seconds left the next request comes after 3150. With 450 left the difference is 0,
    // and the 5 second pause is used instead.
    int64_t wait = SaturatingSub(remaining, kCredentialRenewAhead.count());
    // Renewal already due: pause as after a failure instead of asking again at once.
    if (wait <= 0) wait = kCredentialRetryPause.count();
    logger->Infof("assume service link role successfully. After %d sec will assume again", wait);
    options_.wait(stop, std::chrono::seconds(wait));
  }
}

}  // namespace agent::metadata
