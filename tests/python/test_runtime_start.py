"""The shared run-time: started by the first awaitable call, never at import; stopped at exit."""
import os

import pytest

from fixtures.common import run_python

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")


def test_threads_start_with_the_first_awaitable_call_only():
    r = run_python("""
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
    assert r.returncode == 0, r.stderr
    before, after_import, first, second = map(int, r.stdout.split())
    assert after_import == before
    # One fixed pool, made once: between 2 and 8 workers, none added by later calls.
    assert 2 <= first - before <= 8
    assert second == first


def test_exit_with_pending_operations_is_prompt_and_clean():
    # A wait that never ends and one that is cancelled by the loop's end, then interpreter exit:
    # the exit hook stops and joins the workers, and the exit code is the script's own.
    r = run_python("""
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
    """, timeout=30)
    assert r.returncode == 3, r.stderr
    assert r.stdout.strip() == "done"
