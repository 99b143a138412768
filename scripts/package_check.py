"""Run by package-test.sh with the system's python3 and the installed
python3-korvelin: checks that the package and the shared library it loads
are the installed ones and that the package's result codes are those of the
installed header (libkorvelin-dev), then checks, writes and reads back the emulated key
900000 (model 3) in the plain and the enciphered request kind, and expects
NoKeyError for an absent key.
    python3 package_check.py SOCKET [HEADER]"""

import os
import re
import sys

import korvelin


def installed_library() -> str:
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libkorvelin.so" in line:
                return line.split()[-1]
    return ""


def result_code_differences(header_path: str) -> list[str]:
    """Where the package's result codes and enum korvelin_result of the
    header differ (names without the prefix: KORVELIN_E_ARGUMENT is
    E_ARGUMENT)."""
    with open(header_path) as header:
        enum = re.search(r"enum korvelin_result \{(.*?)\};", header.read(), re.S)
    if enum is None:
        return [f"no enum korvelin_result in {header_path}"]
    declared = {name: int(value) for name, value in
                re.findall(r"\bKORVELIN_(\w+)\s*=\s*(-?\d+)", enum.group(1))}
    from korvelin import _native
    package = {name: value for name, value in vars(_native).items()
               if re.fullmatch(r"OK|NO_KEY|REFUSED|E_\w+", name) and isinstance(value, int)}
    return [f"{name}: package {package.get(name)}, header {declared.get(name)}"
            for name in sorted(set(declared) | set(package))
            if package.get(name) != declared.get(name)]


def main() -> int:
    package_dir = os.path.dirname(korvelin.__file__)
    if package_dir != "/usr/lib/python3/dist-packages/korvelin":
        print(f"package_check.py: korvelin imported from {package_dir}", file=sys.stderr)
        return 1
    library = installed_library()
    if not library.startswith(("/usr/lib/", "/lib/")):
        print(f"package_check.py: loaded library {library!r}", file=sys.stderr)
        return 1
    differences = result_code_differences(sys.argv[2] if len(sys.argv) > 2
                                          else "/usr/include/korvelin.h")
    if differences:
        print("package_check.py: result codes differ: " + "; ".join(differences), file=sys.stderr)
        return 1
    key = korvelin.Key(900000, 3)
    for kind, key_file, first in (("plain", None, 0x33), ("enciphered", True, 0x44)):
        with korvelin.Client(socket=sys.argv[1], key_file=key_file) as client:
            client.check(key)
            data = bytes([first, 0x5A, 0xA5, 0x0F])
            client.write(key, 44, data)
            if client.read(key, 44, 4) != data:
                print("package_check.py: read back other bytes than written", file=sys.stderr)
                return 1
            try:
                client.check(korvelin.Key(912345, 3))
                print("package_check.py: an absent key answered", file=sys.stderr)
                return 1
            except korvelin.NoKeyError:
                pass
        print(f"python {kind}: check, write, read back, absent key ok")
    print(f"python: korvelin from {package_dir}, library {library}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
