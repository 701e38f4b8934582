"""The device catalogue end to end: what qvusb lists against what the guest kernel reports, hotplug
announcements to watching clients, the operator's filters and port claims, nicknames, the ignore
list, the kernel driver hand-over, port power through the power_cycle_port hook, and a clean
shutdown with devices present. One boot; each case restarts the server with its own settings."""

import json
import os
import re
import time
from collections import Counter

import vmtest
from appliance import DEVICES, FREE_PORTS, SOURCESINK, STICK_SERIAL, device_address, speed_name, wait_until

STICK, HUB, MOUSE = "2-3", "1-4", "1-4.1"
ANNOUNCE_S = 30  # how long a watcher may wait for a push under software emulation (the delay is printed)
CLEAR_FEATURE, SET_FEATURE, PORT_POWER = 1, 3, 8


def node_of(view, name):
    """The usbfs node of a device or of a root hub ("usb2") in a usb_devices() view."""
    if name.startswith("usb"):
        return "/dev/bus/usb/%03d/001" % int(name[3:])
    return "/dev/bus/usb/%03d/%03d" % (int(view[name]["busnum"]), int(view[name]["devnum"]))


def usbfs_nodes(files):
    """The usbfs nodes among a process's descriptors, however the reader's root shows the path."""
    return Counter(f[f.index("/dev/bus/usb/"):] for f in files if "/dev/bus/usb/" in f)


def expected_description(name, kernel):
    """The description a client should get for a device, from the guest kernel's sysfs."""
    hub = kernel["bDeviceClass"] == "09"
    return {
        "address": device_address(name),
        "vendorId": int(kernel["idVendor"], 16),
        "productId": int(kernel["idProduct"], 16),
        "manufacturer": kernel["manufacturer"].replace("_", " "),
        "product": kernel["product"],
        "serial": kernel.get("serial", ""),
        "state": 1,
        "port": int(re.search(r"port(\d+)$", kernel["port"]).group(1)),
        "parentAddress": device_address(kernel["parent"]),
        "interfaceClass": int(kernel["if0class"], 16),
        "interfaceSubClass": int(kernel["if0subclass"], 16),
        "interfaceProtocol": int(kernel["if0protocol"], 16),
        "numConfigurations": int(kernel["bNumConfigurations"]),
        "numInterfaces": int(kernel["bNumInterfaces"]),
        "portCount": int(kernel["maxchild"]) if hub else 0,
    }


def is_state(address, state):
    return lambda d: d.get("address") == address and d.get("state") == state


class CatalogueTest(vmtest.ApplianceSuite):
    name = "catalogue"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vm.wait_until_scanned()
        cls.kernel = cls.vm.usb_devices()
        cls.everything = {device_address(name) for name in cls.kernel}

    def setUp(self):
        self.watchers = []
        self.plugged = []

    def tearDown(self):
        for watcher in self.watchers:
            watcher.close()
        for ident in reversed(self.plugged):
            try:
                self.vm.device_del(ident)
            except Exception:
                pass

    # --- helpers

    def restart(self, settings):
        self.vm.restart_server(settings)

    def listed(self, client_version=None):
        return self.vm.list_devices(client_version)

    def watcher(self, client_version=None):
        watcher = self.vm.watch(client_version)
        self.watchers.append(watcher)
        watcher.wait_ready()
        return watcher

    def wait_push(self, watcher, predicate, what, start=0, timeout=ANNOUNCE_S):
        got = watcher.wait_for(predicate, timeout, start)
        self.assertIsNotNone(got, "%s never pushed; %s %s" % (what, watcher.describe(), self.where()))
        return got

    def client(self, *args):
        result = self.vm.qvusb(*args)
        self.assertEqual(result.returncode, 0, "qvusb %s: %s%s" % (" ".join(args), result.stderr, self.where()))
        return result

    def plug(self, ident, driver, **props):
        self.vm.device_add(ident, driver, bus="xhci.0", **props)
        self.plugged.append(ident)

    def unplug(self, ident):
        self.vm.device_del(ident)
        self.plugged.remove(ident)

    def wait_listed(self, address, present=True, timeout=ANNOUNCE_S):
        ok = wait_until(lambda: (address in self.listed()) == present, timeout, interval=0.5)
        self.assertTrue(ok, "%d %s the list %s" % (address, "never in" if present else "still in", self.where()))

    def replug_mouse(self):
        """Pulls the mouse out from behind the hub and plugs it in again (same QEMU id)."""
        self.vm.device_del("mouse")
        self.assertTrue(wait_until(lambda: self.vm.sysfs(MOUSE, "devnum") is None, 20), "the mouse stayed")
        start = len(self.vm.uevents())
        self.vm.device_add("mouse", "usb-mouse", bus="xhci.0", port="4.1")
        # The device's own bind comes after its configuration and its interfaces' drivers.
        self.assertTrue(self.vm.wait_for_uevent("bind", MOUSE, start), "the mouse was not enumerated again")

    def ask_power_cycle(self, address):
        """A nickname change, which the onChangeNickname hook turns into a power cycle of the
        device's port. The hook handles the change, so the client may see no new nickname."""
        result = self.vm.qvusb("--timeout", "3000", "nickname", str(address), "Cycled")
        self.assertIn(result.returncode, (0, 3), result.stderr)

    def saved_nicknames(self):
        with open(os.path.join(self.vm.share, "config.ini")) as f:
            return [line for line in f.read().splitlines() if line.lower().startswith("devicenicknames=")]

    def ignored(self):
        return json.loads(self.client("--json", "ignored").stdout)["ignoredDevices"]

    def unmanaged(self, start=0):
        return Counter(int(a) for a in re.findall(r"Unmanaging device (\d+) \[", self.vm.server_log()[start:]))

    # --- cases

    def test_list_shows_every_device_with_the_values_the_kernel_reports(self):
        self.assertEqual(sorted(self.kernel), sorted([d for _, _, d in DEVICES] + [SOURCESINK]))
        self.restart({})
        listed = self.listed()
        found = self.vm.found_devices()
        # Every device and nothing else: the root hubs (usb1 to usb3 would be 1 to 3) never appear.
        self.assertEqual(sorted(listed), sorted(self.everything), self.where())
        for name, kernel in sorted(self.kernel.items()):
            with self.subTest(device=name):
                want = expected_description(name, kernel)
                got = listed[want["address"]]
                self.assertEqual({key: got.get(key) for key in want}, want)
                self.assertEqual(got["nickname"], "")
                self.assertIsNone(got["heldBy"])
                self.assertEqual(got["containerId"], "")
                self.assertEqual(found.get(want["address"]),
                                 (speed_name(kernel["speed"]), want["vendorId"], want["productId"],
                                  want["manufacturer"], want["product"]))
        self.assertEqual(listed[device_address(MOUSE)]["parentAddress"], device_address(HUB))
        self.assertEqual(listed[device_address(HUB)]["interfaceClass"], 9)
        self.assertEqual(listed[device_address(HUB)]["portCount"], 8)
        self.assertEqual(found[device_address(STICK)][0], "Super")

    def test_hub_is_listed_only_to_clients_of_5_5_8_and_later(self):
        self.restart({})
        hub = device_address(HUB)
        others = self.everything - {hub}
        for version, sees_hub in [("5.5.8", True), ("5.5.7", False), ("5.4.9", False), ("6.0.0", True)]:
            with self.subTest(client_version=version):
                listed = set(self.listed(version))
                self.assertEqual(listed, others | {hub} if sees_hub else others)

    def test_hotplugged_device_is_announced_to_every_watcher_and_leaves_nothing_behind(self):
        self.restart({})
        watchers = [self.watcher(), self.watcher()]
        name = "1-%d" % FREE_PORTS[0]
        address = device_address(name)
        files_before = usbfs_nodes(self.vm.server_files())

        plugged_at = time.monotonic()
        self.plug("hotkbd", "usb-kbd", port=str(FREE_PORTS[0]))
        arrivals = [self.wait_push(w, is_state(address, 1), "registration of %d" % address)[0] for w in watchers]
        print("\nplugged in: both watchers told after %s s"
              % ", ".join("%.2f" % (t - plugged_at) for t in arrivals), flush=True)
        view = self.vm.usb_devices()
        kernel, node = view[name], node_of(view, name)
        listed = self.listed()
        self.assertEqual(listed[address]["product"], "QEMU USB Keyboard")
        self.assertEqual(listed[address]["port"], FREE_PORTS[0])
        self.assertEqual(self.vm.found_devices()[address][0], speed_name(kernel["speed"]))
        threads = self.vm.server_threads()
        self.assertIn("op%d" % address, threads)
        self.assertIn("rt%d" % address, threads)
        self.assertEqual(usbfs_nodes(self.vm.server_files()) - files_before,
                         Counter([node, "/dev/bus/usb/001/001"]), "the device's and its root hub's descriptors")

        mark = [w.mark() for w in watchers]
        pulled_at = time.monotonic()
        self.unplug("hotkbd")
        departures = [self.wait_push(w, is_state(address, 0), "removal of %d" % address, start)[0]
                      for w, start in zip(watchers, mark)]
        print("pulled out: both watchers told after %s s"
              % ", ".join("%.2f" % (t - pulled_at) for t in departures), flush=True)
        self.assertNotIn(address, self.listed())
        self.assertIn("Unmanaging device %d [0627:0001]" % address, self.vm.server_log(), self.where())
        threads = self.vm.server_threads()
        self.assertNotIn("op%d" % address, threads)
        self.assertNotIn("rt%d" % address, threads)
        files_after = usbfs_nodes(self.vm.server_files())
        self.assertEqual((files_after - files_before, files_before - files_after), (Counter(), Counter()),
                         "usbfs descriptors (left open, closed) after %s was pulled out" % name)

    def test_filters_decide_which_devices_found_at_start_up_are_shared(self):
        tablet_serial = self.kernel["1-2"]["serial"]
        zero627 = {"1-1", "1-2", MOUSE}
        cases = [
            ("a vendor/product entry", {"IgnoredDevices": "46f4/1"}, {STICK}),
            ("vendor/product, no serial: every one of them", {"IgnoredDevices": "627/1"}, zero627),
            ("vendor/product/serial: only that one", {"IgnoredDevices": "627/1/" + tablet_serial}, {"1-2"}),
            ("another serial", {"IgnoredDevices": "46f4/1/QVSTICK9999"}, set()),
            ("any product, and a second entry", {"IgnoredDevices": "627/*,403/6001"}, zero627 | {"1-6"}),
            ("product 0 means any", {"IgnoredDevices": "627/0"}, zero627),
            ("allowed by vendor", {"AllowedDevices": "627/*"}, set(self.kernel) - zero627),
            ("allowed by vendor alone, and by vendor/product", {"AllowedDevices": "46f4,525/a4a0"},
             set(self.kernel) - {STICK, "1-5", SOURCESINK}),
            ("a bus", {"IgnoredBuses": "usb2"}, {STICK}),
            ("a bus, written in capitals", {"IgnoredBuses": "USB3"}, {SOURCESINK}),
            ("a port: the hub and what hangs on it", {"IgnoredBuses": "1-4"}, {HUB, MOUSE}),
        ]
        for label, settings, hidden in cases:
            with self.subTest(label, settings=settings):
                self.restart(settings)
                shared = self.everything - {device_address(n) for n in hidden}
                self.assertEqual(set(self.listed()), shared, self.where())
                self.assertEqual(set(self.vm.found_devices()), shared)

    def test_ignored_port_catches_a_device_plugged_in_behind_it_later(self):
        self.restart({"IgnoredBuses": "1-4"})
        start = len(self.vm.uevents())
        self.plug("behindhub", "usb-kbd", port="4.2")
        self.assertTrue(self.vm.wait_for_uevent("bind", "1-4.2", start), "1-4.2 was not enumerated")
        # Hotplug events are handled in order: once a device plugged in afterwards is listed, the
        # one behind the hub has been examined.
        self.plug("afterwards", "usb-kbd", port=str(FREE_PORTS[0]))
        self.wait_listed(device_address("1-%d" % FREE_PORTS[0]))
        self.assertNotIn(device_address("1-4.2"), self.listed())
        self.assertNotIn(device_address("1-4.2"), self.vm.found_devices())

    def test_claimed_port_keeps_kernel_drivers_off_the_device_plugged_into_it(self):
        mouse = device_address(MOUSE)
        self.restart({})
        self.replug_mouse()
        self.assertEqual(self.vm.interface_driver(MOUSE), "usbhid", "without a claim the kernel binds usbhid")

        self.restart({"ClaimPort": "141"})
        try:
            listed = self.listed()
            self.assertNotIn(device_address(HUB), listed, "a hub with a claimed port is not shared")
            self.assertIn(mouse, listed)
            self.assertIn("Claiming port 1 on hub ", self.vm.server_log())
            self.replug_mouse()
            self.wait_listed(mouse)
            self.assertIsNone(self.vm.interface_driver(MOUSE), "a kernel driver took the claimed port's mouse")
            self.assertEqual(self.vm.sysfs(MOUSE, "bConfigurationValue"), "")
        finally:
            # Releasing the claim does not probe the mouse again: plug it in anew for the next cases.
            status = self.vm.stop_server()
            self.replug_mouse()
        self.assertEqual(status, 0, self.where())
        self.assertIn("Releasing all claimed ports on hub ", self.vm.server_log())
        self.assertEqual(self.vm.interface_driver(MOUSE), "usbhid")

    def test_claiming_every_port_hides_the_hubs_and_keeps_drivers_off_new_devices(self):
        self.restart({"ClaimPorts": "1"})
        self.assertEqual(set(self.listed()), self.everything - {device_address(HUB)}, self.where())
        log = self.vm.server_log()
        for hub in (HUB, "usb1"):
            self.assertIn("Claiming 8 ports on hub %s" % node_of(self.kernel, hub), log)
        name = "1-%d" % FREE_PORTS[1]
        start = len(self.vm.uevents())
        self.plug("claimedkbd", "usb-kbd", port=str(FREE_PORTS[1]))
        self.assertTrue(self.vm.wait_for_uevent("bind", name, start), "%s was not enumerated" % name)
        self.wait_listed(device_address(name))
        self.assertIsNone(self.vm.interface_driver(name), "a kernel driver took a device on a claimed port")
        self.unplug("claimedkbd")
        self.wait_listed(device_address(name), present=False)

    def test_nickname_is_pushed_listed_and_kept_across_a_restart(self):
        stick = device_address(STICK)
        self.restart({})
        watcher = self.watcher()
        self.client("nickname", str(stick), "Lab stick")
        self.wait_push(watcher, lambda d: d.get("address") == stick and d.get("nickname") == "Lab stick",
                       "the nickname")
        self.assertEqual(self.listed()[stick]["nickname"], "Lab stick")

        self.assertEqual(self.vm.stop_server(), 0, self.where())
        # Keyed by the stick's serial: nickname and serial, vendor and product 0, the serial's length.
        self.assertEqual(self.saved_nicknames(),
                         ["DeviceNicknames=Lab stick%s,0000,0000,%d" % (STICK_SERIAL, len(STICK_SERIAL))])
        self.vm.restart_server(None)
        listed = self.listed()
        self.assertEqual(listed[stick]["nickname"], "Lab stick")
        self.assertEqual({a for a, d in listed.items() if d["nickname"]}, {stick})

        # An empty nickname removes it.
        watcher = self.watcher()
        self.client("nickname", str(stick), "")
        self.wait_push(watcher, lambda d: d.get("address") == stick and d.get("nickname") == "", "no nickname")
        self.assertEqual(self.listed()[stick]["nickname"], "")
        self.assertEqual(self.vm.stop_server(), 0, self.where())
        self.assertIn(self.saved_nicknames(), ([], ["DeviceNicknames="]))

    def test_ignoring_the_stick_by_serial_removes_it_until_it_is_unignored(self):
        stick = device_address(STICK)
        entry = "46f4/1/" + STICK_SERIAL
        self.restart({})
        watcher = self.watcher()
        self.client("ignore", entry)
        self.wait_push(watcher, is_state(stick, 0), "the stick's removal")
        self.assertNotIn(stick, self.listed())
        self.assertEqual(self.ignored(), [entry])
        self.assertEqual(self.unmanaged()[stick], 1)

        mark = watcher.mark()
        self.client("unignore", entry)
        self.wait_push(watcher, is_state(stick, 1), "the stick's return", mark)
        self.assertIn(stick, self.listed())
        self.assertEqual(self.ignored(), [])

    def test_autoprobe_is_off_while_the_server_runs_and_restored_after_a_clean_stop(self):
        if self.vm.server_running():
            self.vm.stop_server()
        self.assertEqual(self.vm.check("cat /sys/bus/usb/drivers_autoprobe").strip(), "1")
        self.restart({"AutoAttachToKernel": "0"})
        self.assertEqual(self.vm.check("cat /sys/bus/usb/drivers_autoprobe").strip(), "0")
        self.assertEqual(self.vm.stop_server(), 0, self.where())
        self.assertEqual(self.vm.check("cat /sys/bus/usb/drivers_autoprobe").strip(), "1")

    def power_requests(self, hub_name, port):
        """The port power requests usbmon saw to a hub on bus 1: [(feature request, seconds, status)]."""
        endpoint = "Co:1:%03d:0" % int(self.vm.sysfs(hub_name, "devnum"))
        requests, pending = [], {}
        for f in self.vm.usbmon_read(1):
            if len(f) > 4 and f[2] == "C" and f[0] in pending:
                requests[pending.pop(f[0])][2] = f[4]
            elif len(f) > 9 and f[2] == "S" and f[3] == endpoint and f[4] == "s" and f[5] == "23" \
                    and int(f[7], 16) == PORT_POWER and int(f[8], 16) == port:
                pending[f[0]] = len(requests)
                requests.append([int(f[6], 16), int(f[1]) / 1e6, None])
        return [tuple(r) for r in requests]

    def test_power_cycle_hook_on_the_hub_that_ignores_port_power(self):
        # The appliance's hub is emulated without port power switching: it takes the requests and
        # keeps the port powered, so the mouse behind it stays.
        mouse = device_address(MOUSE)
        self.restart({"onChangeNickname": "power_cycle_port"})
        watcher = self.watcher()
        uevents = len(self.vm.uevents())
        self.vm.usbmon_start(1)
        try:
            self.ask_power_cycle(mouse)
            self.assertTrue(wait_until(lambda: len(self.power_requests(HUB, 1)) >= 2, 40, interval=0.5),
                            "no port power requests to the hub: %s" % self.power_requests(HUB, 1))
            wait_until(lambda: all(s is not None for _, _, s in self.power_requests(HUB, 1)), 10)
            (off, off_at, off_status), (on, on_at, on_status) = self.power_requests(HUB, 1)
        finally:
            self.vm.usbmon_stop(1)
        self.assertEqual((off, off_status, on, on_status), (CLEAR_FEATURE, "0", SET_FEATURE, "0"))
        self.assertGreaterEqual(on_at - off_at, 5.0)
        self.assertNotIn("switchHubPortPower failed", self.vm.server_log())
        self.assertIn(mouse, self.listed())
        self.assertEqual([d for d in watcher.descriptions() if d["address"] == mouse and d["state"] == 0], [])
        self.assertFalse([p for a, p in self.vm.uevents()[uevents:] if a == "remove" and p.endswith("/" + MOUSE)])
        print("\nport power on the appliance's hub: off, then on %.2f s later, both taken by the hub; "
              "the mouse stayed" % (on_at - off_at), flush=True)

    def test_power_cycle_hook_on_a_hub_that_switches_port_power(self):
        hub_name, name = "1-%d" % FREE_PORTS[1], "1-%d.1" % FREE_PORTS[1]
        hub, device = device_address(hub_name), device_address(name)
        self.restart({"onChangeNickname": "power_cycle_port"})
        watcher, old_client = self.watcher(), self.watcher("5.5.7")
        self.plug("powerhub", "usb-hub", port=str(FREE_PORTS[1]), **{"port-power": "on"})
        self.plug("powerkbd", "usb-kbd", port="%d.1" % FREE_PORTS[1])
        self.wait_push(watcher, is_state(device, 1), "registration of %d" % device)
        self.wait_push(old_client, is_state(device, 1), "registration of %d" % device)
        hub_pushes = [d for d in watcher.descriptions() if d["address"] == hub]
        self.assertEqual([(d["state"], d["portCount"]) for d in hub_pushes], [(1, 8)])
        # Pushes to one client arrive in order, so the hub's would have come before the keyboard's.
        self.assertEqual([d for d in old_client.descriptions() if d["address"] == hub], [])

        # The emulated hub reports the lost connection only once the port is powered again, so the
        # removal and the return both come after the whole cycle.
        mark = watcher.mark()
        cycled_at = time.monotonic()
        self.ask_power_cycle(device)
        gone_at, _, gone = self.wait_push(watcher, is_state(device, 0), "removal of %d" % device, mark)
        back_at, _, _ = self.wait_push(watcher, is_state(device, 1), "return of %d" % device, gone + 1)
        self.assertNotIn("switchHubPortPower failed", self.vm.server_log())
        self.assertEqual(self.unmanaged()[device], 1)
        self.assertEqual(len(re.findall(r"at address %d$" % device, self.vm.server_log(), re.MULTILINE)), 2)
        self.wait_listed(device)
        print("\nport power on a switching hub: %d removed after %.2f s, back after %.2f s"
              % (device, gone_at - cycled_at, back_at - cycled_at), flush=True)

    def test_shutdown_with_devices_present_is_clean(self):
        self.restart({})
        listed = self.listed()
        self.assertEqual(set(listed), self.everything)
        threads = self.vm.server_threads()
        for address in listed:
            self.assertIn("op%d" % address, threads)
            self.assertIn("rt%d" % address, threads)
        view = self.vm.usb_devices()
        expected = Counter()
        for name in view:
            expected[node_of(view, name)] += 1
            expected[node_of(view, view[name]["parent"])] += 1
        self.assertEqual(usbfs_nodes(self.vm.server_files()), expected,
                         "one descriptor per device and one for its parent hub")

        self.assertEqual(self.vm.stop_server(), 0, self.where())
        self.assertEqual(self.unmanaged(), Counter(list(listed)), self.where())
        self.assertIn(">>> Shutdown <<<", self.vm.server_log())


if __name__ == "__main__":
    vmtest.main()
