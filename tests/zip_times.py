"""Zip times: what a member's time must be, and what an archive holds.

A zip time is the file's local time, as Python's zipfile writes it (`time.localtime`), in the
zone the process has; an archive holds it twice, in the member's local header and in the
central directory (the only one zipfile reads back).
"""

import os
import pathlib
import struct
import time
import zipfile

import pytest

# A zone with daylight saving (Central Europe: UTC+1, UTC+2 from the last Sunday of March at
# 01:00 UTC to the last Sunday of October at 01:00 UTC), as a rule: no zone files needed.
ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"
CHANGES_2024 = [1711846800, 1729990800]


@pytest.fixture
def zone():
    """The process's TZ set to ZONE for the test (`time.tzset`), as a script may set it."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = ZONE
    time.tzset()
    yield ZONE
    if before is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = before
    time.tzset()


def zip_time(seconds):
    """The zip time of a file modified at `seconds`, as zipfile writes it."""
    stamp = time.localtime(seconds)[:6]
    return stamp[:5] + (stamp[5] // 2 * 2,)


def local_header_times(path):
    """Each member's time as its local header holds it (zipfile reads only the central one)."""
    raw = pathlib.Path(path).read_bytes()
    out = {}
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            t, d = struct.unpack_from("<HH", raw, i.header_offset + 10)
            out[i.filename] = ((d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2)
    return out
