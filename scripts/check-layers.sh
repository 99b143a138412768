#!/bin/sh
# Checks which part of the tree may include which, over key/, daemon/,
# client/, sim/, bench/ and fuzz/, for quoted and angle-bracket includes of
# the project's own headers alike. The allowed edges:
#
#   key/ parts      each part its own headers and those of the parts below it,
#                   from the top: request, operations, usb, link, protocol,
#                   then the base (key/*.h, key/sync/, korvelin_config.h),
#                   which includes no part; nothing outside key/, and never
#                   the chief header key/viviro.h (their tests: any part,
#                   sim/ and testing/)
#   daemon/         daemon/, key/
#   client library  client/ (its own files), key/protocol/, the key base
#                   (header-only: key/*.h but the chief header, key/sync/)
#   client tools    client/, key/ (kvctl lists the bus itself), and the
#                   daemon's access policy reader daemon/access_policy.h
#                   (kvctl judges policy files as the daemon does)
#   sim/            sim/, key/
#   bench/, fuzz/   anything of the project but daemon/ (tools that drive
#                   the parts directly)
#   tests           (*_test.cpp, e2e/, client/conformance/) anything but the
#                   other product's folders: a daemon test not client/, a
#                   client test not daemon/
#
# No product code includes testing/. libusb's header, and key/usb/'s own
# libusb headers that bring it, are included only in key/usb/: the other
# parts, their tests included, know a key device as a LinkDevice alone.
#   check-layers.sh [SOURCE_DIR]
# Prints every include that goes against the table; status 1 if there is one.
set -eu
root=${1:-$(dirname "$0")/..}
exec python3 - "$root" <<'EOF'
import os
import re
import sys

os.chdir(sys.argv[1])

# The files of libkorvelin itself (client/CMakeLists.txt), and the headers it
# installs or shares with its tools.
LIBRARY = {
    "client/" + name for name in (
        "client.cpp", "envelope_codec.cpp", "json_reader.cpp", "last_cause.cpp",
        "plain_codec.cpp", "request_problem.cpp", "socket_wait.cpp", "status_query.cpp",
        "transport.cpp",
        "korvelin.h", "korvelin.hpp", "envelope_codec.h", "json_reader.h", "last_cause.h",
        "plain_codec.h", "socket_wait.h", "status_query.h", "transport.h")
}
# What the daemon shares with the client tools.
SHARED_WITH_TOOLS = {"daemon/access_policy.h"}
RANKS = [("key/viviro.h", 6), ("key/request/", 5), ("key/operations/", 4), ("key/usb/", 3),
         ("key/link/", 2), ("key/protocol/", 1)]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:key|daemon|client|sim|testing|bench|fuzz)/[^>"]+)[>"]')
LIBUSB = re.compile(r'^\s*#\s*include\s*[<"]([^>"]*/)?libusb[^/>"]*\.h[>"]')


def rank(path):
    return next((r for prefix, r in RANKS if path.startswith(prefix)), 0)


def is_test(path):
    return path.endswith("_test.cpp") or "/e2e/" in path or path.startswith("client/conformance/")


def under(path, *folders):
    return any(path.startswith(f + "/") for f in folders)


def refusal(file, included):
    """Why `file` may not include `included`, or None."""
    if file.startswith("key/"):
        if is_test(file):
            return "a product above key/" if under(included, "daemon", "client") else None
        if included == "key/viviro.h":
            return "the chief header, above every part"
        if not under(included, "key"):
            return "outside key/"
        return "a part above its own" if rank(included) > rank(file) else None
    if under(included, "testing") and not is_test(file) and not under(file, "bench", "fuzz"):
        return "test support in product code"
    if file.startswith("daemon/"):
        if under(included, "daemon", "key"):
            return None
        return None if is_test(file) and under(included, "testing", "sim") else "not the daemon's"
    if file.startswith("client/"):
        if file in LIBRARY:
            if under(included, "client", "key/protocol"):
                return None
            if (included.startswith("key/") and included.count("/") == 1
                    and included != "key/viviro.h") or included.startswith("key/sync/"):
                return None  # the key base, header-only: key/*.h and key/sync/
            if included == "key/viviro.h" or included.startswith("key/"):
                return "a part of key/ the library does not link"
            return "not the library's"
        if under(included, "client", "key") or included in SHARED_WITH_TOOLS:
            return None
        return None if is_test(file) and under(included, "testing", "sim") else "not the client tools'"
    if file.startswith("sim/"):
        if under(included, "sim", "key"):
            return None
        return None if is_test(file) and under(included, "testing") else "not the emulator's"
    if under(file, "bench", "fuzz") and under(included, "daemon"):
        return "the daemon's own"
    return None


status = 0
for top in ("key", "daemon", "client", "sim", "bench", "fuzz"):
    for directory, _, names in sorted(os.walk(top)):
        for name in sorted(names):
            if not name.endswith((".h", ".hpp", ".cpp", ".c")):
                continue
            file = os.path.join(directory, name)
            with open(file, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            for line in lines:
                m = INCLUDE.match(line)
                if m and (why := refusal(file, m.group(1))):
                    print(f"{file}: includes {m.group(1)}: {why}", file=sys.stderr)
                    status = 1
                if top == "key" and not file.startswith("key/usb/") and LIBUSB.match(line):
                    print(f"{file}: includes a libusb header outside key/usb/", file=sys.stderr)
                    status = 1
if status == 0:
    print("the layering holds")
sys.exit(status)
EOF
