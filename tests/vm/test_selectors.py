"""Device selectors end to end: the server and `qvusb` both run in the appliance, over its loopback,
with two sticks of one kind (46f4:0001) that only their serials tell apart: the boot's stick on
port 3 and a second one plugged into the tablet's port 2, whose SuperSpeed half is free. One boot.
"""

import json
import os
import shlex

import vmtest
from appliance import SPARE_DRIVE, STICK_SERIAL, build_dir, device_address, wait_until
from test_attach import Attach

STICK, SECOND = device_address("2-3"), device_address("2-2")
SECOND_SERIAL = "QVSTICK0002"
KIND = "46f4:0001"
LISTED_S = 60  # the server registers a plugged device under software emulation
GUEST_S = 120
# The serials of the devices attached through vhci_hcd (its root hubs have none of this form).
VHCI_SERIALS = r"""for d in /sys/bus/usb/devices/*; do
  case $(readlink -f $d) in *vhci_hcd*) [ -f $d/serial ] && [ -f $d/devnum ] && cat $d/serial ;; esac
done; true"""


class SelectorTest(vmtest.ApplianceSuite):
    name = "selectors"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vm.wait_until_scanned()
        cls.vm.install(os.path.join(build_dir(), "qvusb"))
        cls.vm.device_del("tablet")
        cls.vm.device_add("second", "usb-storage", bus="xhci.0", port="2", drive=SPARE_DRIVE,
                          serial=SECOND_SERIAL)
        cls.vm.wait_for_devices(["2-2"])

    def setUp(self):
        self.assertTrue(wait_until(lambda: {STICK, SECOND} <= set(self.listed()), LISTED_S, interval=1),
                        "the two sticks are not both listed: %r %s" % (self.listed(), self.where()))

    # --- helpers

    def guest_qvusb(self, *args):
        """`qvusb --host 127.0.0.1 args...` in the guest: (exit status, stdout, stderr)."""
        words = " ".join(shlex.quote(a) for a in ("--timeout", "30000", "--host", "127.0.0.1") + args)
        out = self.vm.check("chroot /host /run/qv/qvusb %s </dev/null >/run/qvshare/sel.out 2>/run/qvshare/sel.err; "
                            "echo rc=$?" % words, timeout=GUEST_S)
        with open(os.path.join(self.vm.share, "sel.out"), errors="replace") as f:
            stdout = f.read()
        with open(os.path.join(self.vm.share, "sel.err"), errors="replace") as f:
            stderr = f.read()
        return int(out.strip().rsplit("rc=", 1)[1]), stdout, stderr

    def listed(self, *selectors):
        rc, out, err = self.guest_qvusb("--json", "list", *selectors)
        self.assertEqual(rc, 0, err)
        return {d["address"]: d for d in json.loads(out)["devices"]}

    def bound_by(self, selector):
        """Binds with `bind SELECTOR` in the guest, interrupts it once bound: the bound event and
        the exit status."""
        words = " ".join(shlex.quote(a) for a in ("--timeout", "30000", "--host", "127.0.0.1", "--json",
                                                  "bind", selector))
        # The old output goes first, or it could pass for the new one before the tool is even
        # started (and a signal that comes before its handler is lost: a background job ignores
        # SIGINT).
        out = self.vm.check(
            "rm -f /run/qvshare/bind.out /run/qvshare/bind.err; "
            "chroot /host /run/qv/qvusb %s </dev/null >/run/qvshare/bind.out 2>/run/qvshare/bind.err & pid=$!; "
            "n=0; while ! grep -q '\"event\":\"bound\"' /run/qvshare/bind.out 2>/dev/null && [ $n -lt 600 ]; do "
            "kill -0 $pid 2>/dev/null || break; usleep 100000; n=$((n+1)); done; "
            "kill -INT $pid 2>/dev/null; wait $pid; echo rc=$?" % words, timeout=GUEST_S)
        with open(os.path.join(self.vm.share, "bind.out"), errors="replace") as f:
            lines = [json.loads(line) for line in f if line.strip()]
        bound = [e for e in lines if e.get("event") == "bound"]
        self.assertEqual(len(bound), 1, "%r %s" % (lines, self.where()))
        return bound[0], int(out.strip().rsplit("rc=", 1)[1])

    # --- cases

    def test_vid_pid_and_serial_binds_the_right_one_of_two_sticks(self):
        for serial, address in ((SECOND_SERIAL, SECOND), (STICK_SERIAL, STICK)):
            with self.subTest(serial=serial):
                bound, rc = self.bound_by("%s:%s" % (KIND, serial))
                self.assertEqual((bound["address"], bound["serial"]), (address, serial), self.where())
                self.assertEqual(rc, 0, self.where())

    def test_vid_pid_and_serial_attaches_the_right_one_of_two_sticks(self):
        self.vm.check("modprobe vhci_hcd")
        for serial in (SECOND_SERIAL, STICK_SERIAL):
            with self.subTest(serial=serial):
                a = Attach(self.vm, "%s:%s" % (KIND, serial))
                self.addCleanup(a.stop)
                a.wait_attached(self)
                attached = wait_until(lambda: [l for l in self.vm.check(VHCI_SERIALS, timeout=GUEST_S).split()
                                               if l.startswith("QV")], 60, interval=0.5)
                self.assertEqual(attached, [serial], "%r %s" % (a.output(), self.where()))
                a.signal("INT")
                self.assertEqual(a.wait_exit(self), 0, a.output())
                self.assertTrue(wait_until(lambda: not [l for l in self.vm.check(VHCI_SERIALS, timeout=GUEST_S).split()
                                                        if l.startswith("QV")], 30, interval=0.5),
                                "the attached stick stayed %s" % self.where())

    def test_vid_pid_alone_is_an_error_listing_both_sticks(self):
        before = len(self.vm.server_log())
        rc, out, err = self.guest_qvusb("bind", KIND)
        self.assertEqual(rc, 1, err)
        self.assertEqual(out, "")
        lines = err.splitlines()
        self.assertEqual(lines[0], "qvusb: %s means 2 devices on 127.0.0.1:7575; name one of them:" % KIND, err)
        # In the server's order, each with what tells it apart.
        candidates = sorted(lines[1:])
        self.assertEqual(len(candidates), 2, err)
        self.assertTrue(candidates[0].startswith('  %d %s serial "%s" ' % (SECOND, KIND, SECOND_SERIAL)), err)
        self.assertTrue(candidates[1].startswith('  %d %s serial "%s" ' % (STICK, KIND, STICK_SERIAL)), err)
        # No bind was asked for: the log names none since.
        self.assertNotIn(" BOUND to connection ", self.vm.server_log()[before:])
        # A list takes the same selector and shows both.
        self.assertEqual(set(self.listed(KIND)), {STICK, SECOND})

    def test_nickname_selector_after_qvusb_nickname(self):
        rc, out, err = self.guest_qvusb("nickname", "%s:%s" % (KIND, SECOND_SERIAL), "Backup stick")
        self.assertEqual(rc, 0, err)
        self.addCleanup(self.guest_qvusb, "nickname", str(SECOND), "")
        self.assertTrue(wait_until(lambda: self.listed().get(SECOND, {}).get("nickname") == "Backup stick", 30,
                                   interval=1), self.where())
        self.assertEqual(set(self.listed("nickname:Backup stick")), {SECOND})
        bound, rc = self.bound_by("nickname:Backup stick")
        self.assertEqual((bound["address"], bound["serial"]), (SECOND, SECOND_SERIAL), self.where())
        self.assertEqual(rc, 0)

        rc, out, err = self.guest_qvusb("bind", "nickname:Nobody")
        self.assertEqual(rc, 3, err)
        self.assertEqual(err, "qvusb: no such device: nickname:Nobody on 127.0.0.1:7575\n")

    def test_port_selector_names_the_hub_port(self):
        hub = self.listed()[SECOND]["parentAddress"]
        self.assertEqual(set(self.listed("port:%d.2" % hub)), {SECOND})
        bound, rc = self.bound_by("port:%d.3" % hub)
        self.assertEqual(bound["address"], STICK, self.where())
        self.assertEqual(rc, 0)


if __name__ == "__main__":
    vmtest.main()
