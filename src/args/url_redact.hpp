// SPDX-License-Identifier: MIT
// URLs as they may be shown in logs: credentials carried in them (user and password, query
// parameter values such as an access token) replaced by "[redacted]". Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vv::args {

// `url` with the user information before the host ("user:pw@") and the value of every query
// parameter replaced by "[redacted]"; the rest, the fragment included, as it was. Text that is
// no URL comes back unchanged apart from those two parts where they can be told.
std::string redact_url(std::string_view url);

} // namespace vv::args
