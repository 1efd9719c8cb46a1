#pragma once
// Comparing secrets without telling by the time taken where they differ: every byte of the two texts is
// looked at, whatever the first difference. Texts of different lengths are unequal at once (lengths of
// shared secrets are fixed and public).

#include <string_view>

namespace dorvane {

bool equalsConstantTime(std::string_view a, std::string_view b);

}  // namespace dorvane
