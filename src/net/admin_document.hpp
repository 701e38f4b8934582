#pragma once
// The administration document sent to remote administration clients when RemoteAdminScript names
// no file of the operator's: an XRC resource the client renders (a menu, the configuration dialog)
// and a script the client runs against it, which reads and changes the appliance's settings
// through remote commands.

#include <string_view>

namespace qv {

// The document as sent before encryption; static, never freed.
std::string_view builtInAdminDocument();

}  // namespace qv
