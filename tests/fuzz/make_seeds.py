#!/usr/bin/env python3
"""Writes the sequence seeds of the OSC fuzz target (tests/fuzz/perform_osc.cpp).

Each seed is one byte of settings, then packets of 1 byte of flags, a 2-byte
big-endian length and the packet. The World each input starts from holds the
definitions "ctl", "arr", "buf", "trig", "audio" and "lag", group 1 with
synths 1000-1002, synth 1003, and buffers 0 and 1: the seeds drive those.

    tests/fuzz/make_seeds.py            writes tests/fuzz/corpus/perform_osc/seq_*
"""
import os
import struct
import sys

AS_BUNDLE = 1
RUN_BLOCK = 2
NO_REPLY = 4


class Blob(bytes):
    pass


def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


def osc_string(s):
    return pad(s.encode() if isinstance(s, str) else s)


def message(address, *args):
    tags = ","
    data = b""
    for a in args:
        if isinstance(a, Blob):
            tags += "b"
            data += struct.pack(">i", len(a)) + bytes(a)
            if len(a) % 4:
                data += b"\0" * (4 - len(a) % 4)
        elif isinstance(a, bool):
            tags += "T" if a else "F"
        elif isinstance(a, int):
            tags += "i"
            data += struct.pack(">i", a)
        elif isinstance(a, float):
            tags += "f"
            data += struct.pack(">f", a)
        elif isinstance(a, str):
            if a in ("[", "]"):
                tags += a
            else:
                tags += "s"
                data += osc_string(a)
        else:
            raise TypeError(a)
    return osc_string(address) + osc_string(tags) + data


def bundle(*elements, time=1):
    out = b"#bundle\0" + struct.pack(">Q", time)
    for e in elements:
        out += struct.pack(">i", len(e)) + e
    return out


def seed(settings, *packets):
    """packets: bytes, or (flags, bytes)."""
    out = bytes([settings])
    for p in packets:
        flags, data = p if isinstance(p, tuple) else (0, p)
        assert len(data) < 65536
        out += bytes([flags]) + struct.pack(">H", len(data)) + data
    return out


def synthdef(name, controls, params, units):
    """A version 2 "HXgf" image of one definition.
    controls: defaults; params: [(name, index)];
    units: [(class, rate, [(unit, index)], [output rates], special)]."""
    constants = []

    def const_index(v):
        if v not in constants:
            constants.append(v)
        return constants.index(v)

    fixed = []
    for cls, rate, inputs, outs, special in units:
        ins = [(-1, const_index(v)) if u == -1 else (u, v) for u, v in inputs]
        fixed.append((cls, rate, ins, outs, special))

    def pstr(s):
        return bytes([len(s)]) + s.encode()

    body = pstr(name)
    body += struct.pack(">i", len(constants)) + b"".join(struct.pack(">f", c) for c in constants)
    body += struct.pack(">i", len(controls)) + b"".join(struct.pack(">f", c) for c in controls)
    body += struct.pack(">i", len(params)) + b"".join(pstr(n) + struct.pack(">i", i) for n, i in params)
    body += struct.pack(">i", len(fixed))
    for cls, rate, ins, outs, special in fixed:
        body += pstr(cls) + struct.pack(">biih", rate, len(ins), len(outs), special)
        body += b"".join(struct.pack(">ii", u, i) for u, i in ins)
        body += bytes(outs)
    body += struct.pack(">h", 0)
    return b"HXgf" + struct.pack(">ih", 2, 1) + body


def seeds():
    s = {}
    # Synths: new ones from every definition, by name and index, with arrays.
    s["seq_synths"] = seed(
        0,
        message("/s_new", "ctl", 2000, 0, 1, "freq", 330.0, "amp", 0.3),
        message("/s_new", "ctl.low", 2001, 1, 1, 0, 550.0, 2, 1),
        message("/s_new", "arr", 2002, 2, 1000, "levels", "[", 0.5, 0.6, 0.7, 0.8, "]", "bus", 6),
        message("/s_new", "trig", 2003, 3, 1003, "t", 1.0),
        message("/s_new", "audio", 2004, 1, 0, "a", "c3"),
        message("/s_newargs", "buf", 2005, 0, 1, 1, "freq", 1, 220.0),
        (RUN_BLOCK, message("/n_set", 2002, "levels", "[", 1.0, 2.0, "]", 1, 0.5)),
        message("/s_get", 2002, "levels", "bus", 4),
        message("/s_getn", 1001, "levels", 4, 0, 2),
        (RUN_BLOCK, message("/n_free", 2000, 2001)),
        message("/g_queryTree", 0, 1),
    )
    # Controls of the live synths: set, fill, map to buses, query.
    s["seq_controls"] = seed(
        0,
        message("/n_set", 1000, "freq", 880.0, "amp", 0.5, 2, 1),
        message("/n_setn", 1001, "levels", 4, 0.1, 0.2, 0.3, 0.4, 4, 1, 5.0),
        message("/n_fill", 1001, "levels", 2, 0.9, 0, 4, 0.0),
        message("/c_set", 3, 660.0, 4, 0.25),
        (RUN_BLOCK, message("/n_map", 1000, "freq", 3, "amp", 4)),
        message("/n_mapn", 1001, "levels", 0, 4),
        message("/n_mapa", 1002, "freq", 2),
        (RUN_BLOCK, message("/n_mapan", 1003, "x", 4, 2)),
        message("/n_query", 1000, 1001, 1002, 1003),
        message("/s_get", 1003, "x", "y"),
        (RUN_BLOCK, message("/n_set", 1003, "x", 10.0, "y", -3.0)),
        message("/n_run", 1002, 0, 1001, 1),
        (RUN_BLOCK, message("/n_set", 1000, "freq", "c4", "amp", "a2")),
        message("/c_getn", 0, 16),
    )
    # Nodes moved around and freed while blocks run.
    s["seq_nodes"] = seed(
        0,
        message("/g_new", 2, 1, 1, 3, 0, 2),
        message("/n_before", 1003, 1000),
        message("/n_after", 1001, 1003),
        (RUN_BLOCK, message("/g_head", 2, 1002)),
        message("/g_tail", 1, 1001),
        message("/n_order", 0, 2, 1000, 1001),
        (RUN_BLOCK, message("/g_freeAll", 1)),
        message("/g_deepFree", 0),
        message("/g_dumpTree", 0, 1),
        (RUN_BLOCK, message("/n_free", 1, 2, 3)),
    )
    # Buffers: replaced, generated, read back, freed with and without an
    # answer, written to a file and read again, while the "buf" synth reads.
    s["seq_buffers"] = seed(
        0,
        message("/b_alloc", 2, 1024, 1, Blob(message("/b_query", 2))),
        message("/b_gen", 2, "sine2", 3, 2.0, 0.5, 5.0, 0.25),
        message("/b_gen", 2, "cheby", 1, 1.0, 0.5),
        message("/b_gen", 0, "copy", 0, 2, 0, 64),
        (RUN_BLOCK, message("/n_set", 1002, "bufnum", 2)),
        message("/b_write", 1, "x.wav", "WAV", "float", -1, 0, 0),
        message("/b_read", 1, "x.wav", 0, -1, 8, 0),
        message("/b_allocRead", 3, "x.wav", 0, 0),
        message("/b_allocReadChannel", 4, "x.wav", 0, 0, 1),
        message("/b_readChannel", 1, "x.wav", 0, 16, 0, 0, 1, 0),
        (RUN_BLOCK, message("/b_free", 2)),
        (NO_REPLY, message("/b_free", 3)),
        (RUN_BLOCK, message("/b_zero", 1)),
        message("/b_getn", 0, 0, 8, 1, 4),
        message("/b_query", 0, 1, 2, 3, 4),
    )
    # A buffer replaced in its own completion messages and freed inside them.
    s["seq_buffer_completions"] = seed(
        0,
        message("/b_alloc", 1, 32, 1, Blob(message("/b_alloc", 1, 16, 2, Blob(message("/b_free", 1))))),
        message("/b_gen", 1, "sine1", 1, 1.0),
        message("/b_alloc", 1, 8, 1),
        (NO_REPLY, message("/b_free", 0, Blob(message("/b_alloc", 0, 64, 1)))),
        (RUN_BLOCK, message("/b_write", 0, "y.aiff", "aiff", "int16")),
        message("/b_allocRead", 1, "y.aiff", Blob(message("/b_write", 1, "z.wav", "WAV", "mulaw"))),
        message("/b_close", 1),
        message("/b_fill", 1, 0, 64, 0.5),
        message("/b_set", 1, 3, 0.25),
    )
    # Samples past full scale and not numbers written with every encoding.
    s["seq_write_past_full_scale"] = seed(
        0,
        message("/b_fill", 1, 0, 64, 1e30, 64, 32, -1e30, 96, 32, float("nan")),
        message("/b_write", 1, "u.wav", "WAV", "mulaw"),
        message("/b_write", 1, "a.aiff", "AIFC", "alaw"),
        message("/b_write", 1, "i.wav", "WAV", "int8"),
        message("/b_write", 1, "f.au", "Sun", "float"),
        message("/b_allocRead", 2, "u.wav"),
    )
    # Definitions received, replaced while synths run and freed.
    small = synthdef("ctl", [1.0, 2.0], [("freq", 0), ("amp", 1)],
                     [("Control", 1, [], [1, 1], 0),
                      ("Out", 1, [(-1, 9.0), (0, 0), (0, 1)], [], 0)])
    s["seq_definitions"] = seed(
        0,
        message("/d_recv", Blob(small), Blob(message("/s_new", "ctl", 2100, 0, 1))),
        (RUN_BLOCK, message("/n_set", 2100, "amp", 4.0)),
        message("/d_free", "arr", "ctl"),
        (RUN_BLOCK, message("/s_new", "ctl", 2101)),
        message("/d_freeAll"),
        (RUN_BLOCK, message("/s_new", "arr", 2102)),
    )
    # A bundle of several commands, then the server-level commands.
    s["seq_bundle_server"] = seed(
        0,
        bundle(message("/n_set", 1000, "freq", 100.0),
               bundle(message("/s_new", "trig", 2200, 0, 1), message("/status")),
               message("/sync", 7)),
        (RUN_BLOCK | NO_REPLY, message("/notify", 1)),
        message("/notify", 1, 3),
        message("/status"),
        message("/version"),
        message("/rtMemoryStatus"),
        (RUN_BLOCK, message("/n_trace", 1000, 1003)),
        message("/notify", 0),
        message("/error", 0),
        message("/clearSched"),
    )
    return s


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = os.path.join(here, "corpus", "perform_osc")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds().items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
