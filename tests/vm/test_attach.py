"""`qvusb attach` end to end: the server and `qvusb attach` both run in the appliance, over its
loopback, and the appliance's own kernel drives the attached devices through vhci_hcd (usb-storage
and sd for the stick, usbhid and evdev for the keyboard). One boot.

The cases run in the order of their names: the write case changes the stick, and the pulled stick
cannot come back (QEMU deletes its drive with it), so that case is the last to use the stick."""

import hashlib
import json
import os
import re
import struct
import time

import vmtest
from appliance import STICK_BYTES, build_dir, device_address, stick_pattern, wait_until

STICK, KEYBOARD = device_address("2-3"), device_address("1-1")
VHCI = "/sys/devices/platform/vhci_hcd.0"
ATTACH_WAIT_S = 90  # binding, attaching and the kernel's enumeration under software emulation
# A guest script's limit: with a reader busy and a loaded host, the control shell answers slowly.
GUEST_S = 180

# Processes in uninterruptible sleep ("D"), with their pid and name.
D_STATE = r"""for f in /proc/[0-9]*/stat; do
  s=$(sed 's/.*) //' $f 2>/dev/null | cut -d' ' -f1)
  [ "$s" = D ] && echo "$f $(cat ${f%stat}comm 2>/dev/null)"
done; true"""

# Block devices whose path runs through vhci_hcd, or through the stick's own port.
BLOCK_UNDER = r"""for b in /sys/block/sd*; do
  [ -e "$b" ] || continue
  case $(readlink -f $b) in *%s*) [ "$(cat $b/size)" != 0 ] && echo ${b##*/} ;; esac
done; true"""


# READ(10) through SG_IO on a block device, one command per argument LBA:BLOCKS; prints one JSON
# object per command: SCSI status, sense key and code, residue, milliseconds.
SCSI_READ = r"""
import ctypes, fcntl, json, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
for arg in sys.argv[2:]:
    lba, blocks = map(int, arg.split(":"))
    cdb = ctypes.create_string_buffer(struct.pack(">BBIBHB", 0x28, 0, lba, 0, blocks, 0), 10)
    data = ctypes.create_string_buffer(blocks * 512)
    sense = ctypes.create_string_buffer(32)
    hdr = bytearray(struct.pack("@iiBBHIPPPIIiPBBBBHHiII", ord("S"), -3, 10, 32, 0, blocks * 512,
                                ctypes.addressof(data), ctypes.addressof(cdb), ctypes.addressof(sense),
                                20000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))
    start = time.time()
    fcntl.ioctl(fd, 0x2285, hdr, True)
    f = struct.unpack("@iiBBHIPPPIIiPBBBBHHiII", hdr)
    s = sense.raw
    print(json.dumps({"lba": lba, "status": f[13], "host": f[17], "driver": f[18], "resid": f[19],
                      "key": s[2] & 15 if f[16] else None, "asc": s[12] if f[16] else None,
                      "ms": round((time.time() - start) * 1000)}))
"""


class Attach:
    """One `qvusb attach` in the appliance, run in the background; its output and exit status land
    in the shared folder."""

    count = 0

    def __init__(self, vm, address, *options):
        Attach.count += 1
        self.vm = vm
        self.name = "attach%d" % Attach.count
        self.out_path = os.path.join(vm.share, self.name + ".out")
        self.rc_path = os.path.join(vm.share, self.name + ".rc")
        args = " ".join(("--timeout", "60000", "--host", "127.0.0.1") + options + ("attach", str(address)))
        vm.check("( chroot /host /run/qv/qvusb %(args)s </dev/null >/run/qvshare/%(n)s.out 2>&1 & "
                 "echo $! >/run/%(n)s.pid; wait $!; echo $? >/run/qvshare/%(n)s.rc ) </dev/null >/dev/null 2>&1 & "
                 "while [ ! -f /run/%(n)s.pid ]; do usleep 10000; done" % {"args": args, "n": self.name})

    def output(self):
        try:
            with open(self.out_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def rc(self):
        try:
            with open(self.rc_path) as f:
                text = f.read().strip()
            return int(text) if text else None
        except FileNotFoundError:
            return None

    def wait_attached(self, test):
        ok = wait_until(lambda: "Attached device" in self.output() or self.rc() is not None, ATTACH_WAIT_S)
        test.assertTrue(ok and self.rc() is None, "qvusb attach did not attach: %r (exit %r) %s"
                        % (self.output(), self.rc(), test.where()))
        return int(re.search(r"vhci port (\d+)", self.output()).group(1))

    def signal(self, name):
        self.vm.run("kill -%s $(cat /run/%s.pid) 2>/dev/null" % (name, self.name), timeout=GUEST_S)

    def wait_exit(self, test, timeout=60):
        test.assertTrue(wait_until(lambda: self.rc() is not None, timeout),
                        "qvusb attach did not end: %r %s" % (self.output(), test.where()))
        return self.rc()

    def stop(self):
        """A cleanup: ends it if it still runs."""
        if self.rc() is None:
            self.signal("TERM")
            if not wait_until(lambda: self.rc() is not None, 30):
                self.signal("KILL")
                wait_until(lambda: self.rc() is not None, 10)


class AttachTest(vmtest.ApplianceSuite):
    name = "attach"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vm.wait_until_scanned()
        # vhci_hcd comes with the first case, which sees it missing first.
        cls.vm.check("modprobe usb_storage && modprobe sd_mod && modprobe crc32c_generic && modprobe ext4 && "
                     "modprobe hid_generic && modprobe evdev")
        cls.vm.install(os.path.join(build_dir(), "qvusb"))

    def setUp(self):
        if self._testMethodName != "test_0_start_up_checks_say_what_is_missing":
            self.vm.check("modprobe vhci_hcd")

    # --- helpers

    def attach(self, address, *options):
        a = Attach(self.vm, address, *options)
        self.addCleanup(a.stop)
        return a

    def block_device(self, under, timeout=ATTACH_WAIT_S):
        """The sd block device whose sysfs path holds `under`, once it has a size."""
        found = wait_until(lambda: self.vm.check(BLOCK_UNDER % under, timeout=GUEST_S).split(), timeout, interval=0.5)
        self.assertTrue(found, "no block device under %s %s" % (under, self.where()))
        self.assertEqual(len(found), 1, found)
        return "/dev/" + found[0]

    def md5(self, device):
        """The whole device read past the page cache, so that every byte crosses the bridge."""
        return self.vm.check("dd if=%s bs=1M iflag=direct 2>/dev/null | md5sum" % device, timeout=300).split()[0]

    def used_ports(self):
        """The vhci ports that are not free, from the kernel's own status files."""
        text = self.vm.check("cat %s/status*" % VHCI, timeout=GUEST_S)
        return [line.split()[1] for line in text.splitlines()
                if line.split() and line.split()[0] in ("hs", "ss") and int(line.split()[2]) != 4]

    def assert_clean_end(self, what):
        """Every vhci port free and no process stuck in D state."""
        self.assertTrue(wait_until(lambda: not self.used_ports(), 30),
                        "%s: vhci ports still in use: %s %s" % (what, self.used_ports(), self.where()))
        self.assertTrue(wait_until(lambda: not self.vm.check(D_STATE, timeout=GUEST_S).strip(), 60, interval=1),
                        "%s: processes in D state: %s %s" % (what, self.vm.check(D_STATE), self.where()))
        listed = self.vm.check("chroot /host /run/qv/qvusb attach --list", timeout=GUEST_S)
        self.assertIn("No vhci port is in use", listed)

    def start_reader(self, device):
        """Sequential 1 MiB O_DIRECT reads of the whole device, over and over, in the background;
        returns the pid of the loop, which ends at the first failed read."""
        self.vm.run("rm -f /run/qvshare/reader.err")
        return int(self.vm.check(
            "( for i in $(seq 200); do dd if=%s of=/dev/null bs=1M iflag=direct 2>/run/qvshare/reader.err || break; "
            "done ) </dev/null >/dev/null 2>&1 & echo $!" % device).strip())

    def reader_error(self):
        try:
            with open(os.path.join(self.vm.share, "reader.err"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def reading(self, pid):
        return self.vm.run("[ -d /proc/%d ]" % pid, timeout=GUEST_S)[0] == 0

    def ensure_server(self):
        if not self.vm.server_running():
            self.vm.start_server({})
            self.vm.wait_until_scanned()

    # --- cases

    def test_0_start_up_checks_say_what_is_missing(self):
        attach = "/run/qv/qvusb --timeout 30000 --host 127.0.0.1 attach %d" % STICK
        rc, out = self.vm.run("chroot /host " + attach)
        self.assertEqual((rc, out.strip()), (8, "qvusb: the vhci-hcd kernel module is not loaded (modprobe vhci-hcd)"))
        self.vm.check("modprobe vhci_hcd")
        rc, out = self.vm.run("chroot /host /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + attach)
        self.assertEqual(rc, 8, out)
        self.assertIn("attach must run as root", out)
        self.assertNotIn("BOUND to connection", self.vm.server_log(), "nothing was bound")
        self.assertEqual(self.used_ports(), [])

    def test_1_the_stick_reads_the_same_through_attach_as_directly(self):
        local = self.block_device("/2-3/")
        direct = self.md5(local)
        self.assertEqual(direct, hashlib.md5(stick_pattern(STICK_BYTES)).hexdigest(), "the local read")

        a = self.attach(STICK)
        port = a.wait_attached(self)
        product = self.vm.sysfs("2-3", "product")
        self.assertIn("Attached device %d (%s, super speed)" % (STICK, product), a.output())
        self.assertEqual(self.used_ports(), ["%04d" % port])
        attached = self.block_device("vhci_hcd")
        self.assertEqual(self.md5(attached), direct, "the read through vhci_hcd " + self.where())
        self.assertIn("Device %d: bulk IN data land in mapped usbfs buffers" % STICK, self.vm.server_log(),
                      "the stick read through mapped usbfs buffers")

        listed = self.vm.check("chroot /host /run/qv/qvusb attach --list")
        self.assertIn("port %d: device %d (%s) from 127.0.0.1:7575" % (port, STICK, product), listed)

        # A second client asking for the same device is refused by the server, and takes no port.
        rc, out = self.vm.run("chroot /host /run/qv/qvusb --timeout 30000 --host 127.0.0.1 attach %d" % STICK, timeout=60)
        self.assertEqual(rc, 5, out)
        self.assertIn("bind refused: -9 BIND_IN_USE", out)
        self.assertEqual(len(self.used_ports()), 1)

        a.signal("INT")
        self.assertEqual(a.wait_exit(self), 0, a.output())
        self.assertIn("Detached vhci port %d and unbound the device" % port, a.output())
        self.assert_clean_end("Ctrl-C")

        # Without readahead the kernel's storage driver asks for each stage itself: the same bytes.
        plain = self.attach(STICK, "--no-readahead")
        plain.wait_attached(self)
        self.assertEqual(self.md5(self.block_device("vhci_hcd")), direct, "without readahead " + self.where())
        plain.signal("TERM")
        self.assertEqual(plain.wait_exit(self), 0, plain.output())
        self.assert_clean_end("--no-readahead")

    def test_2_a_file_written_through_attach_reads_back_after_attaching_again(self):
        first = self.attach(STICK)
        first.wait_attached(self)
        device = self.block_device("vhci_hcd")
        out = self.vm.check(
            "chroot /host /sbin/mke2fs -q -F -t ext4 %(d)s && mkdir -p /mnt/stick && mount -t ext4 %(d)s /mnt/stick && "
            "dd if=/dev/urandom of=/mnt/stick/file bs=1024 count=3072 2>/dev/null && md5sum /mnt/stick/file && "
            "sync && umount /mnt/stick" % {"d": device}, timeout=300)
        written = out.split()[0]
        first.signal("TERM")
        self.assertEqual(first.wait_exit(self), 0, first.output())
        self.assert_clean_end("SIGTERM")

        second = self.attach(STICK)
        second.wait_attached(self)
        device = self.block_device("vhci_hcd")
        out = self.vm.check("mount -t ext4 -o ro %(d)s /mnt/stick && md5sum /mnt/stick/file; r=$?; "
                            "umount /mnt/stick; exit $r" % {"d": device}, timeout=300)
        self.assertEqual(out.split()[0], written, "the file after detaching and attaching again")
        second.signal("TERM")
        self.assertEqual(second.wait_exit(self), 0, second.output())

    def test_3_a_key_sent_to_the_keyboard_arrives_as_a_key_event(self):
        a = self.attach(KEYBOARD)
        a.wait_attached(self)
        find = r"""for e in /sys/class/input/event*; do
  case $(readlink -f $e/device) in *vhci_hcd*) echo ${e##*/} ;; esac
done; true"""
        events = wait_until(lambda: self.vm.check(find).split(), ATTACH_WAIT_S, interval=0.5)
        self.assertTrue(events, "no input device through vhci_hcd " + self.where())
        capture = os.path.join(self.vm.share, "events.bin")
        self.vm.check("cat /dev/input/%s >/run/qvshare/events.bin 2>/dev/null </dev/null & echo $! >/run/events.pid"
                      % events[0])
        self.addCleanup(self.vm.run, "kill $(cat /run/events.pid) 2>/dev/null")
        KEY_A, EV_KEY = 30, 1

        def pressed():
            self.vm.sendkey("a")
            with open(capture, "rb") as f:
                data = f.read()
            # struct input_event on x86-64: two 8-byte time fields, type, code, value.
            for at in range(0, len(data) - len(data) % 24, 24):
                _, _, kind, code, value = struct.unpack_from("<qqHHi", data, at)
                if (kind, code, value) == (EV_KEY, KEY_A, 1):
                    return True
            return False

        self.assertTrue(wait_until(pressed, 30, interval=1), "no KEY_A press on %s %s" % (events[0], self.where()))
        a.signal("TERM")
        self.assertEqual(a.wait_exit(self), 0, a.output())
        self.assert_clean_end("keyboard")

    def test_3a_a_read_past_the_end_fails_with_its_status_and_the_stick_reads_on(self):
        # The appliance's QEMU (7.2) answers a READ(10) that reaches past the last block, even in
        # part, with a whole data phase of zeros (neither short nor stalled), then a status
        # wrapper that says failed (1) with the whole length as residue. So readahead's data phase
        # is answered in full and the kernel gets CHECK CONDITION; its REQUEST SENSE, another
        # predicted command, gives ILLEGAL REQUEST, LBA out of range (0x21).
        a = self.attach(STICK)
        a.wait_attached(self)
        device = self.block_device("vhci_hcd")
        before = self.md5(device)
        blocks = STICK_BYTES // 512
        with open(os.path.join(self.vm.share, "scsi_read.py"), "w") as f:
            f.write(SCSI_READ)
        out = self.vm.check("chroot /host /usr/bin/python3 /run/qv/scsi_read.py %s %d:8 %d:1 0:8"
                            % (device, blocks - 4, blocks), timeout=GUEST_S)
        results = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        self.assertEqual(len(results), 3, out)
        for r in results[:2]:
            self.assertEqual((r["status"], r["key"], r["asc"]), (2, 5, 0x21), "%s %s" % (r, self.where()))
            self.assertLess(r["ms"], 10000, "the failed command took its time: %s" % r)
        self.assertEqual((results[2]["status"], results[2]["resid"]), (0, 0), results[2])
        self.assertEqual(self.md5(device), before, "the stick after the failed commands " + self.where())
        self.assertEqual(a.rc(), None, a.output())
        a.signal("TERM")
        self.assertEqual(a.wait_exit(self), 0, a.output())
        self.assert_clean_end("read past the end")

    def attach_while_reading(self):
        """Attaches the stick and starts a long O_DIRECT read on it: (attach, reader)."""
        self.ensure_server()
        a = self.attach(STICK)
        a.wait_attached(self)
        reader = self.start_reader(self.block_device("vhci_hcd"))
        time.sleep(2)
        self.assertTrue(self.reading(reader), "the reader ended before the fault")
        return a, reader

    def test_4_the_server_killed_in_the_middle_of_a_read(self):
        self.addCleanup(self.ensure_server)
        a, reader = self.attach_while_reading()
        self.vm.run("kill -KILL %d" % self.vm.server_pid(), timeout=GUEST_S)
        self.assertEqual(a.wait_exit(self), 3, a.output())
        self.assertIn("connection lost", a.output())
        self.assertIn("detached vhci port", a.output())
        self.assertTrue(wait_until(lambda: not self.reading(reader), 60), "the read never ended")
        self.assert_clean_end("server killed")

    def test_5_qvusb_attach_killed_in_the_middle_of_a_read(self):
        a, reader = self.attach_while_reading()
        start = len(self.vm.server_log())
        a.signal("KILL")
        self.assertEqual(a.wait_exit(self), 137)
        self.assertTrue(wait_until(lambda: not self.reading(reader), 60), "the read never ended")
        self.assert_clean_end("qvusb attach killed")
        # The server lets go of the device once it sees the client gone; it can be attached again.
        self.vm.wait_for_log("UNBOUND from connection", timeout=60, start=start)
        again = self.attach(STICK)
        again.wait_attached(self)
        again.signal("TERM")
        self.assertEqual(again.wait_exit(self), 0, again.output())

    def test_6_the_stick_pulled_out_in_the_middle_of_a_read(self):
        a, reader = self.attach_while_reading()
        self.vm.device_del("stick")
        self.assertEqual(a.wait_exit(self), 7, a.output())
        self.assertIn("the server unbound device %d" % STICK, a.output())
        self.assertTrue(wait_until(lambda: not self.reading(reader), 60), "the read never ended")
        # The read in progress fails; it does not end as if the stick had been read to its end.
        self.assertRegex(self.reader_error(), r"error|No such device", self.reader_error())
        self.assert_clean_end("stick pulled out")


if __name__ == "__main__":
    vmtest.main()
