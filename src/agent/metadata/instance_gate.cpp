/*
 * Decides whether this instance may go on, by asking the metadata service for its type. An empty
 * error means yes; a refused type and a service that stays out of reach both give an error.
 */
#include "agent/metadata/instance_gate.h"

#include "agent/metadata/metadata.h"

namespace agent::metadata {

bool RefusedInstanceType(std::string_view type) {
  return type.find("metal") != std::string_view::npos || type == "on-premises";
}

base::Error PassInstanceGateAt(log::T& logger, const appconfig::MetadataCfg& endpoint,
                               const InstanceGateOptions& options) {
  // Declared before the service, which keeps a pointer to it and must not outlive it.
  MDServiceConfig conf;
  conf.Scheme = "http";
  conf.Host = endpoint.Host;
  conf.Port = endpoint.Port;
  conf.Version = "latest";
  conf.DataSource = "tav-metadata";
  MDServiceOptions mdsOptions;
  mdsOptions.timeout = options.timeout;
  auto service = NewMetadataService(logger, conf, false, mdsOptions);
  if (!service) return service.error();

  auto instanceType = service->GetInstanceType(logger);
  base::StopSignal noStop;  // the gate runs before there is anything to stop
  // Only failed requests are repeated: with 3 retries the service is asked at most four times, and
  // the last error is the one returned.
  for (int retry = 1; !instanceType && retry <= options.retries; ++retry) {
    logger.Warnf("asking the metadata service again in %d ms (retry %d of %d): %v", options.retryPause.count(), retry,
                 options.retries, instanceType.error());
    if (options.sleep) options.sleep(options.retryPause);
    else options.clock->SleepFor(options.retryPause, noStop);
    instanceType = service->GetInstanceType(logger);
  }
  if (!instanceType) return instanceType.error();
  if (RefusedInstanceType(*instanceType)) return base::Errorf("inapproprate instance type %s", *instanceType);
  return base::Error();
}

}  // namespace agent::metadata
