"""The disk of tools/known-drive --fake, an nbdkit python plugin: a memory
disk that says it holds size=MIB mebibytes and keeps only the first real=MIB.
A write at or beyond the real size lands on the upper part of what the disk
keeps, on blocks written before: at real - W + ((address - real) mod W), W
the smaller of size - real and real / 2 (in whole MiB), so that the lower
half, where a file system keeps its own records, survives. Reads follow the
same map. Run by known-drive as
nbdkit python tools/known_drive_fake.py size=MIB real=MIB."""

import mmap

import nbdkit

API_VERSION = 2
MIB = 1 << 20

settings = {}
disk = None
upper = 0


def config(key, value):
    if key not in ("size", "real"):
        raise RuntimeError("unknown parameter %s (size=MIB and real=MIB)" % key)
    settings[key] = int(value) * MIB


def config_complete():
    global disk, upper
    size, real = settings.get("size"), settings.get("real")
    if size is None or real is None or not 2 * MIB <= real < size:
        raise RuntimeError("size=MIB and real=MIB are needed, real from 2 to size - 1")
    upper = min(size - real, real // MIB // 2 * MIB)
    # Anonymous memory, given pages only where written.
    disk = mmap.mmap(-1, real)


def thread_model():
    return nbdkit.THREAD_MODEL_PARALLEL


def open(readonly):
    return 1


def get_size(h):
    return settings["size"]


def pieces(count, offset):
    """(where in the disk's memory, where in the request, length) of each
    stretch of the request that the map keeps in one piece."""
    real = settings["real"]
    done = 0
    while done < count:
        address = offset + done
        if address < real:
            where, length = address, real - address
        else:
            into = (address - real) % upper
            where, length = real - upper + into, upper - into
        length = min(length, count - done)
        yield where, done, length
        done += length


def pread(h, buf, offset, flags):
    for where, start, length in pieces(len(buf), offset):
        buf[start:start + length] = disk[where:where + length]


def pwrite(h, buf, offset, flags):
    for where, start, length in pieces(len(buf), offset):
        disk[where:where + length] = buf[start:start + length]


ZEROS = bytes(MIB)


def zero(h, count, offset, flags):
    for where, _, length in pieces(count, offset):
        for start in range(where, where + length, MIB):
            end = min(start + MIB, where + length)
            disk[start:end] = ZEROS[:end - start]


def trim(h, count, offset, flags):
    zero(h, count, offset, flags)


def flush(h, flags):
    pass
