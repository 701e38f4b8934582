"""The appliance itself: the server answers from inside it through the forwarded port with the
emulated serial, the guest's sysfs holds the emulated devices, hotplug from the QEMU monitor
reaches the guest's kernel and the server's device list, and the server stops and starts again
cleanly."""

import json
import time

import vmtest
from appliance import DEVICES, DEFAULT_SERIAL, FREE_PORTS, SOURCESINK, STICK_SERIAL, device_address, wait_until

# What the guest's kernel reports for each device of the boot: sysfs name, then attributes.
EXPECTED = [
    ("1-1", {"idVendor": "0627", "idProduct": "0001", "product": "QEMU USB Keyboard", "speed": "480",
             "bDeviceClass": "00", "1-1:1.0/bInterfaceClass": "03"}),
    ("1-2", {"idVendor": "0627", "idProduct": "0001", "product": "QEMU USB Tablet", "speed": "480",
             "1-2:1.0/bInterfaceClass": "03"}),
    ("2-3", {"idVendor": "46f4", "idProduct": "0001", "product": "QEMU USB HARDDRIVE", "speed": "5000",
             "serial": STICK_SERIAL, "2-3:1.0/bInterfaceClass": "08"}),
    ("1-4", {"idVendor": "0409", "idProduct": "55aa", "product": "QEMU USB Hub", "speed": "12",
             "bDeviceClass": "09", "1-4:1.0/bInterfaceClass": "09"}),
    ("1-4.1", {"idVendor": "0627", "idProduct": "0001", "product": "QEMU USB Mouse", "speed": "12",
               "1-4.1:1.0/bInterfaceClass": "03"}),
    ("1-5", {"idVendor": "46f4", "idProduct": "0002", "product": "QEMU USB Audio", "speed": "12",
             "1-5:1.0/bInterfaceClass": "01"}),
    ("1-6", {"idVendor": "0403", "idProduct": "6001", "product": "QEMU USB SERIAL", "speed": "12",
             "1-6:1.0/bInterfaceClass": "ff"}),
    (SOURCESINK, {"idVendor": "0525", "idProduct": "a4a0", "manufacturer": "Quorvane",
                  "product": "SourceSink", "serial": "QVSS0001", "speed": "480",
                  SOURCESINK + ":1.0/bInterfaceClass": "ff"}),
]


class ApplianceTest(vmtest.ApplianceSuite):
    name = "appliance"
    settings = {"ServerName": "Bench appliance"}

    def test_hello_through_the_forwarded_port_shows_the_emulated_serial(self):
        result = self.vm.qvusb("--json", "info")
        self.assertEqual(result.returncode, 0, result.stderr + self.where())
        info = json.loads(result.stdout)
        self.assertEqual(info["serial"], "qz" + DEFAULT_SERIAL)
        self.assertEqual(info["name"], "Bench appliance")
        self.assertEqual(info["host"], "nimbrel")
        self.assertEqual(info["interface"], "eth0")
        # The forwarded connection arrives from the emulated network's gateway, not loopback.
        connected = [line for line in self.vm.server_log().splitlines() if "connected as connection" in line]
        self.assertTrue(connected, self.where())
        self.assertNotIn("127.0.0.1", connected[0])

    def test_sysfs_shows_every_emulated_device_with_its_usbfs_node(self):
        self.assertEqual(sorted(d for _, _, d in DEVICES) + [SOURCESINK],
                         sorted(name for name, _ in EXPECTED))
        for name, attributes in EXPECTED:
            with self.subTest(device=name):
                for attribute, value in attributes.items():
                    self.assertEqual(self.vm.sysfs(name, attribute), value, attribute)
                rc, _ = self.vm.run("[ -c %s ]" % self.vm.usbfs_node(name))
                self.assertEqual(rc, 0, "no usbfs node for " + name)
        # Devices behind the hub name it as their parent.
        self.assertEqual(self.vm.check("basename $(readlink -f /sys/bus/usb/devices/1-4.1/..)").strip(), "1-4")

    def test_hotplug_from_the_monitor_reaches_the_guest(self):
        port = FREE_PORTS[0]
        name = "1-%d" % port
        address = device_address(name)
        before = len(self.vm.uevents())
        log_start = len(self.vm.server_log())
        self.vm.device_add("hotkbd", "usb-kbd", bus="xhci.0", port=str(port))
        added = wait_until(lambda: self.vm.sysfs(name, "product"), timeout=10)
        self.assertEqual(added, "QEMU USB Keyboard")
        node = self.vm.usbfs_node(name)
        self.assertTrue(any(a == "add" and p.endswith("/usb1/" + name) for a, p in self.vm.uevents()[before:]),
                        "no add uevent for " + name)
        # The server takes the new device into its list and logs it.
        self.vm.wait_for_log("at address %d\n" % address, timeout=20, start=log_start)
        self.assertEqual(self.vm.found_devices(log_start)[address][1:],
                         (0x0627, 0x0001, "QEMU", "QEMU USB Keyboard"))
        self.assertTrue(wait_until(lambda: address in self.vm.list_devices(), 10), "%d not listed" % address)

        self.vm.device_del("hotkbd")
        gone = wait_until(lambda: self.vm.sysfs(name, "product") is None, timeout=10)
        self.assertTrue(gone, name + " still in sysfs after device_del")
        removed = wait_until(lambda: any(a == "remove" and p.endswith("/usb1/" + name)
                                         for a, p in self.vm.uevents()[before:]), timeout=5)
        self.assertTrue(removed, "no remove uevent for " + name)
        rc, _ = self.vm.run("[ -e %s ]" % node)
        self.assertNotEqual(rc, 0, node + " left behind")
        self.vm.wait_for_log("Unmanaging device %d [0627:0001]" % address, timeout=20, start=log_start)
        # The line comes as removal begins; the record leaves the list once its threads are stopped.
        self.assertTrue(wait_until(lambda: address not in self.vm.list_devices(), 10), "%d still listed" % address)
        # The server keeps serving through all of it.
        self.assertEqual(self.vm.qvusb("info").returncode, 0)

    def test_a_stuck_guest_script_is_killed_at_its_deadline_and_the_channel_goes_on(self):
        started = time.monotonic()
        self.assertEqual(self.vm.run("echo begun; sleep 60; echo late", timeout=2), (137, "begun\n"))
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(self.vm.run("echo next"), (0, "next\n"))

    def test_server_stops_cleanly_and_starts_again_with_a_new_configuration(self):
        threads = self.vm.server_threads()
        self.assertIn("tcpListen", threads, self.where())
        self.assertTrue(any(f.startswith("socket:") for f in self.vm.server_files()))
        self.assertEqual(self.vm.stop_server(), 0, self.where())
        self.assertEqual(self.vm.server_threads(), [])
        self.assertIn(">>> Shutdown <<<", self.vm.server_log())
        self.vm.start_server({"ServerName": "Second start"})
        try:
            info = json.loads(self.vm.qvusb("--json", "info").stdout)
            self.assertEqual(info["name"], "Second start")
        finally:
            self.vm.stop_server()
            self.vm.start_server(self.settings)


if __name__ == "__main__":
    vmtest.main()
