/*
 * Turns changes in a table's directory into checks of its writer. readFdEvent() drains the inotify
 * queue and hands the changes that matter to notify(), which can also be called directly; notify()
 * counts the event and schedules callback(), which runs check(). When the directory cannot be
 * watched, checks still follow from direct calls of notify().
 */
#include "Mem/WriterSentry.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Dovra/Exception.h"
#include "Quipu/Util.h"

namespace Mem {

namespace {

constexpr uint32_t watchMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

bool interesting(std::string const& name, uint32_t mask) {
  // An event without a name concerns the watched directory itself. Only its removal or move
  // counts, so the IN_IGNORED event that the kernel sends once a watch is gone is dropped here.
  if (name.empty()) return (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
  if (name.find(".tmp.") != std::string::npos) return false;
  // If the marker's removal counted too, clearing it would schedule one more check.
  if (name == Quipu::Util::CORRUPTION_FILE) return (mask & (IN_CREATE | IN_MOVED_TO)) != 0;
  return name == "fenix" || name == "slots" || name == "buckets" || name == "conquer.1" || name == "conquer.2";
}

}  // namespace

WriterSentry::Notifiee::~Notifiee() = default;

WriterSentry::WriterSentry(Dovra::Platform::DebugHandler& handler, Notifiee& notifiee, RootPath const& root)
    : InotifyMgr::Watcher(handler), notifiee_(notifiee), root_(root.path()) {
  // Made before the watch and whatever becomes of it, because notify() uses this control without
  // testing it.
  checkControl_ = Dovra::Platform::getCallbackControl(this);
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ >= 0 && ::inotify_add_watch(inotifyFd_, root_.c_str(), watchMask | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    DOVRA_TRACE(debugHandler(), 0, "WriterSentry::WriterSentry() cannot watch " << root_ << ": " << std::strerror(errno));
    ::close(inotifyFd_);
    inotifyFd_ = -1;
  }
  if (inotifyFd_ >= 0) fdControl_ = Dovra::Platform::getFdControl(this, inotifyFd_);
  DOVRA_TRACE(debugHandler(), 5, "WriterSentry::WriterSentry() " << root_ << " watching:" << watching());
}

WriterSentry::~WriterSentry() {
  // Both controls refer to this object, and fdControl_ to the descriptor as well, so they are
  // dropped before the descriptor is closed.
  fdControl_.reset();
  checkControl_.reset();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

void WriterSentry::notify(std::string const& eventName, unsigned value) {
  eventCountInc();
  DOVRA_TRACE(debugHandler(), 5, "WriterSentry::notify() " << eventName << " " << value << " events:" << events());
  checkControl_->schedule();
}

void WriterSentry::readFdEvent(int) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(inotifyFd_, buffer, sizeof(buffer));
    // The descriptor is non-blocking, so an empty queue makes read return -1 and ends the loop
    // instead of stalling the event loop.
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      std::string name = event->len ? std::string(event->name) : std::string();
      if (interesting(name, event->mask)) notify("WriterSentry::inotify " + (name.empty() ? root_ : name), event->mask);
      // Records vary in length: 16 fixed bytes plus len, so a len of 16 moves on by 32. len
      // includes the padding NULs after the name, which must be stepped over too.
      at += sizeof(inotify_event) + event->len;
    }
  }
}

void WriterSentry::callback() { check(); }

void WriterSentry::check() {
  ++checks_;
  struct stat st {};
  // lstat does not follow links, so even a dangling link by that name counts as the marker.
  bool marker = ::lstat((root_ + "/" + Quipu::Util::CORRUPTION_FILE).c_str(), &st) == 0;
  if (marker) {
    DOVRA_TRACE(debugHandler(), 1, "WriterSentry::check() " << root_ << " a reader reported corruption, validating");
    if (!notifiee_.validate()) {
      DOVRA_TRACE(debugHandler(), 0, "WriterSentry::check() " << root_ << " validation failed, fenix:" << std::hex
                                                              << notifiee_.fenixId() << std::dec << ", re-formatting");
      // A failure to start again is the writer's to report; it must not
      // leave the event loop.
      try {
        notifiee_.reformat();
      } catch (Dovra::Exception const& e) {
        DOVRA_TRACE(debugHandler(), 0, "WriterSentry::check() " << root_ << " re-format failed: " << e.msg());
      }
      // The files check is skipped after a failed validation, whether or not the re-format
      // succeeded.
      return;
    }
  }
  bool sound = notifiee_.validateFiles();
  DOVRA_TRACE(debugHandler(), 5, "WriterSentry::check() " << root_ << " files:" << sound);
}

}  // namespace Mem
