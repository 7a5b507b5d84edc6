// A memory's date line made from its first and last capture times, with ICU's interval format
// in the case-mapping locale: one day ("July 14, 2024") or the months it spans ("July 2024").
// Both times are read and written as UTC, so that no time zone moves a day.
#pragma once

#include <string_view>

#include "platform/foundation.h"

namespace photos_sqlite {

// Null when either time is no "YYYY-MM-DDTHH:MM:SS".
Ref<NSString> LocalizedDateText(std::string_view startDate, std::string_view endDate);

}  // namespace photos_sqlite
