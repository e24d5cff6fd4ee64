// The agent's own version, and the checks of version texts that plugins report.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent/log/log.h"
#include "base/error.h"

namespace agent::version {

inline constexpr const char* Version = "3.0.1090.80bd4192";

// The first MAJOR.MINOR.PATCH in free text ("version 10.20.30 (build 7)" gives
// 10.20.30, "1.2.3.4" gives 1.2.3); an error when there is none.
std::expected<std::string, base::Error> SemanticVersioningVerfiy(std::string_view version);
// Its error, showing the text as given (the checked text padded with blanks).
base::Error NotSemanticVersion(std::string_view shown);

// 1 when the left version is higher, -1 when lower, 0 when they count as
// equal: only the first three parts that both sides have are compared, and a
// part that is not a number counts as 0.
int VersionCompare(log::T& log, std::string_view versionl, std::string_view versionr);
// The same comparison without VersionCompare's debug line.
int CompareVersions(std::string_view versionl, std::string_view versionr);

}  // namespace agent::version
