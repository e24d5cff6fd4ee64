/*
 * Refuses to let the server be made on some kinds of machine, going by the instance type the
 * metadata service reports. PassInstanceGate takes the endpoint from the configuration and passes
 * it to PassInstanceGateAt, which asks with retries and returns an empty error for a pass. A type
 * that cannot be learned refuses as well.
 */
#include "agent/qmp/instance_gate.h"

#include <thread>

#include "agent/metadata/metadata.h"
#include "agent/qmp/server.h"

namespace agent::qmp {

// "metal" refuses wherever it stands in the type, while "on-premises" must be the whole text.
bool RefusedInstanceType(std::string_view type) {
  return type.find("metal") != std::string_view::npos || type == "on-premises";
}

Error PassInstanceGateAt(log::T& logger, const appconfig::MetadataCfg& endpoint,
                         const InstanceGateOptions& options) {
  metadata::MDServiceConfig conf;
  conf.Scheme = "http";
  conf.Host = endpoint.Host;
  conf.Port = endpoint.Port;
  conf.Version = "latest";
  conf.DataSource = "tav-metadata";
  metadata::MDServiceOptions mdsOptions;
  mdsOptions.timeout = options.timeout;
  auto service = metadata::NewMetadataService(logger, conf, false, mdsOptions);
  if (!service) return service.error();

  auto instanceType = service->GetInstanceType(logger);
  // retries counts the calls after the first: with 2 there are up to three calls and two pauses.
  for (int retry = 1; !instanceType && retry <= options.retries; ++retry) {
    logger.Warnf("asking the metadata service again in %d ms (retry %d of %d): %v", options.retryPause.count(), retry,
                 options.retries, instanceType.error());
    if (options.sleep) options.sleep(options.retryPause);
    else std::this_thread::sleep_for(options.retryPause);
    instanceType = service->GetInstanceType(logger);
  }
  if (!instanceType) return instanceType.error();
  if (RefusedInstanceType(*instanceType)) return Errorf("inapproprate instance type %s", *instanceType);
  return Error();
}

Error PassInstanceGate(log::T& logger) {
  auto [cfg, cfgErr] = appconfig::Config(false);  // an error still leaves usable settings
  (void)cfgErr;
  return PassInstanceGateAt(logger, cfg.Metadata);
}

}  // namespace agent::qmp
