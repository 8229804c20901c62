"""varno_bacnet demo: the module, its value classes and its errors."""

import varno_bacnet as bacnet


def main() -> None:
    print(f"module: {bacnet.__name__}: {bacnet.__doc__}")
    print(f"names:  {', '.join(bacnet.__all__)}")

    device = bacnet.ObjectIdentifier(bacnet.ObjectType.DEVICE, 1234)
    sensor = bacnet.ObjectIdentifier(bacnet.ObjectType.ANALOG_INPUT, 1)
    print(f"device: {device!r}, sensor: {sensor!r}")
    print(f"property: {bacnet.PropertyIdentifier.PRESENT_VALUE!r}")

    for value in (
        bacnet.PropertyValue.real(21.5),
        bacnet.PropertyValue.character_string("Zone Temperature"),
        bacnet.PropertyValue.enumerated(1),
    ):
        print(f"value:  {value!r}")

    try:
        bacnet.ObjectIdentifier(bacnet.ObjectType.ANALOG_INPUT, 4194304)
    except ValueError as error:
        print(f"refused: {error}")


if __name__ == "__main__":
    main()
