// The configuration replicating between two processes through the
// attribute log (ConfigReplicationDemo.cpp).
#pragma once

namespace Demo {

// Forks a sender and a receiver process joined by a Unix stream socket and
// waits for both; 0 when both finished with the replica in step and nothing
// refused. Call it before this process makes its event loop.
int configReplicationDemo();

}  // namespace Demo
