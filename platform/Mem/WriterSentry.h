// Mem::WriterSentry: the guard of a table's writer in shared memory.
//
// The sentry watches the table's root path (inotify on the directory, driven
// by the event loop of the thread that builds it) and, after every event it
// is told of or sees, checks the writer back through its Notifiee:
//  - when a reader has left the "corruption-detected" marker, it asks the
//    writer to validate its table (validate()); when that passes, the files
//    check follows, which clears the marker; when it fails, the writer is
//    asked to re-format its table (reformat()), which gives readers a new
//    fenix id and clears the marker;
//  - otherwise (the "fenix" file or a table file replaced or removed, or an
//    event from notify()) it runs the writer's files check (validateFiles()),
//    which reports a file that is missing or no longer the writer's.
// The check runs as one deferred callback, so a burst of events costs one
// check. Events on temporary files and the marker's own removal are ignored.
//
// events() counts the events: every notify() and every watched change. The
// front end reports it in the writer's counters.
//
// The sentry is a Mem::InotifyMgr::Watcher, so the front end holds it where
// it holds a remount watcher; its event count is the watcher's.
//
// Not thread-safe: used from the thread whose event loop drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Dovra/EventLoop.h"
#include "Mem/InotifyMgr.h"
#include "Mem/RootPath.h"

namespace Mem {

class WriterSentry : public InotifyMgr::Watcher,
                     public Dovra::Platform::FdEventHandler,
                     public Dovra::Platform::CallbackHandler {
 public:
  // What the sentry calls back: the table's front end.
  class Notifiee {
   public:
    virtual ~Notifiee();
    virtual uint32_t fenixId() const = 0;
    virtual bool validate() = 0;
    virtual bool validateFiles() = 0;
    // The table failed validation after a reader reported damage: start it
    // again from sound files. Nothing by default.
    virtual void reformat() {}
  };

  WriterSentry(Dovra::Platform::DebugHandler& handler, Notifiee& notifiee, RootPath const& root);
  ~WriterSentry() override;
  WriterSentry(WriterSentry const&) = delete;
  WriterSentry& operator=(WriterSentry const&) = delete;

  // Counts the event and schedules a check.
  void notify(std::string const& eventName, unsigned value) override;

  uint32_t events() const { return eventCount(); }
  // Checks run so far.
  uint32_t checks() const { return checks_; }
  // True when the directory watch is set up.
  bool watching() const { return inotifyFd_ >= 0; }
  std::string const& rootPath() const { return root_; }

  void readFdEvent(int fd) override;
  void callback() override;

 private:
  void check();

  Notifiee& notifiee_;
  std::string root_;
  int inotifyFd_ = -1;
  uint32_t checks_ = 0;
  std::shared_ptr<Dovra::Platform::FdControl> fdControl_;
  std::shared_ptr<Dovra::Platform::CallbackControl> checkControl_;
};

}  // namespace Mem
