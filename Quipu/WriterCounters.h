// Quipu::Writer::Counters: the statistics of one table writer.
//
// Owned by the writer (one block per table writer) and advanced by its slot
// table, bucket table, hash index and queue writer through a pointer to the
// block. Zero after construction and again whenever the writer re-attaches
// its files. Process-local: its size differs between the 32-bit and 64-bit
// builds (u64 alignment).
//
// kickStat1..3 and connectedReaders are copied from the writer's wake-up
// state machine when the block is handed out; writerSentryCount is filled by
// the front end (the writer sentry's event count) in the copy it hands out.
#pragma once

#include <cstdint>

namespace Quipu::Writer {

struct Counters {
  uint64_t allocs = 0;               // slots taken for new keys
  uint64_t removes = 0;              // keys removed
  uint64_t slotRemaps = 0;           // slot-file resizes whose mapping moved
  uint64_t slotGrows = 0;            // slot-file growths
  uint64_t slotShrinks = 0;          // slot shrinks carried out
  uint64_t unused = 0;               // always 0
  uint64_t bucketResizes = 0;        // successful bucket-file resizes
  uint64_t bucketRemaps = 0;         // bucket-file resizes whose mapping moved
  uint64_t tombstones = 0;           // queue entries turned into tombstones
  uint64_t notifications = 0;        // queue entries appended
  uint32_t uniqueNotifications = 0;  // live entries of the active queue file
  uint64_t conquerSwitches = 0;      // compactions (each switches the active file)
  uint64_t prunes = 0;               // compactions that dropped a live entry
  uint64_t prunedNotifications = 0;  // live entries such compactions dropped
  uint64_t sequence = 0;             // the writer's last sequence
  uint64_t conquerResizes = 0;       // successful queue-file resizes
  uint64_t conquerRemaps = 0;        // queue-file resizes whose mapping moved
  uint32_t kickStat1 = 0;            // from the wake-up state machine
  uint32_t kickStat2 = 0;            // from the wake-up state machine
  uint32_t connectedReaders = 0;     // readers connected to the wake-up socket
  uint32_t kickStat3 = 0;            // from the wake-up state machine
  uint64_t directWrites = 0;         // directWrite calls, directUpdate hits
  uint64_t directCommits = 0;        // directCommit calls
  uint64_t writerSentryCount = 0;    // the writer sentry's events (front end)
  uint64_t slowIterations = 0;       // slow paths of the next-entry walk

  Counters() = default;
  friend bool operator==(Counters const&, Counters const&) = default;
};

}  // namespace Quipu::Writer
