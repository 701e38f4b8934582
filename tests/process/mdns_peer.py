#!/usr/bin/python3
"""A multicast DNS peer not written here (python3-zeroconf), for the discovery tests.

  mdns_peer.py browse TYPE...         print one line per event, tab-separated:
                                      "ready", then
                                      "added <time> <instance> <type> <port> <txt hex> <addresses>"
                                      "removed <time> <instance> <type>"
  mdns_peer.py publish NAME TYPE PORT ADDRESS
                                      a second responder on the host, announcing one service
  mdns_peer.py hold-port              holds UDP port 5353 for itself (no address reuse)

<time> is time.monotonic(); TYPE as "_qvusb._tcp.local.". Runs until killed.
"""
import socket
import sys
import time


def emit(*fields):
    print("\t".join(str(f) for f in fields), flush=True)


def browse(types):
    from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

    zc = Zeroconf(ip_version=IPVersion.V4Only)

    def on_change(zeroconf, service_type, name, state_change):
        instance = name[: -len(service_type) - 1] if name.endswith("." + service_type) else name
        now = time.monotonic()
        if state_change is ServiceStateChange.Removed:
            emit("removed", now, instance, service_type)
            return
        if state_change is not ServiceStateChange.Added:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            emit("unresolved", now, instance, service_type)
            return
        emit("added", now, instance, service_type, info.port, (info.text or b"").hex(),
             ",".join(info.parsed_addresses()))

    browser = ServiceBrowser(zc, types, handlers=[on_change])
    emit("ready")
    try:
        while True:
            time.sleep(1)
    finally:
        browser.cancel()
        zc.close()


def publish(name, service_type, port, address):
    from zeroconf import IPVersion, ServiceInfo, Zeroconf

    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = ServiceInfo(service_type, name + "." + service_type, port=int(port),
                       addresses=[socket.inet_aton(address)], properties={})
    zc.register_service(info)
    emit("ready")
    while True:
        time.sleep(1)


def hold_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 5353))
    emit("ready")
    while True:
        time.sleep(1)


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "browse":
        browse(args)
    elif command == "publish":
        publish(*args)
    elif command == "hold-port":
        hold_port()
    else:
        sys.exit("unknown command " + command)
