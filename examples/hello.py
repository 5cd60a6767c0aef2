"""Imports the SDK and shows its version record, its attributes and its enumeration classes."""
import logging

logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")

import ze_zidev_ivo  # noqa: E402
from ze_zidev_ivo import ble, eeg_cap  # noqa: E402

for module in (ze_zidev_ivo, ble, eeg_cap):
    print(f"{module.__name__}: {', '.join(module.__all__)}")
    for name in module.__all__:
        cls = getattr(module, name)
        members = [value for value in vars(cls).values() if type(value) is cls] if isinstance(cls, type) else []
        if members:
            print(f"  {name}: " + ", ".join(f"{member!r} = {int(member)}" for member in members))
