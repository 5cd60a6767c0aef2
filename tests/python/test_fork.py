"""The module in forked children: a child exits with its own code at once, uses the module with a
run-time of its own, finds the process-wide state the parent had, and gets a RuntimeError from the
objects that belong to the parent; the parent goes on as before. Every script runs in a subprocess
and waits for its children with a bound (fixtures/forking.py)."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import ze_zidev_ivo as ze

HERE = Path(__file__).parent
RUNS = 5
SCRIPT_LIMIT_SECONDS = 120
PARENT_TEXT = "belongs to the parent process"


def run_script(body, path=None):
    """Runs PRELUDE and the body (from a file when `path` is given) with the test fixtures importable."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")])))
    code = PRELUDE + textwrap.dedent(body)
    if path is not None:
        path.write_text(code)
        args = [sys.executable, "-P", str(path)]
    else:
        args = [sys.executable, "-P", "-c", code]
    r = subprocess.run(args, capture_output=True, text=True, timeout=SCRIPT_LIMIT_SECONDS, env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    return r


def results(r):
    """The script's last line: JSON."""
    return json.loads(r.stdout.splitlines()[-1])


PRELUDE = """
import asyncio, json, sys, threading, time
import ze_zidev_ivo as ze
from fixtures.forking import fork_child, wait_child
from fixtures.witness import APP, BLE, MCU, frame, pb2

ec = ze.eeg_cap

def eeg_frame(first_seq, config=None):
    msg = pb2().MainApp(msg_id=1)
    if config is not None:
        msg.eeg.config.SetInParent()
        msg.eeg.config.freq, msg.eeg.config.gain, msg.eeg.config.source = config
    msg.eeg.data.SetInParent()
    for i in range(4):
        sample = getattr(msg.eeg.data, f"sample_{i + 1}")
        sample.timestamp = first_seq + i
        sample.data = bytes((first_seq + i + k) % 256 for k in range(108))
    return frame(msg.SerializeToString(), MCU, APP)

def ble_frame(msg_id):
    return frame(pb2().BleApp(msg_id=msg_id).SerializeToString(), BLE, APP)

async def started(device_id="dev-1"):
    parser = ze.MessageParser(device_id, ze.MsgType.Zorven)
    assert await parser.start_message_stream() == ()
    return parser

async def rows_until(count, limit=4.0):
    rows = []
    deadline = time.monotonic() + limit
    while len(rows) < count and time.monotonic() < deadline:
        rows += ec.get_eeg_buffer(1 << 20, False)
        await asyncio.sleep(0.005)
    return rows

class Texts:
    def __init__(self):
        self.items, self.cond = [], threading.Condition()
    def __call__(self, text):
        with self.cond:
            self.items.append(json.loads(text))
            self.cond.notify_all()
    def wait_for(self, count, limit=4.0):
        with self.cond:
            return self.cond.wait_for(lambda: len(self.items) >= count, limit)
"""


def test_a_child_exits_with_its_own_code_after_the_parent_used_awaitables():
    r = run_script(f"""
    outcomes = []
    for _ in range({RUNS}):
        keep = asyncio.run(started())
        outcomes.append(wait_child(fork_child(lambda: 9)))
    # The parent's run-time still serves it.
    texts = Texts()
    ec.set_msg_resp_callback(texts)
    keep.receive_data(ble_frame(77))
    assert texts.wait_for(1), "the parent's dispatch task stopped"
    print(json.dumps(outcomes))
    """)
    for code, seconds in results(r):
        assert code == 9, f"child did not exit with 9 within the limit (code {code})"
        assert seconds < 5


def test_a_child_forked_while_a_parent_thread_streams_gets_every_row_of_its_own_parser():
    r = run_script(f"""
    CONFIGS = [(1, 3, 0), (2, 5, 1)]
    PARENT_FRAMES = [eeg_frame(4 * i, CONFIGS[i % 2] if i % 50 == 0 else None) for i in range(500)]
    PARENT_FRAMES += [ble_frame(i) for i in range(20)]
    CHILD_FRAMES = [eeg_frame(1000 + 4 * i) for i in range(100)]
    texts = Texts()
    ec.set_msg_resp_callback(texts)
    parent = asyncio.run(started())
    stop = threading.Event()
    fed = [0]

    def stream():
        while not stop.is_set():
            for f in PARENT_FRAMES:
                parent.receive_data(f)
            fed[0] += 1
            ec.get_eeg_buffer(500, False)
            ec.remove_env_noise([1.0] * 64, fed[0] % 32)

    def child():
        async def main():
            ec.clear_eeg_buffer()
            ec.set_eeg_buffer_cfg(1 << 20)
            parser = await started("child")
            for f in CHILD_FRAMES:
                parser.receive_data(f)
            return await rows_until(4 * len(CHILD_FRAMES))
        rows = asyncio.run(main())
        seqs = [int(row[0]) for row in rows]
        if seqs != list(range(1000, 1000 + 4 * len(CHILD_FRAMES))) or any(len(row) != 33 for row in rows):
            print("child rows:", seqs[:5], "...", len(seqs), file=sys.stderr)
            return 1
        return 6

    streamer = threading.Thread(target=stream, daemon=True)
    streamer.start()
    outcomes = []
    for _ in range({RUNS}):
        while fed[0] < len(outcomes) + 1:
            time.sleep(0.001)
        outcomes.append(wait_child(fork_child(child)))
    stop.set()
    streamer.join(10)
    # The parent kept streaming all along and still does.
    before = len(texts.items)
    parent.receive_data(ble_frame(999))
    assert texts.wait_for(before + 1), "the parent's dispatch task stopped"
    print(json.dumps(outcomes))
    """)
    for code, seconds in results(r):
        assert code == 6, f"child failed or hung (code {code}):\n{r.stderr}"
        assert seconds < 5


def test_a_child_finds_the_buffers_and_callbacks_of_the_parent():
    r = run_script("""
    texts = Texts()
    ec.set_msg_resp_callback(texts)
    ec.set_eeg_buffer_cfg(8)
    async def fill():
        parser = await started()
        for i in range(3):
            parser.receive_data(eeg_frame(4 * i))
        # Delivered after the samples were stored: the buffer is complete.
        parser.receive_data(ble_frame(1))
        assert texts.wait_for(1)
    asyncio.run(fill())

    def child():
        seqs = [int(row[0]) for row in ec.get_eeg_buffer(100, True)]
        async def main():
            parser = await started("child")
            parser.receive_data(ble_frame(2))
            return await asyncio.get_running_loop().run_in_executor(None, texts.wait_for, 2)
        delivered = asyncio.run(main())
        print(json.dumps({"seqs": seqs, "texts": texts.items}), flush=True)
        return 8 if delivered else 1

    outcome = wait_child(fork_child(child))
    print(json.dumps({"outcome": outcome, "seqs": [int(row[0]) for row in ec.get_eeg_buffer(100, True)],
                      "texts": texts.items}))
    """)
    lines = r.stdout.splitlines()
    child, parent = json.loads(lines[-2]), json.loads(lines[-1])
    assert parent["outcome"][0] == 8, r.stderr
    # The child read its copy of the buffer; the parent's own is untouched.
    assert child["seqs"] == parent["seqs"] == list(range(4, 12))
    assert child["texts"] == [{"Ble2App": {"msgId": 1}}, {"Ble2App": {"msgId": 2}}]
    assert parent["texts"] == [{"Ble2App": {"msgId": 1}}]


@pytest.mark.parametrize("method, parent_started", [
    ("fork", True),
    ("forkserver", True),
    ("spawn", True),
    ("fork", False),
])
def test_a_process_pool_of_two_workers_runs_four_tasks(tmp_path, method, parent_started):
    signal = [float((i * 37) % 11) - 5.0 for i in range(256)]
    expected = [ze.eeg_cap.BandPassFilter(250.0, 8.0 + i, 30.0).filter(signal) for i in range(4)]
    r = run_script(f"""
    import multiprocessing

    SIGNAL = {signal!r}

    def task(i):
        texts = Texts()
        ec.set_msg_resp_callback(texts)
        async def main():
            parser = await started(f"task-{{i}}")
            parser.receive_data(ble_frame(100 + i))
            return await asyncio.get_running_loop().run_in_executor(None, texts.wait_for, 1)
        delivered = asyncio.run(main())
        return delivered and texts.items[0], ec.BandPassFilter(250.0, 8.0 + i, 30.0).filter(SIGNAL)

    if __name__ == "__main__":
        if {parent_started!r}:
            keep = asyncio.run(started())
        pool = multiprocessing.get_context("{method}").Pool(2)
        try:
            out = pool.map_async(task, range(4)).get(60)
        finally:
            pool.close()
            pool.join()
        print(json.dumps(out))
    """, path=tmp_path / "pool.py")
    out = results(r)
    assert [text for text, _ in out] == [{"Ble2App": {"msgId": 100 + i}} for i in range(4)]
    assert [values for _, values in out] == expected


def test_objects_of_the_parent_raise_in_the_child_and_new_ones_work(tmp_path):
    r = run_script("""
    import socket

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    port = server.getsockname()[1]
    received = []

    def serve():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=lambda c=conn: received.append(c.recv(4096)) or c.recv(1), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()

    async def connect():
        parser = await started()
        client = ze.PyTcpClient("127.0.0.1", port)
        await client.connect(parser)
        stream = await client.get_data_stream()
        return parser, client, stream

    parser, client, tcp_stream = asyncio.run(connect())
    calls = {
        "MessageParser.receive_data": lambda: parser.receive_data(b""),
        "MessageParser.start_message_stream": lambda: parser.start_message_stream(),
        "PyTcpClient.send_command": lambda: client.send_command(1, b"x"),
        "PyTcpClient.get_device_info": lambda: client.get_device_info(),
        "PyTcpClient.stop_leadoff_check": lambda: client.stop_leadoff_check(),
        "PyTcpClient.get_data_stream": lambda: client.get_data_stream(),
        "PyTcpStream.__anext__": lambda: tcp_stream.__anext__(),
    }

    def child():
        async def main():
            outcomes = {}
            for name, call in calls.items():
                try:
                    call()
                    outcomes[name] = "no error"
                except RuntimeError as e:
                    outcomes[name] = str(e)
            # A parser made in the parent cannot be handed to a new client either.
            fresh_client = ze.PyTcpClient("127.0.0.1", port)
            try:
                fresh_client.connect(parser)
                outcomes["connect(parent parser)"] = "no error"
            except RuntimeError as e:
                outcomes["connect(parent parser)"] = str(e)
            fresh = await started("child")
            await asyncio.wait_for(fresh_client.connect(fresh), 4)
            outcomes["child send"] = await asyncio.wait_for(fresh_client.send_command(5, b"child"), 4)
            return outcomes
        print(json.dumps(asyncio.run(main())), flush=True)
        return 4

    outcome = wait_child(fork_child(child))
    async def parent_again():
        return await asyncio.wait_for(client.send_command(6, b"parent"), 4)
    sent = asyncio.run(parent_again())
    deadline = time.monotonic() + 4
    while (b"child" not in received or b"parent" not in received) and time.monotonic() < deadline:
        time.sleep(0.01)
    print(json.dumps({"outcome": outcome, "sent": sent, "received": sorted(x.decode() for x in received if x)}))
    """)
    lines = r.stdout.splitlines()
    child, parent = json.loads(lines[-2]), json.loads(lines[-1])
    assert parent["outcome"][0] == 4, r.stderr
    for name in ("MessageParser.receive_data", "MessageParser.start_message_stream", "PyTcpClient.send_command",
                 "PyTcpClient.get_device_info", "PyTcpClient.stop_leadoff_check", "PyTcpClient.get_data_stream",
                 "PyTcpStream.__anext__", "connect(parent parser)"):
        cls = name.split(".")[0] if "." in name else "MessageParser"
        assert child[name] == f"This {cls} {PARENT_TEXT}: a forked child cannot use it; make a new one in the child"
    assert child["child send"] == 5
    assert parent["sent"] == 6
    assert parent["received"] == ["child", "parent"]
