"""`qvusb attach --persist` end to end, server and client in the appliance: one persistent attach
of the stick lives through a server killed and started again, the stick pulled and plugged in
again, a network blackout and another client taking it, and ends with Ctrl-C; then one process
holds the stick and the keyboard, and `qvusb detach` ends attachments by selector, by port and
all at once. One boot; the cases run in the order of their names and build on each other."""

import hashlib
import os
import re
import time

import vmtest
from appliance import STICK_BYTES, STICK_SERIAL, device_address, stick_pattern, wait_until
import test_attach  # its suite stays out of this module: only its helpers are taken
from test_attach import ATTACH_WAIT_S, D_STATE, GUEST_S, Attach

STICK, KEYBOARD = "46f4:0001:" + STICK_SERIAL, device_address("1-1")
# The stick's checksum, and that of each MiB of it, for the reads that must never be wrong.
STICK_MD5 = hashlib.md5(stick_pattern(STICK_BYTES)).hexdigest()
MIB_MD5 = [hashlib.md5(stick_pattern(STICK_BYTES)[i << 20:(i + 1) << 20]).hexdigest() for i in range(STICK_BYTES >> 20)]
# How quickly a lost stick must be attached again.
BACK_S = 15
BLACKOUT_S = 20

# Reads each MiB of the device with O_DIRECT, over and over, and says how each went: "ok I",
# "bad I" (wrong data) or "err I <dd's message>"; it stops when the device node is gone.
CHECKING_READER = r"""( d=%(dev)s; while [ -b $d ]; do
  for i in $(seq 0 %(last)d); do
    if dd if=$d of=/tmp/mib bs=1M skip=$i count=1 iflag=direct 2>/tmp/dd.err; then
      sum=$(md5sum </tmp/mib | cut -d' ' -f1)
      case " %(sums)s " in *" $i:$sum "*) echo "ok $i" ;; *) echo "bad $i $sum" ;; esac
    else echo "err $i $(tr '\n' ' ' </tmp/dd.err)"; fi
  done
done ) </dev/null >/run/qvshare/%(name)s 2>&1 & echo $!"""


class PersistTest(vmtest.ApplianceSuite):
    name = "persist"
    keeper = None  # the persistent attach of the stick, from case 1 to case 6

    # The helpers of the attach suite: block devices through vhci_hcd, checksums, the ports in use.
    block_device = test_attach.AttachTest.block_device
    md5 = test_attach.AttachTest.md5
    used_ports = test_attach.AttachTest.used_ports
    assert_clean_end = test_attach.AttachTest.assert_clean_end
    reading = test_attach.AttachTest.reading
    start_reader = test_attach.AttachTest.start_reader

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vm.wait_until_scanned()
        cls.vm.check("modprobe usb_storage && modprobe sd_mod && modprobe hid_generic && modprobe evdev && "
                     "modprobe vhci_hcd && modprobe crc32c_generic && modprobe nf_tables")
        cls.vm.install(os.path.join(os.environ.get("QV_BUILD_DIR", "build"), "qvusb"))

    # --- helpers

    def persist(self, *selectors, options=()):
        a = Attach(self.vm, " ".join(str(s) for s in selectors), "--persist", "--timeout", "10000", *options)
        self.addCleanup(a.stop)
        return a

    @staticmethod
    def lines(a, word, selector=STICK):
        return [l for l in a.output().splitlines() if l.startswith("%s %s:" % (word, selector))]

    def wait_line(self, a, word, count, selector=STICK, timeout=ATTACH_WAIT_S):
        ok = wait_until(lambda: len(self.lines(a, word, selector)) >= count, timeout, interval=0.25)
        self.assertTrue(ok, "no %d. '%s %s' line: %r %s" % (count, word, selector, a.output(), self.where()))
        return self.lines(a, word, selector)[count - 1]

    def attachments(self, a, selector=STICK):
        return len(self.lines(a, "attached", selector)) + len(self.lines(a, "re-attached", selector))

    def wait_reattached(self, a, before, within, what):
        start = time.monotonic()
        ok = wait_until(lambda: self.attachments(a) > before, within, interval=0.2)
        self.assertTrue(ok, "%s: not attached again within %d s: %r %s" % (what, within, a.output(), self.where()))
        self.assertIsNone(a.rc(), a.output())
        return time.monotonic() - start

    def stick_reads_right(self, what):
        device = self.block_device("vhci_hcd")
        self.assertEqual(self.md5(device), STICK_MD5, "%s: the whole stick %s" % (what, self.where()))

    def no_d_state(self, what):
        self.assertTrue(wait_until(lambda: not self.vm.check(D_STATE, timeout=GUEST_S).strip(), 60, interval=1),
                        "%s: processes in D state: %s %s" % (what, self.vm.check(D_STATE), self.where()))

    # --- one persistent attach of the stick through every fault

    def test_1_the_stick_is_attached_and_listed(self):
        # Kept for the following cases: the class, not the case, ends it.
        a = Attach(self.vm, STICK, "--persist", "--timeout", "10000")
        type(self).keeper = a
        self.addClassCleanup(a.stop)
        line = self.wait_line(a, "attached", 1)
        port = int(re.search(r"on vhci port (\d+)$", line).group(1))
        self.assertIn("device %d (" % device_address("2-3"), line)
        self.stick_reads_right("first attach")
        listed = self.vm.check("chroot /host /run/qv/qvusb attach --list", timeout=GUEST_S)
        self.assertRegex(listed, r"port %d: device %d \(.*\) from 127\.0\.0\.1:7575, selector %s, attached since "
                         r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" % (port, device_address("2-3"), STICK))

    def test_2_a_killed_and_restarted_server(self):
        a = self.keeper
        before = self.attachments(a)
        self.vm.run("kill -KILL %d" % self.vm.server_pid(), timeout=GUEST_S)
        self.wait_line(a, "lost", 1, timeout=30)
        self.vm.start_server({})
        self.wait_reattached(a, before, BACK_S, "server restart")
        self.assertIn("closed the connection", self.lines(a, "lost")[0])
        self.stick_reads_right("after the server restart")

    def test_3_the_stick_pulled_and_plugged_in_again(self):
        a = self.keeper
        before = self.attachments(a)
        lost, waiting = len(self.lines(a, "lost")), len(self.lines(a, "waiting"))
        self.vm.device_del("stick")
        self.assertIn("unbound", self.wait_line(a, "lost", lost + 1, timeout=60))
        self.assertIn("for a matching device", self.wait_line(a, "waiting", waiting + 1, timeout=30))
        # QEMU dropped the stick's drive with it: the same image comes back under a new drive.
        self.vm.qmp.execute("human-monitor-command", **{
            "command-line": "drive_add 0 if=none,id=stickagain,format=raw,file=" + self.vm.stick_image()})
        self.vm.device_add("stick", "usb-storage", bus="xhci.0", port="3", drive="stickagain", serial=STICK_SERIAL)
        self.wait_reattached(a, before, ATTACH_WAIT_S, "replug")
        self.stick_reads_right("after the replug")

    def blackout(self, rule, name):
        """Drops what `rule` matches for BLACKOUT_S with a reader busy on the stick; the stick must
        be attached again within BACK_S of the end, with no read wrong and the broken ones failed.
        The packets are dropped where they arrive, as a network loses them: a drop on the way out
        would tell the sending socket (EPERM) and end its stream at once."""
        a = self.keeper
        before = self.attachments(a)
        device = self.block_device("vhci_hcd")
        sums = " ".join("%d:%s" % (i, s) for i, s in enumerate(MIB_MD5))
        reader = int(self.vm.check(CHECKING_READER % {"dev": device, "last": len(MIB_MD5) - 1, "sums": sums,
                                                      "name": name}).strip())
        self.addCleanup(self.vm.run, "kill %d 2>/dev/null" % reader)
        self.assertTrue(wait_until(lambda: "ok " in self.read_log(name), 60), "the reader did not start")
        self.vm.check("chroot /host /usr/sbin/nft -f - <<'EOF'\n"
                      "table inet qvblackout {\n"
                      "  chain in { type filter hook input priority 0; %s }\n"
                      "}\nEOF" % rule)
        self.addCleanup(self.vm.run, "chroot /host /usr/sbin/nft delete table inet qvblackout 2>/dev/null")
        time.sleep(BLACKOUT_S)
        self.vm.check("chroot /host /usr/sbin/nft delete table inet qvblackout")
        self.wait_reattached(a, before, BACK_S, name)
        # The reader may go on with the new attachment under the same name; what it met is logged.
        self.vm.run("kill %d 2>/dev/null" % reader)
        self.no_d_state(name)

        reads = self.read_log(name).splitlines()
        self.assertEqual([r for r in reads if r.startswith("bad")], [], "wrong data read")
        failed = [r for r in reads if r.startswith("err")]
        self.assertTrue(failed, "no read failed in the blackout: %s" % reads[-5:])
        # The read the blackout broke fails: with the port detached the kernel drops the disk, so
        # a read in flight ends with EIO or ENODEV; after that, opening the node fails, which is
        # no read at all.
        read_errors = [r for r in failed if "Input/output error" in r or "No such device" in r]
        self.assertTrue(read_errors, failed)
        for r in failed:
            self.assertTrue(r in read_errors or "can't open" in r, r)
        self.stick_reads_right("after the blackout")

    def test_4_a_network_blackout(self):
        # The client's traffic to the server's port: the server gives the session up and closes.
        self.blackout("tcp dport 7575 drop;", "blackout.reads")

    def test_4b_a_blackout_both_ways(self):
        # Nothing comes back either, not even the server's close: the client must notice the
        # silence of the server's pings itself.
        lost = len(self.lines(self.keeper, "lost"))
        self.blackout("tcp dport 7575 drop; tcp sport 7575 drop;", "blackout2.reads")
        self.assertIn("no word from 127.0.0.1:7575", self.lines(self.keeper, "lost")[lost])

    def read_log(self, name):
        try:
            with open(os.path.join(self.vm.share, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_5_another_client_takes_it_and_gives_it_back(self):
        a = self.keeper
        before = self.attachments(a)
        lost, waiting = len(self.lines(a, "lost")), len(self.lines(a, "waiting"))
        other = Attach(self.vm, STICK, "--take", "--timeout", "10000")
        self.addCleanup(other.stop)
        other.wait_attached(self)
        self.assertIn("taken by another client", self.wait_line(a, "lost", lost + 1, timeout=30))
        self.assertIn("until it is free", self.wait_line(a, "waiting", waiting + 1, timeout=30))
        time.sleep(5)  # the first one waits, and never kicks back
        self.assertIsNone(other.rc(), other.output())
        self.assertEqual(self.attachments(a), before)
        other.signal("INT")
        self.assertEqual(other.wait_exit(self), 0, other.output())
        self.wait_reattached(a, before, ATTACH_WAIT_S, "given back")
        self.stick_reads_right("after the other client")

    def test_6_ctrl_c_detaches_everything(self):
        a = self.keeper
        a.signal("INT")
        self.assertEqual(a.wait_exit(self), 0, a.output())
        self.assertIn("and unbound the device", self.lines(a, "detached")[-1])
        self.assert_clean_end("Ctrl-C")

    # --- two devices in one process, and detach

    def test_7_two_devices_and_the_keyboard_pulled(self):
        a = self.persist(STICK, KEYBOARD)
        self.wait_line(a, "attached", 1)
        self.wait_line(a, "attached", 1, selector=KEYBOARD)
        self.assertEqual(len(self.used_ports()), 2)
        reader = self.start_reader(self.block_device("vhci_hcd"))
        self.addCleanup(self.vm.run, "kill %d 2>/dev/null" % reader)
        time.sleep(2)
        self.vm.device_del("kbd")
        self.wait_line(a, "lost", 1, selector=KEYBOARD, timeout=60)
        self.wait_line(a, "waiting", 1, selector=KEYBOARD, timeout=30)
        time.sleep(3)
        self.assertTrue(self.reading(reader), "the stick's reader ended with the keyboard: %r" % a.output())
        self.assertEqual(self.lines(a, "lost"), [], "the stick was disturbed")
        self.vm.run("kill %d" % reader)
        self.stick_reads_right("beside the pulled keyboard")
        listed = self.vm.check("chroot /host /run/qv/qvusb attach --list", timeout=GUEST_S)
        self.assertRegex(listed, r"no port: %d from 127\.0\.0\.1:7575, waiting since " % KEYBOARD)

        # The keyboard comes back, and detach ends one device by selector, the other by port.
        self.vm.device_add("kbd", "usb-kbd", bus="xhci.0", port="1")
        line = self.wait_line(a, "re-attached", 1, selector=KEYBOARD)
        keyboard_port = int(re.search(r"on vhci port (\d+)$", line).group(1))
        out = self.vm.check("chroot /host /run/qv/qvusb detach %s" % STICK, timeout=GUEST_S)
        self.assertIn("Detached vhci port", out)
        self.assertEqual(self.used_ports(), ["%04d" % keyboard_port], "only the keyboard stays")
        self.assertIsNone(a.rc(), "the keeper of the keyboard ended with the stick")
        out = self.vm.check("chroot /host /run/qv/qvusb detach %d" % keyboard_port, timeout=GUEST_S)
        self.assertIn("Detached vhci port %d" % keyboard_port, out)
        self.assertEqual(a.wait_exit(self), 0, a.output())
        self.assert_clean_end("detach by selector and by port")

    def test_8_detach_all(self):
        persistent = self.persist(STICK)
        single = Attach(self.vm, KEYBOARD, "--timeout", "10000")
        self.addCleanup(single.stop)
        self.wait_line(persistent, "attached", 1)
        single.wait_attached(self)
        self.assertEqual(len(self.used_ports()), 2)
        out = self.vm.check("chroot /host /run/qv/qvusb detach --all", timeout=GUEST_S)
        self.assertEqual(out.count("Detached vhci port"), 2, out)
        self.assertEqual(persistent.wait_exit(self), 0, persistent.output())
        self.assertEqual(single.wait_exit(self), 0, single.output())
        self.assert_clean_end("detach --all")


if __name__ == "__main__":
    vmtest.main()
