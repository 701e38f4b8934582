#pragma once
// The connection registry and the client id map.

namespace qv {

void createConnectionList();
// Removes every connection, one after the other, each with `reason`, until none is left.
void removeAllConnections(const char* reason);
void destroyConnectionList();

// Parses the raw ClientIdMap setting into the client id map; freeClientIdMap empties it.
void loadClientIdMap();
void freeClientIdMap();

}  // namespace qv
