// The Windows file-system facts' one pure part.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// The strings of a list ended by an empty one ("C:\\\0D:\\\0\0").
std::vector<std::wstring> SplitMultiString(std::wstring_view list);

}  // namespace platform::win
