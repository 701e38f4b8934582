#pragma once
// The notes `qvusb attach` keeps in /run/qvusb about what it holds, one file per device of a
// process ("attach-PID-N"), so that `attach --list` and `qvusb detach` in another process know
// which vhci port belongs to whom. A note is "key value" lines; a device waiting for its server
// or its device has a note without a port. Notes are written whole to a temporary name and
// renamed, so a reader never sees half of one.
//
// `qvusb detach` asks a process to let go of one device by laying "<note>.detach" next to the
// note and sending SIGUSR1; the process answers by detaching and removing the note.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvusb {

inline constexpr const char* kNotesDir = "/run/qvusb";

struct AttachNote {
  long pid = 0;
  int index = 0;             // of the device in its process's command line
  std::string selector;      // as given
  std::string server;        // HOST:PORT
  std::string state;         // "attached", "waiting", "lost"
  std::time_t since = 0;     // when it entered that state
  int port = -1;             // vhci port (they count from 0); -1 when none
  uint32_t devid = 0;        // what the port was attached with
  uint32_t address = 0;      // the device's address on the server; 0 when not known
  uint16_t vendorId = 0, productId = 0;
  std::string serial, nickname, product;

  std::string fileName() const;  // "attach-PID-N"
};

std::string formatNote(const AttachNote& n);
// nullopt when the text lacks a pid or a selector.
std::optional<AttachNote> parseNote(std::string_view text);
// "2027-01-03T05:00:00Z"
std::string noteTime(std::time_t t);

class AttachNotes {
 public:
  explicit AttachNotes(std::string dir = kNotesDir) : dir_(std::move(dir)) {}
  // 0 or -errno.
  int write(const AttachNote& n) const;
  void remove(const AttachNote& n) const;
  // Every readable note, ordered by pid and index.
  std::vector<AttachNote> all() const;

  // The detach request beside a note.
  int requestDetach(const AttachNote& n) const;
  bool detachRequested(const AttachNote& n) const;
  void clearDetachRequest(const AttachNote& n) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string path(const AttachNote& n) const { return dir_ + "/" + n.fileName(); }
  std::string dir_;
};

// The process is alive and is a qvusb (a pid reused by another program is not).
bool noteOwnerAlive(long pid, const std::string& procRoot = "/proc");

}  // namespace qvusb
