import logging

import pytest

# The bridge looks each target's enabled levels up once per process: enable the module's loggers
# before the first import, so that caplog sees every record of this test process (Trace excepted).
logging.getLogger("ze_zidev_ivo").setLevel(logging.DEBUG)


@pytest.fixture
async def sim_cap():
    """A simulated EEG cap on 127.0.0.1, served by the test's own event loop (fixtures/sim_cap.py)."""
    from fixtures.sim_cap import SimCap

    async with SimCap() as cap:
        yield cap
