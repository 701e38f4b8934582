"""Device sharing end to end: clients on this machine bind the appliance's devices through qvusbd
and use them (SCSI over Bulk-Only Transport on the storage stick, a key press from the keyboard,
isochronous OUT to the audio device, device operations and queries, bulk streams on a USB Attached
SCSI device), while other clients watch, are refused, or take the device away; the device is
pulled out, its holder goes away, the operator's authorization script says no, another program's
bind and unbind of the stick leave the server's usbfs handle stale. One boot.

The clients are usb_session processes (tests/vm/usb_session.cpp): one session each, one JSON
line per command, so one binding spans many transfers."""

import json
import os
import queue
import subprocess
import threading
import time

import vmtest
from appliance import DEFAULT_SERIAL, SPARE_DRIVE, STICK_SERIAL, build_dir, device_address, stick_pattern, wait_until

STICK, KEYBOARD, TABLET, AUDIO = (device_address(n) for n in ("2-3", "1-1", "1-2", "1-5"))
UAS = device_address("2-2")  # plugged into the tablet's port, whose SuperSpeed half is free
BLOCK = 512
BULK, INTERRUPT, ISOCHRONOUS = 2, 3, 1
SESSION_WAIT_S = 60  # for an answer under software emulation; commands bound their own waits


def read10(block, count):
    return "2800%08x00%04x00" % (block, count)


def write10(block, count):
    return "2a00%08x00%04x00" % (block, count)


INQUIRY = "120000002400"
TEST_UNIT_READY = "000000000000"
REQUEST_SENSE = "030000001200"


class Session:
    """A usb_session process: a client of the appliance's server on the forwarded port."""

    def __init__(self, vm, name):
        self.name = name
        self.bound = set()
        cmd = [os.path.join(build_dir(), "usb_session"), "127.0.0.1:%d" % vm.host_port(), name]
        self.process = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        hello = self.answer()
        if not hello.get("ready"):
            raise AssertionError("usb_session %s did not start: %r" % (name, hello))

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def answer(self, timeout=SESSION_WAIT_S):
        try:
            item = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("usb_session %s: no answer within %d s" % (self.name, timeout))
        if item is None:
            raise AssertionError("usb_session %s ended: %s" % (self.name, self.process.stderr.read()))
        return item

    def __call__(self, command, timeout=SESSION_WAIT_S):
        self.send(command)
        return self.answer(timeout)

    def bind(self, address):
        r = self("bind %d" % address)
        if r.get("result") == 1:
            self.bound.add(address)
        return r

    def unbind(self, address):
        self.bound.discard(address)
        return self("unbind %d" % address)

    def end(self):
        """Ends the process: the server sees the stream close."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(10)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()

    def close(self):
        """Unbinds what it still holds (so the next case finds the device free at once), then ends."""
        if self.process.poll() is None:
            for address in sorted(self.bound):
                try:
                    self("unbind %d --timeout 5000" % address, 20)
                except AssertionError:
                    pass
        self.end()


def endpoints(bind_answer, transfer_type, direction_in=None, **fields):
    """The endpoints of a bind answer with this transfer type (and direction, and field values)."""
    return [e for e in bind_answer["endpoints"]
            if e["attributes"] & 3 == transfer_type
            and (direction_in is None or bool(e["address"] & 0x80) == direction_in)
            and all(e[k] == v for k, v in fields.items())]


class SharingTest(vmtest.ApplianceSuite):
    name = "sharing"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vm.wait_until_scanned()

    def setUp(self):
        self.sessions = []

    def tearDown(self):
        for s in reversed(self.sessions):
            s.close()

    # --- helpers

    def session(self, name):
        s = Session(self.vm, name)
        self.sessions.append(s)
        return s

    def bind(self, s, address):
        r = s.bind(address)
        self.assertEqual(r.get("result"), 1, "bind %d by %s: %r %s" % (address, s.name, r, self.where()))
        return r

    def ok(self, answer, what=""):
        self.assertTrue(answer.get("ok"), "%s: %r %s" % (what, answer, self.where()))
        return answer

    def value(self, s, command, expected=0):
        r = self.ok(s(command), command)
        self.assertEqual(r["value"], expected, command)

    def scsi(self, s, address, cdb, phase="none", timeout_ms=10000):
        r = self.ok(s("scsi %d %s %s --timeout %d" % (address, cdb, phase, timeout_ms), timeout_ms / 1000 + 30), cdb)
        return r

    def passed(self, r, what):
        self.assertTrue(r["passed"], "%s did not pass: %r" % (what, r))
        self.assertTrue(r["csw"]["tagMatches"], what)
        self.assertEqual(r["csw"]["residue"], 0, what)

    def wait_ready(self, s, address):
        """TEST UNIT READY until the unit attention a reset leaves is cleared by REQUEST SENSE."""
        for _ in range(3):
            if self.scsi(s, address, TEST_UNIT_READY)["passed"]:
                return
            self.scsi(s, address, REQUEST_SENSE, "in 18")
        self.fail("the stick never became ready " + self.where())

    def listed(self, s):
        return {d["address"]: d for d in self.ok(s("list"), "list")["devices"]}

    def replug_tablet(self):
        """A cleanup: the tablet back in its port and listed again."""
        self.vm.device_add("tablet", "usb-tablet", bus="xhci.0", port="2")
        watcher = Session(self.vm, "replug")
        try:
            ok = wait_until(lambda: self.listed(watcher).get(TABLET, {}).get("state") == 1, 60, interval=1)
        finally:
            watcher.close()
        self.assertTrue(ok, "the tablet did not come back " + self.where())

    # --- cases

    def test_bind_answers_with_the_descriptors_and_every_client_sees_the_holder(self):
        holder, other = self.session("holder"), self.session("watcher")
        r = self.bind(holder, STICK)
        self.assertEqual((r["resultName"], r["speed"], r["product"], r["serial"], r["serverSerial"]),
                         ("BIND_OK", 3, self.vm.sysfs("2-3", "product"), STICK_SERIAL, "qz" + DEFAULT_SERIAL))
        descriptors = bytes.fromhex(r["descriptors"])
        kernel = bytes.fromhex("".join(self.vm.check("od -An -tx1 -v /sys/bus/usb/devices/2-3/descriptors").split()))
        self.assertEqual(descriptors, kernel[:len(descriptors)], "the bind answer's descriptors are sysfs's")
        self.assertEqual(descriptors[8:12], bytes([0xf4, 0x46, 0x01, 0x00]))
        bulk = endpoints(r, BULK, interfaceClass=8, interfaceProtocol=0x50)
        self.assertEqual(sorted(bool(e["address"] & 0x80) for e in bulk), [False, True])

        seen = self.ok(other("wait-notice --type 16 --address %d --state 3" % STICK), "state 3 notice")
        self.assertEqual(seen["description"]["clientName"], "holder")
        listed = self.listed(other)[STICK]
        self.assertEqual((listed["state"], listed["clientName"]), (3, "holder"))

        again = other("bind %d" % STICK)
        self.assertEqual((again["result"], again["resultName"]), (-9, "BIND_IN_USE"))
        self.assertEqual(self.ok(holder.unbind(STICK))["notice"], 1)
        self.ok(other("wait-notice --type 16 --address %d --state 1" % STICK), "state 1 notice")

    def test_scsi_commands_over_bulk_only_transport(self):
        s = self.session("scsi")
        self.bind(s, STICK)
        inquiry = self.scsi(s, STICK, INQUIRY, "in 36")
        self.passed(inquiry, "INQUIRY")
        data = bytes.fromhex(inquiry["data"]["data"])
        self.assertEqual(data[0] & 0x1F, 0, "a direct-access device")
        self.assertEqual(data[8:16], b"QEMU    ")
        self.assertTrue(data[16:32].startswith(b"QEMU HARDDISK"), data[16:32])
        self.wait_ready(s, STICK)

        # Blocks near the end: the 1 MiB read below and other suites' readers use the start.
        first, count = 32000, 4
        written = bytes((i * 13 + 5) & 0xFF for i in range(count * BLOCK))
        self.passed(self.scsi(s, STICK, write10(first, count), "out " + written.hex()), "WRITE(10)")
        back = self.scsi(s, STICK, read10(first, count), "in %d" % (count * BLOCK))
        self.passed(back, "READ(10) of the written blocks")
        self.assertEqual(bytes.fromhex(back["data"]["data"]), written)

        first, count = 2048, 2048  # 1 MiB
        started = time.monotonic()
        big = self.scsi(s, STICK, read10(first, count), "in %d" % (count * BLOCK), timeout_ms=60000)
        seconds = time.monotonic() - started
        self.passed(big, "1 MiB READ(10)")
        self.assertEqual(big["data"]["actual"], count * BLOCK)
        self.assertEqual(bytes.fromhex(big["data"]["data"]), stick_pattern((first + count) * BLOCK)[first * BLOCK:])
        # The appliance's kernel maps usbfs buffers: the stick's data came through them.
        self.assertIn("Device %d: bulk IN data land in mapped usbfs buffers" % STICK, self.vm.server_log())
        print("\n1 MiB READ(10) through the server in %.2f s" % seconds, flush=True)

    def test_a_key_pressed_in_the_appliance_arrives_as_an_interrupt_report(self):
        s = self.session("keys")
        r = self.bind(s, KEYBOARD)
        endpoint = endpoints(r, INTERRUPT, True)[0]["address"]
        # HID usage 4 is the key 'a'. The keyboard may first report the state it had before the bind.
        s.send("bulk %d %d 8 --interrupt --timeout 30000" % (KEYBOARD, endpoint))
        self.vm.sendkey("a")
        for _ in range(4):
            report = self.ok(s.answer(), "interrupt IN")
            self.assertEqual((report["status"], report["actual"]), (0, 8), report)
            if bytes.fromhex(report["data"])[2] == 4:
                return
            s.send("bulk %d %d 8 --interrupt --timeout 30000" % (KEYBOARD, endpoint))
        self.fail("no report of the key 'a' " + self.where())

    def test_isochronous_out_to_the_audio_device_after_set_interface(self):
        s = self.session("audio")
        r = self.bind(s, AUDIO)
        stream = endpoints(r, ISOCHRONOUS, False)[0]
        interface, setting = stream["interface"], stream["alternateSetting"]
        self.assertGreater(setting, 0, "audio streams in an alternate setting")
        selected = self.ok(s("control %d 0x01 0x0b %d %d 0" % (AUDIO, setting, interface)), "SET_INTERFACE")
        self.assertEqual(selected["status"], 0, selected)
        size = min(stream["maxPacketSize"] & 0x7FF, 192)
        packets = [size] * 8
        data = bytes(i & 0xFF for i in range(sum(packets)))
        for packed in (False, True):
            with self.subTest(packed=packed):
                sent = self.ok(s("iso %d %d %s %s%s" % (AUDIO, stream["address"], ",".join(map(str, packets)),
                                                        data.hex(), " --packed" if packed else "")), "iso OUT")
                self.assertEqual((sent["status"], sent["actual"]), (0, sum(packets)), sent)
                self.assertEqual([(p["status"], p["actual"]) for p in sent["packets"]], [(0, size)] * len(packets))
        self.assertEqual(self.ok(s("control %d 0x01 0x0b 0 %d 0" % (AUDIO, interface)))["status"], 0)

    def test_device_operations_and_time_queries(self):
        s = self.session("operations")
        r = self.bind(s, STICK)
        bound_at = time.monotonic()
        bulk_in = endpoints(r, BULK, True, interfaceClass=8)[0]["address"]
        self.value(s, "reset %d" % STICK)
        for operation in ("clear-halt", "reset-endpoint", "abort", "reset-pipe"):
            with self.subTest(operation):
                self.value(s, "%s %d %d" % (operation, STICK, bulk_in))
        self.passed(self.scsi(s, STICK, INQUIRY, "in 36"), "INQUIRY after the operations")
        time.sleep(2.2)
        idle = self.ok(s("time-idle %d" % STICK))["value"]
        bound = self.ok(s("time-bound %d" % STICK))["value"]
        self.assertTrue(2 <= idle <= 4, "idle %d s since the INQUIRY" % idle)
        self.assertTrue(2 <= bound <= time.monotonic() - bound_at + 1, "bound %d s" % bound)
        self.ok(s.unbind(STICK))
        nobody = s("time-bound %d --timeout 2000" % STICK)
        self.assertEqual(nobody, {"ok": False, "error": "timed out"}, "no answer for a device nobody holds")

    def test_a_client_that_does_not_hold_the_device_gets_enodev(self):
        holder, other = self.session("holder"), self.session("intruder")
        r = self.bind(holder, STICK)
        bulk_in = endpoints(r, BULK, True, interfaceClass=8)[0]["address"]
        for command in ("bulk %d %d 13" % (STICK, bulk_in), "control %d 0x80 6 0x100 0 18" % STICK):
            with self.subTest(command):
                self.assertEqual(self.ok(other(command), command)["status"], -19)
        self.assertEqual(self.ok(other("clear-halt %d %d" % (STICK, bulk_in)))["value"], -19)
        self.passed(self.scsi(holder, STICK, INQUIRY, "in 36"), "the holder's INQUIRY")

    def test_a_second_client_takes_the_device_and_the_holder_is_told(self):
        holder, kicker = self.session("holder"), self.session("kicker")
        self.bind(holder, STICK)
        self.ok(kicker("flush"))
        self.ok(kicker("kick %d" % STICK))
        notice = self.ok(holder("wait-notice --type 7 --address %d" % STICK), "kick notice")
        self.assertEqual(notice["value"], 2)
        holder.bound.discard(STICK)
        self.ok(kicker("wait-notice --type 16 --address %d --state 1" % STICK), "state 1 notice")
        self.bind(kicker, STICK)

    def test_a_device_pulled_out_while_bound(self):
        holder, other = self.session("holder"), self.session("watcher")
        self.bind(holder, TABLET)
        self.ok(other("flush"))
        start = len(self.vm.server_log())
        self.addCleanup(self.replug_tablet)
        self.vm.device_del("tablet")
        notice = self.ok(holder("wait-notice --type 7 --address %d" % TABLET), "unbind notice")
        self.assertEqual(notice["value"], 1)
        holder.bound.discard(TABLET)
        self.ok(other("wait-notice --type 16 --address %d --state 0" % TABLET), "state 0 notice")
        log = self.vm.wait_for_log("SURPRISE", start=start)
        self.assertIn("Device %d [0627:0001] SURPRISE UNBOUND from connection" % TABLET, log[start:])

    def test_a_holder_that_goes_away_frees_its_device(self):
        holder, other = self.session("holder"), self.session("watcher")
        self.bind(holder, STICK)
        self.ok(other("flush"))
        start = len(self.vm.server_log())
        holder.end()
        holder.bound.clear()
        # The server notices a closed stream by the silence that follows (PingTimeout, 9 s).
        self.ok(other("wait-notice --type 16 --address %d --state 1 --timeout 30000" % STICK), "state 1 notice")
        self.assertIn("Device %d [46f4:0001] UNBOUND from connection" % STICK, self.vm.server_log()[start:])

    def test_a_usbfs_handle_left_stale_by_usbip_is_opened_again(self):
        # usbip bind takes the whole stick from the generic driver, which kills the server's usbfs
        # descriptor; unbind gives the stick back, with the same bus and device number.
        self.vm.check("modprobe usbip_host")
        node = self.vm.usbfs_node("2-3")
        s, watcher = self.session("after-usbip"), self.session("watcher")
        start = len(self.vm.server_log())
        self.vm.check("chroot /host /usr/sbin/usbip bind -b 2-3")
        try:
            self.assertEqual(self.vm.run("readlink /sys/bus/usb/devices/2-3/driver")[1].strip().rsplit("/", 1)[-1],
                             "usbip-host")
        finally:
            self.vm.check("chroot /host /usr/sbin/usbip unbind -b 2-3")
        self.assertEqual(self.vm.usbfs_node("2-3"), node, "the stick was not replugged")
        self.ok(watcher("flush"))

        self.bind(s, STICK)
        log = self.vm.server_log()[start:]
        self.assertIn("Device %d [46f4:0001]: its usbfs handle went stale, registering it again" % STICK, log)
        self.assertNotIn("for capture", log)
        # Every client saw it go and come back before it was bound.
        for state in (0, 1, 3):
            self.ok(watcher("wait-notice --type 16 --address %d --state %d" % (STICK, state)), "state %d" % state)
        self.wait_ready(s, STICK)
        first, count = 64, 16
        back = self.scsi(s, STICK, read10(first, count), "in %d" % (count * BLOCK))
        self.passed(back, "READ(10) on the reopened handle")
        self.assertEqual(bytes.fromhex(back["data"]["data"]),
                         stick_pattern((first + count) * BLOCK)[first * BLOCK:])

    def test_authorization_script_answers(self):
        script = "case $CLIENT_ID$ in deny) exit 0;; password) exit 2;; script) exit 3;; *) exit 1;; esac"
        self.addCleanup(self.vm.restart_server, {})
        self.vm.restart_server({"ClientAuthorization": script})
        cases = [("deny", -4, "BIND_UNAUTHORIZED"), ("password", -7, "BIND_PASSWORD_REQUIRED"), ("script", -8, "")]
        for client, code, name in cases:
            with self.subTest(client):
                r = self.session(client).bind(STICK)
                self.assertEqual((r["result"], r["resultName"]), (code, name), r)
        log = self.vm.server_log()
        for name in ("BIND_UNAUTHORIZED", "BIND_PASSWORD_REQUIRED"):
            self.assertRegex(log, r"Error binding device %d \[46f4:0001\] to connection \d+, %s" % (STICK, name))
        self.bind(self.session("allowed"), STICK)

    def test_bulk_streams_on_a_usb_attached_scsi_device(self):
        # QEMU's usb-uas uses streams at SuperSpeed only, and the free ports 7 and 8 are USB 2
        # ports: it goes into the tablet's port 2, whose SuperSpeed half is free. Hot-added, it
        # stays detached until its disk is in.
        self.addCleanup(self.replug_tablet)
        self.vm.device_del("tablet")
        self.vm.device_add("uas", "usb-uas", bus="xhci.0", port="2")
        self.addCleanup(self.vm.device_del, "uas")
        self.vm.device_add("uasdisk", "scsi-hd", bus="uas.0", drive=SPARE_DRIVE, **{"scsi-id": 0, "lun": 0})
        self.vm.attach_usb("uas")
        s = self.session("streams")
        self.assertTrue(wait_until(lambda: self.listed(s).get(UAS, {}).get("state") == 1, 60, interval=1),
                        "the USB Attached SCSI device was not listed " + self.where())
        r = self.bind(s, UAS)
        pipes = {e["pipeId"]: e for e in r["endpoints"] if e["pipeId"]}
        self.assertEqual(sorted(pipes), [1, 2, 3, 4], r["endpoints"])
        command, status, data_in = pipes[1]["address"], pipes[2]["address"], pipes[3]["address"]
        stream_endpoints = ",".join(str(pipes[p]["address"]) for p in (2, 3, 4))
        interface, setting = pipes[1]["interface"], pipes[1]["alternateSetting"]
        self.assertEqual(self.ok(s("control %d 0x01 0x0b %d %d 0" % (UAS, setting, interface)))["status"], 0)

        allocated = self.ok(s("alloc-streams %d 4 %s" % (UAS, stream_endpoints)), "allocate streams")["value"]
        self.assertGreaterEqual(allocated, 2, "streams allocated")
        tag = 1
        # Command IU: id 1, the tag, LUN 0, then the CDB in 16 bytes.
        iu = bytes([1, 0, 0, tag, 0, 0, 0, 0]) + bytes(8) + bytes.fromhex(INQUIRY).ljust(16, b"\0")
        sent = self.ok(s("bulk %d %d %s" % (UAS, command, iu.hex())), "command IU")
        self.assertEqual((sent["status"], sent["actual"]), (0, 32), sent)
        answer = self.ok(s("stream %d %d %d 36" % (UAS, data_in, tag)), "data on stream %d" % tag)
        self.assertEqual((answer["status"], answer["actual"]), (0, 36), answer)
        self.assertEqual(bytes.fromhex(answer["data"])[8:16], b"QEMU    ")
        sense = self.ok(s("stream %d %d %d 64" % (UAS, status, tag)), "status on stream %d" % tag)
        self.assertEqual(sense["status"], 0, sense)
        iu = bytes.fromhex(sense["data"])
        self.assertEqual((iu[0], iu[3], iu[6]), (3, tag, 0), "a sense IU for the tag with GOOD status: %s" % iu.hex())
        self.value(s, "free-streams %d %s" % (UAS, stream_endpoints))


if __name__ == "__main__":
    vmtest.main()
