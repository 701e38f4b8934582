// The notes `qvusb attach` leaves in /run/qvusb for `attach --list` and `qvusb detach`, in a
// temporary directory: what another process reads back, what it must not take for a note, and
// how a detach request is laid and found.

#include "attach_notes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace qvusb {
namespace {

using qvtest::TempDir;

AttachNote stick() {
  AttachNote n;
  n.pid = 4242;
  n.index = 1;
  n.selector = "0627:0001:QVSTICK0001";
  n.server = "127.0.0.1:7575";
  n.state = "attached";
  n.since = 1798261200;
  n.port = 9;
  n.devid = 65539;
  n.address = 65539;
  n.vendorId = 0x0627;
  n.productId = 0x0001;
  n.serial = "QVSTICK0001";
  n.nickname = "backup disk";
  n.product = "QEMU USB HARDDRIVE";
  return n;
}

TEST(AttachNotes, ANoteReadsBackAsWrittenAndOneLineStaysOneLine) {
  AttachNote n = stick();
  n.product = "two\nlines: pid 1";  // a product text must not add a key
  auto back = parseNote(formatNote(n));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->index, 1);
  EXPECT_EQ(back->selector, n.selector);
  EXPECT_EQ(back->server, n.server);
  EXPECT_EQ(back->state, "attached");
  EXPECT_EQ(back->since, n.since);
  EXPECT_EQ(back->port, 9);
  n.port = 0;  // the first port of vhci_hcd, which is not "no port"
  EXPECT_EQ(parseNote(formatNote(n))->port, 0);
  n.port = -1;
  EXPECT_EQ(parseNote(formatNote(n))->port, -1);
  EXPECT_EQ(back->devid, 65539u);
  EXPECT_EQ(back->address, 65539u);
  EXPECT_EQ(back->vendorId, 0x0627);
  EXPECT_EQ(back->productId, 0x0001);
  EXPECT_EQ(back->serial, "QVSTICK0001");
  EXPECT_EQ(back->nickname, "backup disk");
  EXPECT_EQ(back->product, "two lines: pid 1");
  EXPECT_EQ(noteTime(n.since), "2026-12-26T05:00:00Z");

  // Without its owner or its selector a text is no note.
  EXPECT_FALSE(parseNote("selector 1\nport 3\n"));
  EXPECT_FALSE(parseNote("pid 12\nport 3\n"));
  EXPECT_FALSE(parseNote("pid -3\nselector 1\n"));
  EXPECT_FALSE(parseNote(""));
}

TEST(AttachNotes, TheDirectoryHoldsWholeNotesOnlyAndDetachRequestsBesideThem) {
  TempDir dir;
  const AttachNotes notes(dir.path);
  AttachNote waiting = stick();
  waiting.index = 0;
  waiting.state = "waiting";
  waiting.port = -1;
  ASSERT_EQ(notes.write(stick()), 0);
  ASSERT_EQ(notes.write(waiting), 0);
  // What is not a finished note of its own name: a note half written, a request, a stranger,
  // a note copied to another name.
  dir.file("attach-4242-1.new", "pid 1\nselector x\n");
  dir.file("attach-7-7", formatNote(stick()));
  dir.file("vhci-port-3", "devid 1\n");
  ASSERT_EQ(notes.requestDetach(stick()), 0);

  auto all = notes.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].index, 0);  // by pid, then index
  EXPECT_EQ(all[0].state, "waiting");
  EXPECT_EQ(all[1].port, 9);

  EXPECT_TRUE(notes.detachRequested(stick()));
  EXPECT_FALSE(notes.detachRequested(waiting));
  waiting.state = "lost";
  ASSERT_EQ(notes.write(waiting), 0);  // rewriting replaces it
  EXPECT_EQ(notes.all()[0].state, "lost");

  notes.remove(stick());  // the note and its request go together
  EXPECT_FALSE(notes.detachRequested(stick()));
  all = notes.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].index, 0);
}

TEST(AttachNotes, AnOwnerCountsOnlyWhileAQvusbRunsUnderItsPid) {
  TempDir proc;
  ::mkdir((proc / "100").c_str(), 0755);
  ::mkdir((proc / "200").c_str(), 0755);
  proc.file("100/comm", "qvusb\n");
  proc.file("200/comm", "bash\n");  // the pid went to another program
  EXPECT_TRUE(noteOwnerAlive(100, proc.path));
  EXPECT_FALSE(noteOwnerAlive(200, proc.path));
  EXPECT_FALSE(noteOwnerAlive(300, proc.path));
  EXPECT_FALSE(noteOwnerAlive(0, proc.path));
}

}  // namespace
}  // namespace qvusb
