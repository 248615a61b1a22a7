#!/usr/bin/python3
# RTSP server for the engine's tests: H.264 (320x240, 25 fps, an IDR slice
# every second) and G.726-32 (a 440 Hz tone, AAL2 packing) on one mount
# "/live" shared by all clients, RTP interleaved over TCP only, bound to
# 127.0.0.1 on a port the system chooses. Given an MP4 file's path instead,
# it streams that file's H.264 track at its own pace, from its start for
# each client, and ends the stream at the file's end (RTCP BYE); a second
# argument sets the largest RTP packet in bytes (the payloader's MTU).
# Prints "PORT <n>" once it listens and ends when its standard input
# closes. Exits 77 when the GStreamer bindings are missing.
import sys

try:
    import gi
    gi.require_version('Gst', '1.0')
    gi.require_version('GstRtspServer', '1.0')
    gi.require_version('GstRtsp', '1.0')
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
except (ImportError, ValueError):
    sys.exit(77)

PIPELINE = (
    '( videotestsrc is-live=true pattern=ball '
    '! video/x-raw,width=320,height=240,framerate=25/1 '
    '! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 '
    '! rtph264pay name=pay0 pt=96 config-interval=-1 '
    'audiotestsrc is-live=true wave=sine freq=440 volume=0.5 '
    '! audio/x-raw,rate=8000,channels=1 '
    '! avenc_g726 bitrate=32000 ! rtpg726pay name=pay1 pt=97 force-aal2=true )'
)


FILE_PIPELINE = ('( filesrc location="{}" ! qtdemux ! h264parse '
                 '! rtph264pay name=pay0 pt=96 config-interval=-1 mtu={} )')


def main():
    Gst.init(None)
    path = sys.argv[1] if len(sys.argv) > 1 else None
    mtu = int(sys.argv[2]) if len(sys.argv) > 2 else 1400
    needed = ('qtdemux', 'h264parse', 'rtph264pay') if path else ('x264enc', 'avenc_g726', 'rtph264pay', 'rtpg726pay')
    for name in needed:
        if Gst.ElementFactory.find(name) is None:
            sys.exit(77)
    server = GstRtspServer.RTSPServer()
    server.set_address('127.0.0.1')
    server.set_service('0')
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(FILE_PIPELINE.format(path, mtu) if path else PIPELINE)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    factory.set_shared(path is None)
    server.get_mount_points().add_factory('/live', factory)
    server.attach(None)
    print('PORT', server.get_bound_port(), flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, lambda *args: loop.quit())
    loop.run()


main()
