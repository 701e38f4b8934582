#include "usb/nicknames.hpp"

namespace qv {

void loadNicknames() {}
void freeNicknames() {}

}  // namespace qv
