"""Interpreter exit while another thread is busy in Python code that the module runs or was called
from: the exit code is the script's own, every time, and exit is prompt."""

import concurrent.futures
import textwrap
import time

from fixtures.common import run_python

RUNS = 3
EXIT_LIMIT_SECONDS = 5.0
STUCK_LIMIT_SECONDS = 3.5

# Every script starts an activity on another thread, waits until it runs, prints the time and
# exits with code 3 while the activity goes on.
PRELUDE = """
import struct, sys, threading, time
started = threading.Event()

def exit_when_started():
    if not started.wait(20):
        sys.exit(4)
    print(time.time(), flush=True)
    sys.exit(3)

def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc

def frame(source, payload):
    body = b"KLVR\\x02\\x0b" + struct.pack("<H", len(payload)) + bytes([source, 2, 0]) + payload
    return body + struct.pack("<H", crc16(body))

MCU_REPLY = frame(0, bytes([8, 5]))   # reaches the msg_resp callback
BLE_REPLY = frame(1, bytes([8, 5]))   # logged at Info by the dispatch task

def busy_forever():
    started.set()
    while True:
        time.sleep(0.001)

def on_worker():
    return threading.current_thread() is not threading.main_thread()

def feed(replies):
    import asyncio
    import ze_zidev_ivo as ze

    async def main():
        parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
        await parser.start_message_stream()
        for reply in replies:
            parser.receive_data(reply)
        return parser

    return asyncio.run(main())
"""

SCENARIOS = {
    # A msg_resp callback on a run-time worker that never returns.
    "msg_resp_callback_stuck": """
        import ze_zidev_ivo as ze
        ze.eeg_cap.set_msg_resp_callback(lambda text: busy_forever())
        keep = feed([MCU_REPLY] * 20)
        exit_when_started()
    """,
    # Callbacks that return, one after the other, while exit begins.
    "msg_resp_callbacks_flowing": """
        import ze_zidev_ivo as ze
        def callback(text):
            started.set()
            time.sleep(0.001)
        ze.eeg_cap.set_msg_resp_callback(callback)
        keep = feed([MCU_REPLY] * 3000)
        exit_when_started()
    """,
    # A logging filter reached from a worker's record.
    "logging_filter_on_worker_stuck": """
        import logging
        class Stall(logging.Filter):
            def filter(self, record):
                if on_worker():
                    busy_forever()
                return True
        class Quiet(logging.Handler):
            def emit(self, record):
                pass
        handler = Quiet()
        handler.addFilter(Stall())
        logging.getLogger("ze_zidev_ivo").setLevel(logging.DEBUG)
        logging.getLogger("ze_zidev_ivo").addHandler(handler)
        keep = feed([BLE_REPLY] * 20)
        exit_when_started()
    """,
    # A logging handler reached from a worker's record. (It stalls in handle, outside the handler
    # lock, which logging's own exit hook would wait for forever.)
    "logging_handler_on_worker_stuck": """
        import logging
        class Stall(logging.Handler):
            def handle(self, record):
                if on_worker():
                    busy_forever()
        logging.getLogger("ze_zidev_ivo").setLevel(logging.DEBUG)
        logging.getLogger("ze_zidev_ivo").addHandler(Stall())
        keep = feed([BLE_REPLY] * 20)
        exit_when_started()
    """,
    # A logging handler reached from a record that a daemon Python thread's call emits.
    "logging_handler_on_python_thread_stuck": """
        import logging
        class Stall(logging.Handler):
            def handle(self, record):
                if on_worker():
                    busy_forever()
        logging.getLogger("ze_zidev_ivo").setLevel(logging.DEBUG)
        logging.getLogger("ze_zidev_ivo").addHandler(Stall())
        import ze_zidev_ivo as ze
        threading.Thread(target=ze.get_bytes, daemon=True).start()
        exit_when_started()
    """,
    # A daemon thread inside LowPassFilter.filter, iterating a UserList in Python code.
    "filter_over_userlist": """
        import collections
        import ze_zidev_ivo as ze
        class Sample:
            def __float__(self):
                started.set()
                return 1.0
        data = collections.UserList([Sample()] * 100000)
        def run():
            f = ze.eeg_cap.LowPassFilter(250.0, 30.0)
            while True:
                f.filter(data)
        threading.Thread(target=run, daemon=True).start()
        exit_when_started()
    """,
    # A daemon thread inside remove_env_noise, converting objects with a Python __float__.
    "remove_env_noise_over_float_objects": """
        import ze_zidev_ivo as ze
        class Sample:
            def __float__(self):
                started.set()
                time.sleep(0)
                return 1.0
        data = [Sample()] * 100000
        def run():
            while True:
                ze.eeg_cap.remove_env_noise(data, 0)
        threading.Thread(target=run, daemon=True).start()
        exit_when_started()
    """,
    # The awaitable bridge completing a future on a worker, stuck in the loop's call_soon_threadsafe.
    "awaitable_completion_stuck": """
        import asyncio
        import ze_zidev_ivo as ze
        class Loop(asyncio.SelectorEventLoop):
            def call_soon_threadsafe(self, *args, **kwargs):
                if on_worker():
                    busy_forever()
                return super().call_soon_threadsafe(*args, **kwargs)
        parser = ze.MessageParser("dev-1", ze.MsgType.Zorven)
        async def main():
            pending = parser.start_message_stream()
            while not started.is_set():
                await asyncio.sleep(0.01)
            return pending
        loop = Loop()
        keep = loop.run_until_complete(main())
        exit_when_started()
    """,
}


def run_scenario(name):
    script = PRELUDE + textwrap.dedent(SCENARIOS[name])
    proc = run_python(script, timeout=30)
    ended = time.time()
    exit_began = float(proc.stdout.split()[0]) if proc.stdout.strip() else None
    return name, proc.returncode, proc.stderr, exit_began, ended


def test_exit_code_survives_every_busy_thread():
    runs = [name for name in SCENARIOS for _ in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, len(runs))) as pool:
        results = list(pool.map(run_scenario, runs))
    failures = []
    for name, code, stderr, exit_began, ended in results:
        # A thread stuck in Python code holds exit up once, by the one deadline of about 2 s
        # that the run-time's join and the wait for threads in Python share.
        limit = STUCK_LIMIT_SECONDS if name.endswith("_stuck") else EXIT_LIMIT_SECONDS
        if code != 3:
            failures.append(f"{name}: exit code {code}: {stderr[-800:]}")
        elif ended - exit_began > limit:
            failures.append(f"{name}: exit took {ended - exit_began:.1f} s")
    assert not failures, "\n".join(failures)
