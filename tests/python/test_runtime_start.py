"""The shared run-time starts with the first awaitable call, never at import."""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")


def test_import_and_synchronous_calls_start_no_thread():
    code = textwrap.dedent("""
        import os
        before = len(os.listdir("/proc/self/task"))
        import ze_zidev_ivo
        ze_zidev_ivo.get_bytes()
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
    """)
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    before, after = map(int, r.stdout.split())
    assert after == before
