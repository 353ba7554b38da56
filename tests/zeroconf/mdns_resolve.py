"""Resolves one DNS-SD instance with python-zeroconf, an mDNS stack independent of avahi.

usage: mdns_resolve.py ADDRESS BROWSE_TYPE BASE_TYPE NAME [SECONDS]
  ADDRESS      the local interface address to use
  BROWSE_TYPE  what to browse, e.g. _ravenna._sub._http._tcp
  BASE_TYPE    the instance's own type, e.g. _http._tcp
Prints one JSON object (name, server, addresses, port, txt in wire order) and exits 0,
or exits 1 when the instance was not found in time.
"""
import json
import sys
import threading

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf


def main():
    address, browse_type, base_type, name = sys.argv[1:5]
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 20.0
    full = f"{name}.{base_type}.local."
    seen = threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if name == full and state_change is ServiceStateChange.Added:
            seen.set()

    zc = Zeroconf(interfaces=[address])
    try:
        browser = ServiceBrowser(zc, f"{browse_type}.local.", handlers=[on_change])
        if not seen.wait(seconds):
            return 1
        info = zc.get_service_info(f"{base_type}.local.", full, timeout=int(seconds * 1000))
        browser.cancel()
        if info is None:
            return 1
        txt, raw, at = [], info.text or b"", 0
        while at < len(raw):
            n = raw[at]
            txt.append(raw[at + 1:at + 1 + n].decode("utf-8", "replace"))
            at += n + 1
        print(json.dumps({"name": name, "server": info.server, "addresses": info.parsed_addresses(),
                          "port": info.port, "txt": txt}))
        return 0
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
