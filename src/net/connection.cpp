#include "net/connection.hpp"

namespace qv {

// Connections arrive with the listeners; until then the registry has nothing to hold.
void createConnectionList() {}
void removeAllConnections(const char*) {}
void destroyConnectionList() {}
void loadClientIdMap() {}
void freeClientIdMap() {}

}  // namespace qv
