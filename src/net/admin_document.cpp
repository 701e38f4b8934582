#include "net/admin_document.hpp"

#include <cstddef>

namespace qv {

// The document is net/admin_document.xrc, which the build turns into these bytes.
//
// The hub appliance runs OpenWrt, so the script works through uci and the stock OpenWrt tools.
// Script conventions of the client: controls are found with GetControl(name); RemoteExec(command,
// callbackName) runs `command` on the server and later calls the named function with its output;
// AskText, AskConfirm, AskSecret, ShowMessage, SaveTextFile and SetAdminPassword are the client's
// own dialogs and requests.
extern const unsigned char kAdminDocumentBytes[];
extern const std::size_t kAdminDocumentLength;

std::string_view builtInAdminDocument() {
  return {reinterpret_cast<const char*>(kAdminDocumentBytes), kAdminDocumentLength};
}

}  // namespace qv
