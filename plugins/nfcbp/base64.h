// Base64 with the RFC 4648 alphabet, as the DMI parameters carry it.
#pragma once

#include <string>
#include <string_view>

namespace Sovlar::Engine {

// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);

// Characters outside the alphabet are skipped and the first "=" ends the
// value. A value whose "=" padding is missing (the parameter split cuts it
// off) decodes to the same bytes; a lone trailing character carries fewer
// than 8 bits and is dropped.
std::string Base64Decode(std::string_view text);

}  // namespace Sovlar::Engine
