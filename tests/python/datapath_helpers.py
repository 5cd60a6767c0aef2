"""Shared helpers of the data-path tests: a msg_resp collector with bounded waits and a fresh
parser whose dispatch task is running."""

import json
import threading

import ze_zidev_ivo as ze

from zorven_witness import BLE, APP, frame, pb2

WAIT_SECONDS = 20.0


class Responses:
    """msg_resp callback that keeps the parsed JSON of every delivery."""

    def __init__(self):
        self.items = []
        self._cond = threading.Condition()
        self._sentinel = 0xC0FFEE00

    def __call__(self, text):
        assert isinstance(text, str)
        with self._cond:
            self.items.append(json.loads(text))
            self._cond.notify_all()

    def wait_until(self, predicate, what):
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self.items), timeout=WAIT_SECONDS):
                raise AssertionError(f"timed out waiting for {what}; got {self.items[-3:]}")

    def sync(self, parser, tasks=1):
        """Feeds a marker reply and waits until every running dispatch task has delivered it, so
        everything fed before has been processed. The markers are removed from the items."""
        self._sentinel += 1
        marker = {"Ble2App": {"msgId": self._sentinel}}
        msg = pb2().BleApp(msg_id=self._sentinel)
        parser.receive_data(frame(BLE, APP, msg.SerializeToString()))
        self.wait_until(lambda items: items.count(marker) >= tasks, f"marker {self._sentinel}")
        with self._cond:
            self.items = [i for i in self.items if i != marker]


def reset_stores():
    ec = ze.eeg_cap
    ec.set_eeg_buffer_cfg(1000)
    ec.set_imu_buffer_cfg(1000)
    ec.clear_eeg_buffer()
    ec.clear_imu_buffer()


async def started_parser(responses, tasks=1, device_id="dev-1"):
    parser = ze.MessageParser(device_id, ze.MsgType.Zorven)
    ze.eeg_cap.set_msg_resp_callback(responses)
    for _ in range(tasks):
        assert await parser.start_message_stream() == ()
    return parser
