"""usb_baseline, the usbfs reader benchmarks measure the server against, run inside the appliance:
its data from the stick is the stick's image byte for byte, the SourceSink gadget's stream passes
its own pattern check, and what it cannot do it refuses with the documented exit status, leaving
the device usable for the next reader."""

import json
import os
import shlex

import vmtest
from appliance import SOURCESINK, STICK_BYTES, build_dir, stick_pattern, wait_until

STICK = "2-3"
PACKET = 512  # the gadget's high-speed bulk packet


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def sourcesink_pattern(size):
    """Pattern 1 of the SourceSink function: byte i of every packet is i % 63."""
    packet = bytes(i % 63 for i in range(PACKET))
    return packet * (size // PACKET)


class BaselineTest(vmtest.ApplianceSuite):
    name = "baseline"
    start_server = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tool = cls.vm.install(os.path.join(build_dir(), "usb_baseline"))

    def baseline(self, *args, timeout=120):
        """Runs the host's usb_baseline in the guest: (exit status, stdout, stderr)."""
        command = " ".join(shlex.quote(a) for a in (self.tool,) + args)
        rc, out = self.vm.run("chroot /host %s 2>/run/baseline.err; rc=$?; echo '--stderr--'; "
                              "cat /run/baseline.err; exit $rc" % command, timeout=timeout)
        stdout, _, stderr = out.partition("--stderr--\n")
        return rc, stdout, stderr

    def read_json(self, *args):
        rc, out, err = self.baseline(*args, "--json")
        self.assertEqual(rc, 0, "usb_baseline %s failed: %s %s" % (" ".join(args), err, self.where()))
        return json.loads(out)

    def test_storage_reads_the_stick_image_in_order(self):
        # A misplaced or repeated block changes the hash, since each block carries its number.
        cases = [
            ("defaults", 3 << 20, ()),
            ("one small URB at a time, heap buffers", 1 << 20,
             ("--urb-size", "16K", "--depth", "1", "--no-mmap")),
            ("commands that are not a whole number of URBs", 3 << 20,
             ("--urb-size", "64K", "--depth", "4", "--command-size", "96K")),
            ("the whole stick, to its last block", STICK_BYTES, ("--command-size", "5M")),
        ]
        image = stick_pattern(STICK_BYTES)
        for label, size, extra in cases:
            with self.subTest(label):
                result = self.read_json("--device", STICK, "--mode", "storage", "--bytes", str(size),
                                        *extra)
                self.assertEqual(result["bytes"], size)
                self.assertEqual(result["fnv1a64"], fnv1a64(image[:size]))
                self.assertGreater(result["seconds"], 0)
                self.assertGreater(result["mbytes_per_s"], 0)

    def test_sourcesink_stream_passes_the_pattern_check(self):
        cases = [
            ("defaults", 8 << 20, ()),
            ("URBs of three packets", 3 << 20, ("--urb-size", "1536", "--depth", "16")),
            ("one URB at a time, heap buffers", 1 << 20,
             ("--urb-size", "16K", "--depth", "1", "--no-mmap")),
            ("a last URB shorter than the rest", 1 << 20 | PACKET, ("--urb-size", "64K")),
        ]
        for label, size, extra in cases:
            with self.subTest(label):
                result = self.read_json("--device", SOURCESINK, "--mode", "sourcesink", "--bytes", str(size),
                                        *extra)
                self.assertEqual(result["bytes"], size)
                self.assertIs(result["verified"], True)
                self.assertEqual(result["fnv1a64"], fnv1a64(sourcesink_pattern(size)))

    def test_the_usbfs_node_path_names_the_device_as_well(self):
        node = self.vm.usbfs_node(SOURCESINK)
        result = self.read_json("--device", node, "--mode", "sourcesink", "--bytes", "64K")
        self.assertEqual(result["device"], node)
        self.assertIs(result["verified"], True)

    def test_refusals_name_the_cause_and_leave_the_stick_usable(self):
        storage = ("--device", STICK, "--mode", "storage")
        cases = [
            ("absent device", 2, "no USB device 9-9",
             ("--device", "9-9", "--mode", "storage", "--bytes", "1M")),
            ("past the end", 1, "reads past the end", storage + ("--bytes", str(STICK_BYTES + 512))),
            ("part of a block", 1, "whole number of 512-byte blocks", storage + ("--bytes", "1000")),
            ("URB not a whole number of packets", 1, "not a multiple of the bulk IN packet size",
             ("--device", SOURCESINK, "--mode", "sourcesink", "--bytes", "1M", "--urb-size", "1000")),
            ("gadget read as storage", 2, "no Bulk-Only mass storage interface",
             ("--device", SOURCESINK, "--mode", "storage", "--bytes", "1M")),
            ("more in flight than usbfs allows", 1, "usbfs_memory_mb",
             storage + ("--bytes", "1M", "--urb-size", "8M", "--depth", "4")),
            ("no size", 1, "usage:", ("--device", STICK, "--mode", "storage")),
            ("unknown mode", 1, "--mode must be",
             ("--device", STICK, "--mode", "isochronous", "--bytes", "1M")),
        ]
        for label, status, text, args in cases:
            with self.subTest(label):
                rc, out, err = self.baseline(*args)
                self.assertEqual(rc, status, err)
                self.assertIn(text, err)
                self.assertTrue(err.startswith("usb_baseline: "), err)
                self.assertEqual(out, "")
        result = self.read_json(*storage, "--bytes", "64K")
        self.assertEqual(result["fnv1a64"], fnv1a64(stick_pattern(64 << 10)))

    def test_a_reader_killed_mid_command_does_not_wedge_the_stick(self):
        # One packet per URB keeps the first reader inside its single READ(10) for a second or so;
        # it is killed shortly after it opens the node, once its commands have started.
        binary = shlex.quote(self.tool)
        script = ("chroot /host %s --device %s --mode storage --bytes 16M --urb-size 1024 --depth 1 "
                  ">/dev/null 2>&1 & p=$!; "
                  "while ! ls -l /proc/$p/fd 2>/dev/null | grep -q /dev/bus/usb/; do "
                  "kill -0 $p 2>/dev/null || { echo reader ended early; exit 1; }; sleep 0.01; done; "
                  "sleep 0.2; kill -9 $p; wait $p; echo status $?" % (binary, STICK))
        out = self.vm.check(script)
        self.assertEqual(out.split()[-2:], ["status", "137"],
                         "the slow reader was not killed mid-read: " + out)
        result = self.read_json("--device", STICK, "--mode", "storage", "--bytes", "1M")
        self.assertEqual(result["fnv1a64"], fnv1a64(stick_pattern(1 << 20)))

    def test_a_kernel_driver_on_the_stick_is_moved_aside_and_given_back(self):
        driver = "/sys/bus/usb/devices/%s:1.0/driver" % STICK
        self.vm.check("modprobe usb_storage")
        try:
            def bound():
                return self.vm.run("basename $(readlink %s)" % driver)[1].strip() == "usb-storage"
            self.assertTrue(wait_until(bound, timeout=20), "usb-storage never bound to the stick")
            result = self.read_json("--device", STICK, "--mode", "storage", "--bytes", "1M")
            self.assertEqual(result["fnv1a64"], fnv1a64(stick_pattern(1 << 20)))
            self.assertTrue(wait_until(bound, timeout=20), "usb-storage was not bound again")
        finally:
            # The driver may still be scanning the stick it was just given back.
            wait_until(lambda: self.vm.run("rmmod usb_storage")[0] == 0, timeout=20, interval=0.5)


if __name__ == "__main__":
    vmtest.main()
