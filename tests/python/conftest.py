import logging

# The bridge looks each target's enabled levels up once per process: enable the module's loggers
# before the first import, so that caplog sees every record of this test process (Trace excepted).
logging.getLogger("ze_zidev_ivo").setLevel(logging.DEBUG)
