"""The virtual appliance: a QEMU guest (software emulation) with emulated USB devices, the host's
build of qvusbd run inside it, and the handles the tests drive it through.

One Appliance is one boot. Its state folder (console log, QMP and control sockets, the stick's
image, the folder shared with the guest as /run/qv) stays after the run, so a failing test can
point at it. The server runs from the host's build, copied into the shared folder next to the
config.ini the test writes, and uses the host's libraries through a chroot into the host root.

Guest facts the tests rely on: the xHCI controller's high-speed root hub is bus 1 and its
SuperSpeed root hub bus 2; dummy_hcd with the SourceSink gadget is bus 3. Devices are pinned to
ports, so their sysfs names are stable (see DEVICES).
"""

import base64
import itertools
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

DEFAULT_SERIAL = "00000000c0ffee42"
STICK_SERIAL = "QVSTICK0001"
STICK_BYTES = 16 * 1024 * 1024

# The emulated devices of every boot: (QEMU id, driver and properties, sysfs name in the guest).
# Ports 7 and 8 of the xHCI controller stay free for hotplug.
DEVICES = [
    ("kbd", "usb-kbd,bus=xhci.0,port=1", "1-1"),
    ("tablet", "usb-tablet,bus=xhci.0,port=2", "1-2"),
    ("stick", "usb-storage,bus=xhci.0,port=3,drive=stickdrive,serial=" + STICK_SERIAL, "2-3"),
    ("hub", "usb-hub,bus=xhci.0,port=4", "1-4"),
    ("mouse", "usb-mouse,bus=xhci.0,port=4.1", "1-4.1"),
    ("audio", "usb-audio,bus=xhci.0,port=5,audiodev=snd0", "1-5"),
    ("serialadapter", "usb-serial,bus=xhci.0,port=6,chardev=userial", "1-6"),
]
SOURCESINK = "3-1"  # the dummy_hcd gadget
FREE_PORTS = (7, 8)
# A drive no device uses at boot, for a storage device plugged in while the appliance runs (QEMU
# deletes a -drive with the device that used it, so it serves one plug-in per boot).
SPARE_DRIVE = "sparedrive"
SPARE_BYTES = 1024 * 1024

# Ports the server listens on inside the guest, each forwarded from a free loopback port.
GUEST_PORTS = (7575, 7574)


class ApplianceError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_dir():
    return os.environ.get("QV_BUILD_DIR", os.path.join(REPO, "build"))


def prepare_image():
    """The kernel and initramfs, fetched and built when missing: returns the cache folder."""
    out = subprocess.run([os.path.join(HERE, "prepare-image")], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return out.strip().splitlines()[-1]


def config_text(settings):
    """config.ini text from a mapping (or the text itself)."""
    if isinstance(settings, str):
        return settings
    return "".join("%s=%s\n" % (k, v) for k, v in settings.items())


class LineSocket:
    """A UNIX stream socket QEMU serves, read line by line."""

    def __init__(self, path, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise ApplianceError("no %s socket at %s" % (what, path))
                time.sleep(0.1)
        self.buf = b""

    def readline(self, deadline):
        """The next line without its end, or None at the deadline."""
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ApplianceError("connection to QEMU closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def close(self):
        self.sock.close()


class Qmp(LineSocket):
    """The QEMU machine protocol: commands and the events seen meanwhile."""

    def __init__(self, path, timeout):
        super().__init__(path, timeout, "QMP")
        self.events = []
        self._read()  # greeting
        self.execute("qmp_capabilities")

    def _read(self, timeout=30):
        line = self.readline(time.monotonic() + timeout)
        if line is None:
            raise ApplianceError("QMP gave no answer")
        return json.loads(line)

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            reply = self._read()
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise ApplianceError("QMP %s: %s" % (command, reply["error"].get("desc")))
            return reply.get("return")

    def wait_event(self, name, timeout=10, match=None):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["event"] == name and (match is None or match(event.get("data", {}))):
                    return self.events.pop(i)
            line = self.readline(deadline)
            if line is None:
                raise ApplianceError("no QMP event " + name)
            reply = json.loads(line)
            if "event" in reply:
                self.events.append(reply)


class Control(LineSocket):
    """The guest's control channel (second serial port): runs shell scripts in the guest."""

    def __init__(self, path, timeout):
        super().__init__(path, timeout, "control")
        self.ids = itertools.count(1)

    def _send(self, ident, script, seconds):
        body = base64.b64encode(script.encode()).decode()
        self.sock.sendall(("\nQ %d %d %s\n" % (ident, seconds, body)).encode())

    def _answer(self, ident, deadline):
        """The answer to request `ident`, or None at the deadline."""
        while True:
            line = self.readline(deadline)
            if line is None:
                return None
            parts = line.strip().split(b" ")
            if len(parts) >= 3 and parts[0] == b"R" and parts[1] == str(ident).encode():
                output = base64.b64decode(parts[3]) if len(parts) > 3 else b""
                return int(parts[2]), output.decode(errors="replace")

    def wait_ready(self, timeout, alive):
        """Probes until the guest's control loop answers."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not alive():
                raise ApplianceError("QEMU exited during boot")
            ident = next(self.ids)
            self._send(ident, "true", 5)
            if self._answer(ident, min(deadline, time.monotonic() + 1.0)) is not None:
                return
        raise ApplianceError("the appliance did not come up within %d s" % timeout)

    def run(self, script, timeout):
        """The guest kills the script after `timeout` seconds; the answer may take a little
        longer to cross the serial line."""
        ident = next(self.ids)
        self._send(ident, script, timeout)
        answer = self._answer(ident, time.monotonic() + timeout + 15)
        if answer is None:
            raise ApplianceError("no answer within %d s from the guest to: %s" % (timeout, script))
        return answer


class Appliance:
    """One boot of the virtual appliance. Use boot(), then the helpers, then shutdown()."""

    def __init__(self, name, state_dir=None, serial=DEFAULT_SERIAL, guest_ports=GUEST_PORTS,
                 memory_mb=512, host_ports=None):
        """`host_ports` maps guest ports to the loopback ports that forward to them; the others
        get free ports."""
        self.name = name
        self.state = state_dir or os.path.join(build_dir(), "vm", name)
        self.serial = serial
        self.share = os.path.join(self.state, "share")
        self.console_log = os.path.join(self.state, "console.log")
        host_ports = host_ports or {}
        self.forwards = {port: host_ports.get(port) or free_port() for port in guest_ports}
        self.memory_mb = memory_mb
        self.process = None
        self.pid = None
        self.qmp = None
        self.control = None

    @classmethod
    def attach(cls, state_dir, timeout=10):
        """The appliance booted earlier (by another process) with its state in `state_dir`."""
        with open(os.path.join(state_dir, "appliance.json")) as f:
            saved = json.load(f)
        vm = cls(saved["name"], state_dir=state_dir, serial=saved["serial"],
                 guest_ports=[int(p) for p in saved["forwards"]],
                 host_ports={int(g): h for g, h in saved["forwards"].items()})
        vm.pid = saved["pid"]
        if not vm.alive():
            raise ApplianceError("the appliance in %s is not running" % state_dir)
        vm.qmp = Qmp(vm.sock("qmp"), timeout)
        vm.control = Control(vm.sock("ctl"), timeout)
        vm.control.wait_ready(timeout, vm.alive)
        return vm

    def detach(self):
        """Leaves the appliance running for a later attach()."""
        for handle in (self.qmp, self.control):
            if handle is not None:
                handle.close()
        self.qmp = self.control = None
        self.process = None

    # --- boot and shutdown

    def qemu_command(self, cache):
        cmd = [
            "qemu-system-x86_64", "-accel", "tcg", "-machine", "pc", "-m", str(self.memory_mb),
            "-smp", "2", "-no-reboot", "-nodefaults", "-vga", "none", "-display", "none",
            "-bios", "/usr/share/qemu/qboot.rom",
            "-chardev", "file,id=console,path=" + self.console_log,
            "-serial", "chardev:console",
            "-chardev", "socket,id=ctl,path=%s,server=on,wait=off" % self.sock("ctl"),
            "-serial", "chardev:ctl",
            "-qmp", "unix:%s,server=on,wait=off" % self.sock("qmp"),
            "-pidfile", os.path.join(self.state, "qemu.pid"),
            "-netdev", "user,id=n0,restrict=on," + self.netdev_forwards(),
            "-device", "virtio-net-pci,netdev=n0,romfile=",
        ] + self.system_args(cache) + [
            "-virtfs", "local,path=%s,mount_tag=qvshare,security_model=none" % self.share,
            "-audiodev", "none,id=snd0",
            "-chardev", "file,id=userial,path=" + os.path.join(self.state, "usb-serial.out"),
            "-drive", "if=none,id=stickdrive,format=raw,file=" + self.stick_image(),
            "-drive", "if=none,id=%s,format=raw,file=%s" % (SPARE_DRIVE, self.spare_image()),
            "-device", "qemu-xhci,id=xhci,p2=8,p3=4",
        ]
        for ident, device, _ in DEVICES:
            cmd += ["-device", device + ",id=" + ident]
        return cmd

    def netdev_forwards(self):
        return ",".join("hostfwd=tcp:127.0.0.1:%d-:%d" % (host, guest)
                        for guest, host in self.forwards.items())

    def prepare(self):
        """The cache folder with what the boot needs, made when missing."""
        return prepare_image()

    def system_args(self, cache):
        """The guest system: the kernel, the busybox initramfs, and the host's root (read-only)
        for the server's file system."""
        return [
            "-kernel", os.path.join(cache, "vmlinuz"),
            "-initrd", os.path.join(cache, "initramfs.gz"),
            "-append", "console=ttyS0 panic=-1 quiet qv.serial=" + self.serial,
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
        ]

    def sock(self, what):
        return os.path.join(self.state, what + ".sock")

    def stick_image(self):
        return os.path.join(self.state, "stick.img")

    def spare_image(self):
        return os.path.join(self.state, "spare.img")

    def boot(self, timeout=180):
        cache = self.prepare()
        if os.path.isdir(self.state):
            shutil.rmtree(self.state)
        os.makedirs(self.share)
        with open(self.stick_image(), "wb") as f:
            f.write(stick_pattern(STICK_BYTES))
        with open(self.spare_image(), "wb") as f:
            f.write(stick_pattern(SPARE_BYTES))
        with open(os.path.join(self.state, "qemu.log"), "wb") as qemu_log:
            self.process = subprocess.Popen(self.qemu_command(cache), stdin=subprocess.DEVNULL,
                                            stdout=qemu_log, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        self.pid = self.process.pid
        with open(os.path.join(self.state, "appliance.json"), "w") as f:
            json.dump({"name": self.name, "serial": self.serial, "pid": self.pid,
                       "forwards": self.forwards}, f)
        try:
            self.qmp = Qmp(self.sock("qmp"), timeout=30)
            self.control = Control(self.sock("ctl"), timeout=30)
            self.control.wait_ready(timeout, self.alive)
            self.wait_for_system(timeout)
            self.wait_for_devices(timeout=60)
        except Exception as e:
            self.kill()
            raise ApplianceError("the appliance did not boot (%s); console log: %s, QEMU log: %s"
                                 % (e, self.console_log, os.path.join(self.state, "qemu.log"))) from e
        return self

    def wait_for_system(self, timeout):
        """Waits until the guest system has finished its start-up; the busybox init has, once
        its control loop answers."""

    def shutdown(self, timeout=30):
        """Stops the server if it runs, then powers the guest off; kills QEMU if it hangs.
        Returns the server's exit status (None if it was not running)."""
        status = None
        if self.pid is None:
            return status
        try:
            if self.alive():
                if self.server_running():
                    status = self.stop_server()
                self.control._send(0, "sync; poweroff -f", 10)
                wait_until(lambda: not self.alive(), timeout)
        except Exception:
            pass
        self.kill()
        return status

    def kill(self):
        if self.alive():
            try:
                os.killpg(self.pid, 9)
            except ProcessLookupError:
                pass
            wait_until(lambda: not self.alive(), 10)
        for handle in (self.qmp, self.control):
            if handle is not None:
                handle.close()
        self.qmp = self.control = None

    def alive(self):
        if self.pid is None:
            return False
        if self.process is not None:
            return self.process.poll() is None
        try:  # attached: QEMU is not our child
            with open("/proc/%d/cmdline" % self.pid, "rb") as f:
                return b"qemu-system" in f.read()
        except OSError:
            return False

    # --- the guest

    def run(self, script, timeout=60):
        """Runs a shell script in the guest: (exit status, output). A script still running after
        `timeout` seconds is killed (exit status 137)."""
        return self.control.run(script, timeout)

    def check(self, script, timeout=60):
        """Runs a shell script in the guest and returns its output; raises on a non-zero exit."""
        rc, out = self.run(script, timeout)
        if rc != 0:
            raise ApplianceError("guest command failed (%d): %s\n%s" % (rc, script, out))
        return out

    def wait_for_devices(self, names=None, timeout=60):
        """Waits until the guest has enumerated the given USB devices (default: every device of
        the boot) with their usbfs nodes."""
        if names is None:
            names = [sysfs for _, _, sysfs in DEVICES] + [SOURCESINK]
        script = ("for d in %s; do n=/sys/bus/usb/devices/$d; [ -r $n/devnum ] || exit 1; "
                  "[ -c $(printf /dev/bus/usb/%%03d/%%03d $(cat $n/busnum) $(cat $n/devnum)) ] "
                  "|| exit 1; done" % " ".join(names))
        if not wait_until(lambda: self.run(script)[0] == 0, timeout, interval=0.25):
            raise ApplianceError("the guest did not enumerate %s within %d s" % (names, timeout))

    def usbfs_node(self, device):
        """The usbfs node of a USB device in the guest ("2-3" -> "/dev/bus/usb/002/002")."""
        bus, dev = int(self.sysfs(device, "busnum")), int(self.sysfs(device, "devnum"))
        return "/dev/bus/usb/%03d/%03d" % (bus, dev)

    def sysfs(self, device, attribute):
        """A sysfs attribute of a USB device ("1-4.1", "idVendor"), or None if it is absent."""
        rc, out = self.run("cat /sys/bus/usb/devices/%s/%s" % (device, attribute))
        return out.strip() if rc == 0 else None

    def uevents(self):
        """The kernel uevents seen so far, as (action, devpath) pairs."""
        rc, out = self.run("cat /run/uevents.log 2>/dev/null")
        return [tuple(line.split(" ", 1)) for line in out.splitlines() if " " in line]

    # --- the server

    def host_port(self, guest_port=7575):
        return self.forwards[guest_port]

    def install(self, host_path, name=None):
        """Copies a host build's program into the shared folder and returns its path in the
        server's file system (the chroot into the host root). Programs run from there, not from
        the build folder: the appliance mounts its own /tmp and /run over the host's."""
        name = name or os.path.basename(host_path)
        shutil.copy2(host_path, os.path.join(self.share, name))
        return "/run/qv/" + name

    def start_server(self, settings=None, args=(), binary=None):
        """Writes config.ini, copies the host's qvusbd beside it and starts it, logging to
        qvusbd.log in the shared folder. Returns once it listens, or raises."""
        if settings is None:
            settings = {}
        for stale in ("qvusbd.log", "qvusbd.out"):
            path = os.path.join(self.share, stale)
            if os.path.exists(path):
                os.remove(path)
        with open(os.path.join(self.share, "config.ini"), "w") as f:
            f.write(config_text(settings))
        self.install(binary or os.path.join(build_dir(), "qvusbd"), "qvusbd")
        quoted = " ".join("'%s'" % a.replace("'", "'\\''") for a in ("-r", "qvusbd.log") + tuple(args))
        self.check("qv-server start " + quoted)
        self.wait_for_log("Listening on", timeout=30)

    def stop_server(self, timeout=20):
        """SIGTERM to the server; returns its exit status ("killed" if it did not stop)."""
        rc, out = self.run("qv-server stop %d" % timeout, timeout=timeout + 15)
        out = out.strip()
        return int(out) if out.isdigit() else out

    def server_running(self):
        rc, out = self.run("qv-server status")
        return out.startswith("running")

    def server_pid(self):
        rc, out = self.run("qv-server status")
        return int(out.split()[1]) if out.startswith("running") else None

    def _server_lines(self, script):
        """The output lines of `script` (with %(pid)d for the server's pid); empty when the
        server is not running."""
        pid = self.server_pid()
        if pid is None:
            return []
        rc, out = self.run(script % {"pid": pid})
        return out.splitlines() if rc == 0 else []

    def server_threads(self):
        """The names of the running server's threads."""
        return self._server_lines("cat /proc/%(pid)d/task/*/comm")

    def server_files(self):
        """What the running server's descriptors point at ("socket:[…]", "/dev/bus/usb/…")."""
        return self._server_lines("for f in /proc/%(pid)d/fd/*; do readlink $f; done")

    @property
    def server_log_path(self):
        return os.path.join(self.share, "qvusbd.log")

    def server_log(self):
        try:
            with open(self.server_log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=10, start=0):
        """Waits until the server log holds `text` after offset `start`; returns the log."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.server_log()
            if text in log[start:]:
                return log
            if time.monotonic() > deadline:
                raise ApplianceError("%r not in the server log (%s) within %d s"
                                     % (text, self.server_log_path, timeout))
            time.sleep(0.1)

    def qvusb(self, *args, timeout=30):
        """Runs the host's qvusb client against the appliance's forwarded TCP port."""
        cmd = [os.path.join(build_dir(), "qvusb"), "127.0.0.1:%d" % self.host_port()] + list(args)
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)

    # --- the device catalogue: the kernel's view, the server's view and the traffic between

    def restart_server(self, settings=None, args=()):
        """Stops the server if it runs and starts it again, with a config.ini written from
        `settings`, or with the one the server saved when `settings` is None. Returns once the
        start-up device scan is over; the stop's exit status is returned (None if none ran)."""
        status = self.stop_server() if self.server_running() else None
        if settings is None:
            with open(os.path.join(self.share, "config.ini")) as f:
                settings = f.read()
        self.start_server(settings, args=args)
        self.wait_until_scanned()
        return status

    def server_output(self):
        """What the running (or last) server wrote to its standard output and error."""
        try:
            with open(os.path.join(self.share, "qvusbd.out"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_until_scanned(self, timeout=60):
        """The server prints its running line once the start-up device scan is done; "Listening
        on" in the log comes before the scan."""
        if not wait_until(lambda: "is running" in self.server_output(), timeout):
            raise ApplianceError("the server did not finish its start-up within %d s (output: %r, log %s)"
                                 % (timeout, self.server_output(), self.server_log_path))

    def usb_devices(self):
        """The guest kernel's USB devices (root hubs left out): sysfs name -> attributes, with
        "parent" (the parent's sysfs name), "port" (the hub port's name, "1-4-port1") and
        "if0class"/"if0subclass"/"if0protocol"/"if0driver" for interface 0 of the active
        configuration when it exists."""
        script = r"""cd /sys/bus/usb/devices
for d in *; do
  case $d in usb*|*:*) continue ;; esac
  [ -r $d/idVendor ] || continue
  echo "device $d"
  for a in idVendor idProduct manufacturer product serial speed maxchild bDeviceClass \
           bNumConfigurations bNumInterfaces bConfigurationValue busnum devnum; do
    [ -r $d/$a ] && echo "$a $(cat $d/$a)"
  done
  echo "parent $(basename $(readlink -f $d/..))"
  [ -e $d/port ] && echo "port $(basename $(readlink $d/port))"
  c=$(cat $d/bConfigurationValue)
  i=$d/$d:${c:-0}.0
  if [ -n "$c" ] && [ -d $i ]; then
    echo "if0class $(cat $i/bInterfaceClass)"
    echo "if0subclass $(cat $i/bInterfaceSubClass)"
    echo "if0protocol $(cat $i/bInterfaceProtocol)"
    [ -e $i/driver ] && echo "if0driver $(basename $(readlink $i/driver))"
  fi
done; true"""
        devices, current = {}, None
        for line in self.check(script).splitlines():
            key, _, value = line.partition(" ")
            if key == "device":
                current = devices.setdefault(value, {})
            elif current is not None:
                current[key] = value
        return devices

    def interface_driver(self, device, interface="1.0"):
        """The kernel driver bound to an interface of a device ("1-4.1", "1.0"), or None."""
        rc, out = self.run("basename $(readlink /sys/bus/usb/devices/%s:%s/driver)" % (device, interface))
        return out.strip() if rc == 0 and out.strip() else None

    def wait_for_uevent(self, action, device, start=0, timeout=30):
        """Waits for a uevent (`action`, a path ending in /`device`) among those after index
        `start` of uevents(); returns whether it came."""
        return bool(wait_until(lambda: any(a == action and p.endswith("/" + device)
                                           for a, p in self.uevents()[start:]), timeout, interval=0.25))

    def list_devices(self, client_version=None):
        """`qvusb --json list` against the running server: device address -> description."""
        args = ["--json"] + (["--client-version", client_version] if client_version else []) + ["list"]
        result = self.qvusb(*args)
        if result.returncode != 0:
            raise ApplianceError("qvusb list failed (%d): %s" % (result.returncode, result.stderr))
        return {d["address"]: d for d in json.loads(result.stdout)["devices"]}

    def watch(self, client_version=None, seconds=600):
        """A client watching the server's pushed device descriptions; close() it when done."""
        args = ["--json"] + (["--client-version", client_version] if client_version else [])
        cmd = [os.path.join(build_dir(), "qvusb"), "127.0.0.1:%d" % self.host_port()] + args + \
            ["watch", "--seconds", str(seconds)]
        return Watcher(cmd)

    def found_devices(self, start=0):
        """The server's "Found" log lines after offset `start`: address -> (speed name, vendor id,
        product id, manufacturer, product)."""
        found = {}
        for m in FOUND_LINE.finditer(self.server_log()[start:]):
            found[int(m.group(6))] = (m.group(1), int(m.group(2), 16), int(m.group(3), 16), m.group(4), m.group(5))
        return found

    def usbmon_start(self, bus):
        """Records the USB traffic of a bus in the guest (usbmon's text interface)."""
        self.check("grep -q ' /sys/kernel/debug ' /proc/mounts || mount -t debugfs debugfs /sys/kernel/debug; "
                   "[ -r /sys/kernel/debug/usb/usbmon/%(bus)du ] || exit 1; "
                   "cat /sys/kernel/debug/usb/usbmon/%(bus)du </dev/null >/run/usbmon%(bus)d.txt 2>/dev/null & "
                   "echo $! >/run/usbmon%(bus)d.pid" % {"bus": bus})

    def usbmon_read(self, bus):
        """The recorded traffic so far, as the split fields of usbmon's text lines."""
        rc, out = self.run("cat /run/usbmon%d.txt" % bus)
        return [line.split() for line in out.splitlines()] if rc == 0 else []

    def usbmon_stop(self, bus):
        self.run("kill $(cat /run/usbmon%(bus)d.pid) 2>/dev/null; rm -f /run/usbmon%(bus)d.pid" % {"bus": bus})

    # --- hotplug through the QEMU monitor

    def device_add(self, ident, driver, **props):
        self.qmp.execute("device_add", driver=driver, id=ident, **props)

    def attach_usb(self, ident):
        """Attaches a plugged-in USB device that QEMU keeps detached: a hot-added usb-uas waits
        for this, so that its SCSI disks can be added first."""
        self.qmp.execute("qom-set", path="/machine/peripheral/" + ident, property="attached", value=True)

    def device_del(self, ident, timeout=10):
        self.qmp.execute("device_del", id=ident)
        self.qmp.wait_event("DEVICE_DELETED", timeout, lambda d: d.get("device") == ident)

    def sendkey(self, keys):
        self.qmp.execute("human-monitor-command", **{"command-line": "sendkey " + keys})


# "Found %s speed device [%04x:%04x] "%s, %s" at address %u", as the server logs a registered device.
FOUND_LINE = re.compile(r'Found (\w+) speed device \[([0-9a-f]{4}):([0-9a-f]{4})\] "(.*), (.*)" at address (\d+)$',
                        re.MULTILINE)

# The speed names the server logs for the sysfs speed texts.
SPEED_NAMES = {"1.5": "Low", "12": "Full", "480": "High"}


def speed_name(sysfs_speed):
    return SPEED_NAMES.get(sysfs_speed, "Super")


def device_address(name):
    """The server's address of a sysfs name: all its decimal digits as one number (1-4.1 -> 141)."""
    return int("".join(c for c in name.rsplit("/", 1)[-1] if c.isdigit()))


class Watcher:
    """A `qvusb --json watch` client: every line it prints, with the monotonic time it arrived.
    Lines that are not JSON are kept as text, so a failure can show them."""

    def __init__(self, cmd):
        self.cmd = cmd
        self.events = []
        self.cond = threading.Condition()
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                item = line.rstrip("\n")
            with self.cond:
                self.events.append((time.monotonic(), item))
                self.cond.notify_all()
        with self.cond:
            self.events.append((time.monotonic(), None))  # end of output
            self.cond.notify_all()

    def mark(self):
        """A position in the events; wait_for and descriptions look only past it."""
        with self.cond:
            return len(self.events)

    def wait_for(self, predicate, timeout=20, start=0):
        """(arrival time, object, position) of the first event at or after position `start` for
        which predicate holds, or None at the timeout or when the client ended first."""
        deadline = time.monotonic() + timeout
        with self.cond:
            index = start
            while True:
                while index < len(self.events):
                    when, item = self.events[index]
                    if item is None:
                        return None
                    if isinstance(item, dict) and predicate(item):
                        return when, item, index
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def wait_ready(self, timeout=30):
        if self.wait_for(lambda d: d.get("watching") is True, timeout) is None:
            raise ApplianceError("qvusb watch did not start: %s" % self.describe())

    def descriptions(self, start=0):
        """The device descriptions received after `start`."""
        with self.cond:
            return [item for _, item in self.events[start:] if isinstance(item, dict) and "address" in item]

    def describe(self):
        with self.cond:
            return "%s printed %r" % (" ".join(self.cmd[1:]), [item for _, item in self.events])

    def close(self):
        """Ends the client; returns what it wrote to standard error."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            _, err = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        self.reader.join(timeout=10)
        return err


def stick_pattern(size):
    """The stick's content: each 512-byte block starts with its block number, so a reader can
    tell a misplaced block from a right one; the rest is a fixed byte pattern."""
    block = bytes((i * 7 + 3) & 0xFF for i in range(512))
    out = bytearray()
    for n in range(size // 512):
        out += n.to_bytes(4, "little") + block[4:]
    return bytes(out)


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


if __name__ == "__main__":
    sys.exit("appliance.py is a library; tests/vm/demo uses it from the command line")
