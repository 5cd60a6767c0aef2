"""Reach a cap over Bluetooth LE (Linux, BlueZ): scan, connect, read the device info, stream for a
few seconds through a MessageParser, and report the battery level.

    .venv/bin/python -P examples/ble_stream.py [--id PERIPHERAL_ID] [--scan-seconds 5] [--seconds 3]

Without --id it connects to the first cap the scan reports. The tests run it against a mocked
BlueZ on a private bus.
"""
import argparse
import asyncio
import json

import ze_zidev_ivo as ze

ble = ze.ble
ec = ze.eeg_cap
CAP_SERVICES = [
    "0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
    "4de50001-a20c-ae01-bf63-0242ac130002",
    "4de5a20c-0001-ae0b-bf63-0242ac130002",
]


class Link:
    """The Bluetooth callbacks run on worker threads: each hands its event to the event loop."""

    def __init__(self, loop):
        self.loop = loop
        self.found = asyncio.Queue()
        self.states = asyncio.Queue()
        self.parser = None
        self.received = 0
        self.messages = []

    def later(self, fn, *args):
        self.loop.call_soon_threadsafe(fn, *args)

    def on_scan_result(self, dev_id, result):
        self.later(self.found.put_nowait, result)

    def on_state(self, dev_id, state):
        self.later(self.states.put_nowait, state)

    def on_info(self, dev_id, info):
        self.later(print, f"device info: {info.manufacturer} {info.model}, serial {info.serial}, "
                          f"hardware {info.hardware}, firmware {info.firmware}")

    def on_battery(self, dev_id, level):
        self.later(print, f"battery: {level} %")

    def on_data(self, dev_id, data):
        self.later(self._feed, data)

    def _feed(self, data):
        self.received += len(data)
        if self.parser is not None:
            self.parser.receive_data(data)

    def on_message(self, text):
        self.later(self.messages.append, json.loads(text))

    async def state(self, wanted, timeout=30.0):
        async def until():
            while (s := await self.states.get()) not in wanted:
                pass
            return s
        return await asyncio.wait_for(until(), timeout)


async def main(args):
    link = Link(asyncio.get_running_loop())
    ble.set_scan_result_callback(link.on_scan_result)
    ble.set_connection_state_callback(link.on_state)
    ble.set_device_info_callback(link.on_info)
    ble.set_battery_level_callback(link.on_battery)
    ble.set_received_data_callback(link.on_data)
    ec.set_msg_resp_callback(link.on_message)

    await ble.init_adapter()
    dev_id = args.id
    if dev_id is None:
        await ble.start_scan(CAP_SERVICES)
        try:
            result = await asyncio.wait_for(link.found.get(), args.scan_seconds)
        except asyncio.TimeoutError:
            print("no cap found")
            return 1
        finally:
            await ble.stop_scan()
        dev_id = result.id
        print(f"found {dev_id} {result.name!r}, rssi {result.rssi}, battery {result.battery_level} %, "
              f"pairing mode {result.is_in_pairing_mode}")

    link.parser = ze.MessageParser(dev_id, ze.MsgType.Zorven)
    await link.parser.start_message_stream()
    await ble.connect(dev_id)
    if await link.state((ble.ConnectionState.Connected, ble.ConnectionState.Disconnected)) \
            != ble.ConnectionState.Connected:
        print("connection failed")
        return 1
    print("connected")
    msg_id = await ec.get_wifi_status(dev_id)
    print(f"asked for the Wi-Fi status (message {msg_id})")

    await asyncio.sleep(args.seconds)
    eeg_rows = ec.get_eeg_buffer(100000, True)
    print(f"received {link.received} bytes, {len(link.messages)} messages, {len(eeg_rows)} EEG samples")
    for message in link.messages[:3]:
        print("  ", json.dumps(message))

    await ble.disconnect(dev_id)
    await link.state((ble.ConnectionState.Disconnected,), timeout=10.0)
    print("disconnected")
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--id", help="peripheral id to connect to (skips the scan)")
    parser.add_argument("--scan-seconds", type=float, default=5.0)
    parser.add_argument("--seconds", type=float, default=3.0)
    raise SystemExit(asyncio.run(main(parser.parse_args())))
