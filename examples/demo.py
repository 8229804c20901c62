"""varno_bacnet demo: imports the module and shows what it is."""

import varno_bacnet


def main() -> None:
    print(f"module: {varno_bacnet.__name__}")
    print(f"file:   {varno_bacnet.__file__}")
    print(f"doc:    {varno_bacnet.__doc__}")


if __name__ == "__main__":
    main()
