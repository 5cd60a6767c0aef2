"""The shared run-time: started by the first awaitable call, never at import; stopped at exit."""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")


def run_python(code, timeout=60, returncode=0):
    """Runs code in a fresh interpreter; a hang is a failure (timeout), not a stuck test run."""
    r = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)],
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == returncode, r.stderr
    return r.stdout


def test_threads_start_with_the_first_awaitable_call_only():
    out = run_python("""
        import asyncio, os
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        import ze_zidev_ivo
        ze_zidev_ivo.get_bytes()
        client = ze_zidev_ivo.PyTcpClient("127.0.0.1", 9)
        after_import = threads()

        async def main():
            await client.get_data_stream()
            first = threads()
            await client.get_data_stream()
            return first, threads()

        first, second = asyncio.run(main())
        print(before, after_import, first, second)
    """)
    before, after_import, first, second = map(int, out.split())
    assert after_import == before
    # One fixed pool, made once: between 2 and 8 workers, none added by later calls.
    assert 2 <= first - before <= 8
    assert second == first


def test_exit_with_pending_operations_is_prompt_and_clean():
    # A wait that never ends and one that is cancelled by the loop's end, then interpreter exit:
    # the exit hook stops and joins the workers, and the exit code is the script's own.
    out = run_python("""
        import asyncio, sys
        import ze_zidev_ivo
        client = ze_zidev_ivo.PyTcpClient("127.0.0.1", 9)
        keep = []

        async def main():
            stream = await client.get_data_stream()
            keep.append(stream.__anext__())          # pending forever, never awaited
            task = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0.05)
            task.cancel()

        asyncio.run(main())
        print("done", flush=True)
        sys.exit(3)
    """, timeout=30, returncode=3)
    assert out.strip() == "done"
