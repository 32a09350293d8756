#!/usr/bin/env python3
"""Checks a built Quorvale.dll as a host's loader sees it.

    check_dll_face.py OBJDUMP DLL

The export table must name the module "Quorvale.dll" and hold exactly the five
entry points at ordinals 1 to 5, undecorated; the imports must be system DLLs
only, so the module loads on a machine without the MinGW runtimes.
"""
import re
import subprocess
import sys

EXPECTED_EXPORTS = {
    1: "FactroyCXDrv",
    2: "GetDrvInfo",
    3: "GetConnectType",
    4: "GetDefaultComParam",
    5: "GetUsertypeParam",
}
ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "msvcrt.dll", "ntdll.dll"}


def allowed_import(name):
    lowered = name.lower()
    return lowered in ALLOWED_IMPORTS or lowered.startswith("api-ms-win-")


def parse(dump):
    """Returns (export table name, {ordinal: name}, [imported DLLs])."""
    table_name = None
    base = None
    exports = {}
    imports = []
    section = None
    for line in dump.splitlines():
        if line.startswith("There is an export table"):
            section = "exports"
        elif line.startswith("[Ordinal/Name Pointer] Table"):
            section = "names"
            continue
        elif not line.strip():
            if section == "names":
                section = None
        match = re.match(r"\s*DLL Name: (\S+)", line)
        if match:
            imports.append(match.group(1))
        if section == "exports":
            match = re.match(r"Name\s+[0-9a-fA-F]+\s+(\S+)", line)
            if match:
                table_name = match.group(1)
            match = re.match(r"Ordinal Base\s+(\d+)", line)
            if match:
                base = int(match.group(1))
        if section == "names":
            # "[   0] FactroyCXDrv": the index into the address table.
            match = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)", line)
            if match:
                exports[int(match.group(1)) + (base or 0)] = match.group(2)
    return table_name, exports, imports


def main():
    objdump, dll = sys.argv[1], sys.argv[2]
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    table_name, exports, imports = parse(dump)
    failures = []
    if table_name != "Quorvale.dll":
        failures.append(f"export table name is {table_name!r}, not 'Quorvale.dll'")
    if exports != EXPECTED_EXPORTS:
        failures.append(f"exports are {sorted(exports.items())}, "
                        f"not {sorted(EXPECTED_EXPORTS.items())}")
    if not imports:
        failures.append("no import table found")
    for name in imports:
        if not allowed_import(name):
            failures.append(f"imports {name}, which is not a system DLL")
    for failure in failures:
        print(f"{dll}: {failure}")
    if failures:
        return 1
    print(f"{dll}: exports {', '.join(EXPECTED_EXPORTS.values())}; imports {', '.join(imports)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
