"""The Debian packages on a systemd appliance: the three .deb files of `make deb` (build-deb/, or
$QV_DEB_DIR) installed with dpkg on a Debian 12 root with systemd as PID 1, the server run by its
unit with the unit's sandbox, and the packages' life from install through reinstall to purge. One
boot; the cases run in their numbered order, the purge last.

The appliance's processor reports no serial, so the suite gives the server one the way an
operator of a PC does: a drop-in binding a cpuinfo file with a Serial line over /proc/cpuinfo."""

import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from appliance import REPO, STICK_SERIAL, ApplianceError, device_address, stick_pattern, wait_until  # noqa: E402
from systemd_appliance import SystemdAppliance, quote  # noqa: E402
from test_sharing import BLOCK, Session, read10  # noqa: E402

SERIAL = "00000000feed5eed"
STICK = device_address("2-3")
RELAY_PORT = 443  # qvrelay.service's default listen port
KEY_EXCHANGE = r"""exec bash -c '
printf %%b "\x01\x00\x00\x00\x00%(key)s" >/run/offer
head -c 53 /dev/zero >>/run/offer
exec 3<>/dev/udp/127.0.0.1/%(port)d
cat /run/offer >&3
timeout 10 head -c 90 <&3 | od -An -tx1 -v | tr -d " \n"'
"""
PACKAGES = ("qvusbd", "qvusb", "qvrelay")
CONFIG = "/etc/qvusbd/config.ini"
UNITS = ("qvusbd.service", "qvrelay.service", "qvusb-attach@.service")
SERIAL_DROP_IN = """mkdir -p /etc/qv-test /etc/systemd/system/qvusbd.service.d
{ cat /proc/cpuinfo; printf 'Serial\\t\\t: %s\\n'; } >/etc/qv-test/cpuinfo
printf '[Service]\\nBindReadOnlyPaths=/etc/qv-test/cpuinfo:/proc/cpuinfo\\n' \\
  >/etc/systemd/system/qvusbd.service.d/serial.conf
""" % SERIAL


def deb_dir():
    return os.environ.get("QV_DEB_DIR", os.path.join(REPO, "build-deb"))


def find_debs():
    """The newest .deb of each package in the deb folder: package name -> path."""
    found = {}
    for path in sorted(glob.glob(os.path.join(deb_dir(), "*.deb")), key=os.path.getmtime):
        name = subprocess.run(["dpkg-deb", "-f", path, "Package"], check=True, stdout=subprocess.PIPE,
                              text=True).stdout.strip()
        found[name] = path
    missing = [p for p in PACKAGES if p not in found]
    if missing:
        raise ApplianceError("no .deb for %s in %s: run `make deb` first" % (", ".join(missing), deb_dir()))
    return {p: found[p] for p in PACKAGES}


class PackageTest(unittest.TestCase):
    vm = None

    @classmethod
    def setUpClass(cls):
        cls.debs = find_debs()
        cls.vm = SystemdAppliance("package", debs=list(cls.debs.values()))
        cls.addClassCleanup(cls.vm.shutdown)
        print("appliance package: console log %s, state %s" % (cls.vm.console_log, cls.vm.state), flush=True)
        cls.vm.boot()
        os.makedirs(os.path.join(cls.vm.share, "debs"))
        for path in cls.debs.values():
            cls.vm.install(path, os.path.join("debs", os.path.basename(path)))
        cls.vm.check(SERIAL_DROP_IN)
        cls.install_packages()

    # --- helpers

    def where(self):
        return "(console log %s; journal:\n%s)" % (self.vm.console_log, self.vm.journal("qvusbd")[-3000:])

    @classmethod
    def install_packages(cls):
        """dpkg -i of the three packages, then the server up and listing the stick."""
        cls.vm.check("dpkg -i " + " ".join("/run/qv/debs/" + os.path.basename(p) for p in cls.debs.values()),
                     timeout=300)
        if not wait_until(lambda: STICK in cls.listed_or_none(), 90, interval=1):
            raise ApplianceError("after dpkg -i the server does not list the stick; journal:\n%s"
                                 % cls.vm.journal("qvusbd"))

    @classmethod
    def listed_or_none(cls):
        try:
            return cls.vm.list_devices()
        except (ApplianceError, ValueError, subprocess.TimeoutExpired):
            return {}

    def shell(self, script, timeout=60):
        return self.vm.check(script, timeout).strip()

    def unit(self, unit, *properties):
        """Properties of a unit, as systemctl show prints them."""
        out = self.shell("systemctl show %s -p %s" % (quote(unit), ",".join(properties)))
        return dict(line.split("=", 1) for line in out.splitlines())

    def active(self, unit):
        return self.vm.run("systemctl is-active " + quote(unit))[1].strip()

    def main_pid(self, unit):
        return int(self.unit(unit, "MainPID")["MainPID"])

    def config(self):
        """(mode and owner, text) of the server's configuration file."""
        return self.shell("stat -c '%a %U' " + CONFIG), self.shell("cat " + CONFIG)

    # --- cases

    def test_1_the_server_runs_under_its_unit_with_the_sandbox_and_logs_its_start(self):
        self.assertEqual(self.active("qvusbd"), "active", self.where())
        pid = self.main_pid("qvusbd")
        self.assertEqual(self.shell("cat /proc/%d/comm" % pid), "qvusbd")
        status = dict(line.split(":", 1) for line in self.shell("cat /proc/%d/status" % pid).splitlines())
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(status["Seccomp"].strip(), "2", "the system call filter is on")
        init_bounding = self.shell("grep CapBnd /proc/1/status").split(":")[1].strip()
        self.assertNotEqual(status["CapBnd"].strip(), init_bounding, "the capability bounding set is cut down")
        self.assertEqual(self.shell("tr '\\0' ' ' </proc/%d/cmdline" % pid),
                         "/usr/sbin/qvusbd -c /etc/qvusbd/config.ini -d /run/qvusbd")
        # The server's own view of the file system: read-only but for its configuration folder.
        self.assertEqual(self.shell("nsenter -t %d -m sh -c 'touch /etc/qv-probe 2>&1; "
                                    "touch /etc/qvusbd/probe && rm /etc/qvusbd/probe && echo writable'" % pid),
                         "touch: cannot touch '/etc/qv-probe': Read-only file system\nwritable")
        journal = self.vm.journal("qvusbd")
        self.assertRegex(journal, r"qvusbd\[%d\]: >>> Starting .* v\d+\.\d+\.\d+ " % pid)
        self.assertRegex(journal, r"qvusbd\[%d\]: Listening on " % pid)

    def test_2_the_host_lists_binds_and_reads_the_stick_through_the_unit(self):
        listed = self.vm.list_devices()
        self.assertEqual(listed[STICK]["serial"], STICK_SERIAL)
        # The installed client on the appliance itself sees the same.
        self.assertIn('"serial":"%s"' % STICK_SERIAL, self.shell("qvusb --json 127.0.0.1 list").replace(" ", ""))

        s = Session(self.vm, "package")
        try:
            r = s.bind(STICK)
            self.assertEqual((r.get("result"), r.get("serverSerial")), (1, "qz" + SERIAL),
                             "the bind, and the serial from the drop-in %r %s" % (r, self.where()))
            first, count = 1000, 8
            for _ in range(3):  # the unit attention of a fresh device, cleared by REQUEST SENSE
                ready = s("scsi %d 000000000000 none" % STICK)
                if ready.get("passed"):
                    break
                s("scsi %d 030000001200 in 18" % STICK)
            back = s("scsi %d %s in %d --timeout 20000" % (STICK, read10(first, count), count * BLOCK), 60)
            self.assertTrue(back.get("ok") and back.get("passed"), "READ(10): %r %s" % (back, self.where()))
            self.assertEqual(bytes.fromhex(back["data"]["data"]),
                             stick_pattern((first + count) * BLOCK)[first * BLOCK:])
        finally:
            s.close()

    def test_3_a_nickname_survives_a_restart_of_the_unit(self):
        result = self.vm.qvusb("nickname", str(STICK), "Lab stick")
        self.assertEqual(result.returncode, 0, result.stderr)
        before = self.main_pid("qvusbd")
        self.shell("systemctl restart qvusbd", timeout=120)
        self.assertEqual(self.active("qvusbd"), "active", self.where())
        self.assertNotEqual(self.main_pid("qvusbd"), before, "a new server process")
        self.assertTrue(wait_until(lambda: self.listed_or_none().get(STICK, {}).get("nickname") == "Lab stick",
                                   60, interval=1), "the nickname after the restart " + self.where())

    def test_4_the_configuration_is_private_and_survives_a_reinstall(self):
        result = self.vm.qvusb("nickname", str(STICK), "Kept")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.shell("systemctl stop qvusbd", timeout=60)  # the server saves its settings
        mode, text = self.config()
        self.assertEqual(mode, "600 root")
        self.assertIn("UseAVAHI=1", text.splitlines(), "the setting the package writes")
        self.assertIn("DeviceNicknames=Kept" + STICK_SERIAL, text)

        self.install_packages()  # dpkg -i of the same packages again, which starts the server
        self.assertEqual(self.config(), (mode, text), "config.ini after the reinstall")
        self.assertEqual(self.vm.list_devices()[STICK]["nickname"], "Kept")

        # The file as the package makes it when it is missing, before any server saves it: the
        # configure step run again with the server kept stopped (policy-rc.d refuses the start).
        self.shell("systemctl stop qvusbd && mv %s /root/config.ini && "
                   "printf '#!/bin/sh\\nexit 101\\n' >/usr/sbin/policy-rc.d && chmod 0755 /usr/sbin/policy-rc.d && "
                   "dpkg-reconfigure -f noninteractive qvusbd" % CONFIG, timeout=120)
        try:
            self.assertNotEqual(self.active("qvusbd"), "active")
            fresh_mode, fresh = self.config()
            self.assertEqual(fresh_mode, "600 root", "config.ini as the package makes it")
            self.assertIn("UseAVAHI=1", fresh.splitlines())
        finally:
            self.shell("rm -f /usr/sbin/policy-rc.d && mv /root/config.ini %s && systemctl start qvusbd" % CONFIG)
        self.assertTrue(wait_until(lambda: STICK in self.listed_or_none(), 90, interval=1), self.where())

    def test_5_the_relay_unit_answers_a_key_exchange(self):
        self.assertTrue(wait_until(lambda: self.active("qvrelay") == "active", 30), self.vm.journal("qvrelay"))
        pid = self.main_pid("qvrelay")
        self.assertNotEqual(self.shell("stat -c %%u /proc/%d" % pid), "0", "a dynamic user, not root")
        self.assertIn("listening on 0.0.0.0:%d" % RELAY_PORT, self.vm.journal("qvrelay"))

        # A key offer (type 1, the public key at byte 5, 90 bytes in all) from inside the appliance,
        # in one datagram through bash's UDP redirection; the answer is read as hex. The key is an
        # X25519 coordinate as a big-endian number, below the field prime.
        public = bytes([os.urandom(1)[0] & 0x3F]) + os.urandom(31)
        answer = self.shell(KEY_EXCHANGE % {"port": RELAY_PORT, "key": "".join("\\x%02x" % b for b in public)})
        answer = bytes.fromhex(answer)
        self.assertEqual((len(answer), answer[:1]), (90, b"\x02"), "a key answer " + self.vm.journal("qvrelay"))
        self.assertNotIn(answer[5:37], (bytes(32), public), "the relay's own public key")

    def test_9_purge_removes_the_units_and_the_configuration(self):
        self.shell("apt-get purge -y -q %s" % " ".join(PACKAGES), timeout=300)
        paths = ["/lib/systemd/system/" + u for u in UNITS] + [
            "/etc/qvusbd", "/etc/default/qvrelay", "/usr/sbin/qvusbd", "/usr/bin/qvusb", "/usr/bin/qvrelay"]
        self.assertEqual(self.shell("for p in %s; do [ -e $p ] && echo $p; done; true" % " ".join(paths)), "")
        for unit in UNITS[:2]:
            self.assertEqual(self.unit(unit, "LoadState")["LoadState"], "not-found", unit)
        self.assertEqual(self.shell("grep -lxE 'qvusbd|qvrelay' /proc/[0-9]*/comm; true"), "", "no server left")
        # dpkg keeps nothing of them: no files, no configuration ("config-files"), no half state.
        states = self.shell("dpkg-query -W -f '${Package} ${Status}\\n' | grep -E '^(%s) '; true"
                            % "|".join(PACKAGES))
        self.assertEqual([line for line in states.splitlines() if not line.endswith(" not-installed")], [])


if __name__ == "__main__":
    program = unittest.main(module="__main__", verbosity=2, exit=False)
    if not program.result.wasSuccessful():
        vm = PackageTest.vm
        if vm is not None:
            print("appliance logs kept: console %s, state %s" % (vm.console_log, vm.state))
        sys.exit(1)
    sys.exit(0)
