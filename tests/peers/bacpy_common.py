"""What the bac-py peer devices share (run with the Python of .venv-bacpy):
serving a device until the test lets it go."""

import asyncio
import sys
import threading

from bac_py import BACnetApplication, DefaultServerHandlers, DeviceConfig, DeviceObject
from bac_py.types.enums import Segmentation


async def serve_device(instance, objects, lifetime, **config):
    """Runs device `instance` ("bacpy-INSTANCE", vendor 999, 1476-octet
    APDUs, segmentation both ways) holding `objects` with bac-py's own
    server handlers; `config` are the DeviceConfig's link settings. Prints
    "ready" once it listens and returns once stdin closes or after
    `lifetime` seconds."""
    name = f"bacpy-{instance}"
    config = DeviceConfig(instance_number=instance, name=name, vendor_id=999, max_apdu_length=1476, **config)
    async with BACnetApplication(config) as app:
        device = DeviceObject(instance, object_name=name, vendor_identifier=999, max_apdu_length_accepted=1476,
                              segmentation_supported=Segmentation.BOTH)
        app.object_db.add(device)
        for obj in objects:
            app.object_db.add(obj)
        DefaultServerHandlers(app, app.object_db, device).register()
        print("ready", flush=True)
        await stdin_closed_or(lifetime)


async def stdin_closed_or(seconds):
    """Returns once stdin is closed or after `seconds`; the reader is a
    daemon thread, so a read still blocked then does not hold the exit."""
    loop = asyncio.get_running_loop()
    closed = asyncio.Event()

    def read():
        sys.stdin.read()
        loop.call_soon_threadsafe(closed.set)

    threading.Thread(target=read, daemon=True).start()
    try:
        await asyncio.wait_for(closed.wait(), seconds)
    except asyncio.TimeoutError:
        pass
