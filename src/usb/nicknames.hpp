#pragma once

namespace qv {

// Loads the device nicknames from the settings; freeNicknames drops them at exit.
void loadNicknames();
void freeNicknames();

}  // namespace qv
