// The contract of a core module: a long-lived activity the framework starts
// on a thread of its own and asks to stop.
#pragma once

#include <string>

#include "base/error.h"

namespace agent::contracts {

// How a stop is requested.
using StopType = std::string;
inline const StopType SoftStop = "SoftStop";  // wait until every module handled it
inline const StopType HardStop = "HardStop";  // wait a fixed time

class ICoreModule {
 public:
  virtual ~ICoreModule() = default;
  virtual base::Error ModuleExecute() = 0;
  virtual std::string ModuleName() const = 0;
  virtual base::Error ModuleRequestStop(const StopType& stopType) = 0;
};

}  // namespace agent::contracts
