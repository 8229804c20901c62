import inspect
import subprocess
import sys

import pytest

import varno_bacnet

EXCEPTIONS = ["BacnetError", "BacnetProtocolError", "BacnetTimeoutError", "BacnetRejectError", "BacnetAbortError"]
ENUMS = [
    "ObjectType", "PropertyIdentifier", "ErrorClass", "ErrorCode", "AuditOperation", "EnableDisable",
    "ReinitializedState", "Segmentation", "LifeSafetyOperation", "EventState", "EnrollmentSummaryEventStateFilter",
    "EventType", "MessagePriority",
]
VALUES = ["ObjectIdentifier", "PropertyValue", "BACnetTimeStamp", "DiscoveredDevice", "CovNotification",
          "CovNotificationIterator"]
SERVICES = ["BACnetClient", "BACnetServer", "ScHub"]

TRANSPORTS = (
    "Supports multiple transports via the `transport` parameter:\n"
    '- `"bip"` (default): BACnet/IP over UDP\n'
    '- `"ipv6"`: BACnet/IPv6 over UDP multicast\n'
    '- `"sc"`: BACnet/SC over TLS WebSocket (requires `sc_hub`, `sc_vmac`)\n'
    '- `"mstp"`: BACnet MS/TP over RS-485 (requires `serial_port`)'
)


def test_all_lists_every_registered_name_in_order():
    assert varno_bacnet.__all__ == EXCEPTIONS + ENUMS + VALUES + SERVICES
    public = {name for name in vars(varno_bacnet) if not name.startswith("_")}
    assert public == set(varno_bacnet.__all__)


def test_module_doc():
    assert varno_bacnet.__doc__ == "The `varno_bacnet` Python module."


def test_every_public_name_is_a_class():
    for name in varno_bacnet.__all__:
        assert isinstance(getattr(varno_bacnet, name), type), name


def test_constants_exist_right_after_import():
    # A fresh interpreter, so nothing but the import itself has run.
    code = "import varno_bacnet as v; print(v.ObjectType.ANALOG_INPUT.to_raw())"
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "0\n"


@pytest.mark.parametrize("name", ENUMS + ["PropertyValue", "BACnetTimeStamp", "DiscoveredDevice",
                                          "CovNotification", "CovNotificationIterator"])
def test_classes_without_constructor_refuse_a_call(name):
    with pytest.raises(TypeError):
        getattr(varno_bacnet, name)()


@pytest.mark.parametrize("name", ENUMS + VALUES + SERVICES)
def test_classes_carry_their_bare_name_and_are_final(name):
    cls = getattr(varno_bacnet, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert repr(cls) == f"<class '{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "name, signature, first_line",
    [
        ("ObjectIdentifier", "(object_type, instance)", "BACnet Object Identifier (type + instance)."),
        ("ScHub", "(listen, cert, key, vmac, ca_cert=None)",
         "BACnet/SC Hub \u2014 relays messages between SC nodes over TLS WebSocket."),
        ("BACnetClient",
         '(interface="0.0.0.0", port=47808, broadcast_address="255.255.255.255", apdu_timeout_ms=6000, '
         'transport="bip", sc_hub=None, sc_vmac=None, sc_ca_cert=None, sc_client_cert=None, sc_client_key=None, '
         "sc_heartbeat_interval_ms=None, sc_heartbeat_timeout_ms=None, ipv6_interface=None, *, serial_port=None, "
         "mstp_baud=38400, mstp_mac=1, mstp_max_master=127, mstp_max_info_frames=1, cov_channel_capacity=10000)",
         "Async BACnet client for reading/writing properties on remote devices."),
        ("BACnetServer",
         '(device_instance, device_name="BACnet Device", interface="0.0.0.0", port=47808, '
         'broadcast_address="255.255.255.255", transport="bip", sc_hub=None, sc_vmac=None, sc_ca_cert=None, '
         "sc_client_cert=None, sc_client_key=None, sc_heartbeat_interval_ms=None, sc_heartbeat_timeout_ms=None, "
         "ipv6_interface=None, dcc_password=None, reinit_password=None, *, serial_port=None, mstp_baud=38400, "
         "mstp_mac=1, mstp_max_master=127, mstp_max_info_frames=1, vendor_id=0)",
         "Async BACnet server that hosts objects and responds to requests."),
    ],
)
def test_constructible_classes_have_text_signature_and_doc(name, signature, first_line):
    cls = getattr(varno_bacnet, name)
    assert cls.__text_signature__ == signature
    inspect.signature(cls)  # parses
    assert cls.__doc__.splitlines()[0] == first_line


def test_class_docs():
    v = varno_bacnet
    assert v.ObjectIdentifier.__doc__ == (
        "BACnet Object Identifier (type + instance).\n\nUsage: `ObjectIdentifier(ObjectType.ANALOG_INPUT, 1)`")
    assert v.PropertyValue.__doc__.startswith("BACnet application-layer value.\n")
    for needle in ("real(", "unsigned(", "boolean(", "character_string(", "null(", "`.value`", "`.tag`"):
        assert needle in v.PropertyValue.__doc__
    assert v.BACnetTimeStamp.__doc__.startswith(
        "Python wrapper for the protocol's lossless `BACnetTimeStamp` CHOICE.\n")
    assert v.DiscoveredDevice.__doc__ == "A discovered BACnet device from WhoIs/IAm."
    assert v.CovNotification.__doc__ == "An incoming COV notification from a server."
    assert v.CovNotificationIterator.__doc__ == "Async iterator yielding COV notifications from a broadcast channel."
    assert v.BACnetClient.__doc__.endswith(TRANSPORTS)
    assert v.BACnetServer.__doc__.endswith(TRANSPORTS)
    assert 'async with BACnetClient("0.0.0.0", 47808) as client' in v.BACnetClient.__doc__
    for name in ENUMS:
        assert not getattr(v, name).__doc__
    for name in VALUES[3:]:
        assert getattr(v, name).__text_signature__ is None


def test_service_classes_bind_their_parameters():
    v = varno_bacnet
    v.BACnetClient()
    v.BACnetClient("127.0.0.1", 47809, serial_port="/dev/null")
    v.BACnetServer(1, device_name="x")
    v.ScHub("127.0.0.1:0", "c.pem", "k.pem", bytes(6), ca_cert=None)
    with pytest.raises(TypeError, match="missing 1 required argument: 'device_instance'"):
        v.BACnetServer()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        v.BACnetClient(bogus=1)
    with pytest.raises(TypeError, match="takes from 0 to 13 positional arguments but 14 were given"):
        v.BACnetClient(*range(14))  # serial_port is keyword-only
    with pytest.raises(TypeError, match="multiple values for argument 'listen'"):
        v.ScHub("a", "b", "c", bytes(6), listen="a")


def test_reimport_in_a_new_module_object_shares_the_classes():
    import importlib.util

    spec = importlib.util.find_spec("varno_bacnet")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second.__all__ == varno_bacnet.__all__
    assert second.ObjectType is varno_bacnet.ObjectType
    assert second.ObjectType.DEVICE is varno_bacnet.ObjectType.DEVICE
    assert second.BacnetError is varno_bacnet.BacnetError


def test_a_sub_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="interpreter"):
            interpreters.run_string(interp, "import varno_bacnet")
    finally:
        interpreters.destroy(interp)
