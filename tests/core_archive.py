"""The core library's archive as the build left it, and its symbols as nm lists them."""

import os
import shutil
import subprocess

import pytest


def core_archive_path():
    """The path of libondrel_core.a in the build the suite runs against."""
    archive = os.path.join(os.environ["ONDREL_TESTING_DIR"], "libondrel_core.a")
    assert os.path.isfile(archive), archive
    return archive


def archive_symbols(archive, *options):
    """{member object: [symbol names]} of the archive as `nm -P` lists them with `options`."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.fail("nm (binutils) is needed to read the core library's symbols")
    out = subprocess.run([nm, "-P", *options, archive], capture_output=True, text=True,
                         check=True)
    members, member = {}, None
    for line in out.stdout.splitlines():
        if line.endswith("]:"):
            member = line[line.rindex("[") + 1: -2]
            members[member] = []
        elif line.strip():
            members[member].append(line.split()[0].split("@")[0])
    return members
