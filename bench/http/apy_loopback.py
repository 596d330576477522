#!/usr/bin/python3
# Debian's apertium-apy, unchanged, but listening on 127.0.0.1 only: its own
# command line has no address option and binds every interface. Arguments are
# apertium-apy's own. Run with Debian's python3, which has python3-tornado.
import sys

import tornado.tcpserver

from apertium_apy import apy

_bind = tornado.tcpserver.TCPServer.bind


def _bind_loopback(self, port, address=None, *args, **kwargs):
    return _bind(self, port, "127.0.0.1", *args, **kwargs)


tornado.tcpserver.TCPServer.bind = _bind_loopback
sys.argv[0] = "apertium-apy"
apy.main()
