#!/usr/bin/python3
"""GStreamer's RTSP server describing a live L24/48000 stereo test tone.

usage: gst_rtsp_peer.py ADDRESS PATH   (prints "PORT <n>" once it listens)
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    address, path = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(address)
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( audiotestsrc is-live=true ! audioconvert ! "
                       "audio/x-raw,format=S24BE,rate=48000,channels=2 ! rtpL24pay name=pay0 pt=98 )")
    factory.set_shared(True)
    server.get_mount_points().add_factory(path, factory)
    server.attach(None)
    print("PORT %d" % server.get_bound_port(), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
