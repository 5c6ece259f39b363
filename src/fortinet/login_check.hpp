#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tirko {

// Reads the "ret=...,key=value,..." reply of the gateway's login check. Only the fields a second
// sign-in step sends back are kept: reqid, polid, grp, portal, peer and magic. Absent when the
// text is not of that form or carries none of them.
std::optional<std::map<std::string, std::string>> parseLoginCheckReply(std::string_view text);

}  // namespace tirko
