"""The package against every conformance case of client/conformance, over
the daemon's datagram socket and over its stream socket: each call must send
the case's request byte for byte and turn each reply datagram into the
expected answer or exception.

The seed or nonce of each request is the case's: ctest preloads
libkorvelin_fixed_random.so, whose getrandom() serves the bytes of the
environment variable KORVELIN_TEST_RANDOM."""

from __future__ import annotations

import json
import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import korvelin
from conftest import FakeDaemon

CASES = Path(__file__).resolve().parents[2] / "client" / "conformance"
ERRORS: dict[str, type[korvelin.KorvelinError]] = {
    "no-key": korvelin.NoKeyError,
    "unknown-kind": korvelin.UnknownKind,
    "bad-reply": korvelin.ReplyRefused,
}


def load(name: str) -> dict[str, Any]:
    with open(CASES / name, encoding="utf-8") as f:
        data: dict[str, Any] = json.load(f)
    assert data["format"] == 1
    return data


FILES = {name: load(name) for name in ("plain.json", "envelope.json")}


def call(client: korvelin.Client, case: dict[str, Any]) -> Any:
    """Runs the case's operation; returns what the call returns, as bytes
    (compute's answer as its 4 bytes, little-endian)."""
    key = korvelin.Key(**case["key"])
    args = case["args"]
    data = bytes.fromhex(args.get("data", ""))
    operation = case["operation"]
    if operation == "check":
        client.check(key)
    elif operation in ("read", "read_upper"):
        return getattr(client, operation)(key, args["addr"], args["length"])
    elif operation in ("write", "write_upper"):
        getattr(client, operation)(key, args["addr"], data)
    elif operation == "compute":
        return client.compute(key, data).to_bytes(4, "little")
    elif operation == "host_query":
        return client.host_query(key)
    elif operation == "host_check":
        client.host_check(key, data)
    elif operation == "host_call":
        return client.host_call(key, bytes.fromhex(args["subcode"]), data, args["out_length"])
    elif operation == "host_compute":
        return client.host_compute(key, data)
    elif operation == "query":
        return client.query(key, args["name"])
    elif operation == "run":
        return client.run(args["op_code"], key, addr=args["addr"], count=args["count"],
                          data=data, head=bytes.fromhex(args["head"]))
    else:
        raise AssertionError(f"unknown operation {operation}")
    return b""


@pytest.mark.parametrize("stream", [False, True], ids=["datagram", "stream"])
@pytest.mark.parametrize("file,index", [
    (name, i) for name, data in FILES.items() for i in range(len(data["cases"]))
], ids=lambda v: v if isinstance(v, str) else str(v))
def test_case(file: str, index: int, stream: bool, fake: Callable[..., FakeDaemon],
              monkeypatch: pytest.MonkeyPatch) -> None:
    assert "korvelin_fixed_random" in os.environ.get("LD_PRELOAD", ""), \
        "run through ctest (python_conformance), which preloads the fixed random source"
    data = FILES[file]
    case = data["cases"][index]
    # A stream carries no lengths: of a longer reply the client takes the
    # first 1024 bytes as the whole, so such a reply has no form there.
    replies = [r for r in case["replies"]
               if not stream or len(bytes.fromhex(r["datagram"])) <= 1024]
    reply: dict[str, Any] = {}
    daemon = fake(lambda request: bytes.fromhex(reply["datagram"]), stream=stream)
    monkeypatch.setenv("KORVELIN_TEST_RANDOM", case["random"])
    with korvelin.Client(socket=daemon.path, timeout=5) as client:
        if "key" in data:
            client.use_envelope_key(bytes.fromhex(data["key"]))
        for sent, reply in enumerate(replies, start=1):
            where = f"{case['name']} / {reply['name']}"
            expect = reply["expect"]
            if "error" in expect:
                with pytest.raises(ERRORS[expect["error"]]) as caught:
                    call(client, case)
                assert caught.value.code == expect["code"], where
            else:
                assert call(client, case) == bytes.fromhex(expect["output"]), where
            assert len(daemon.requests) == sent, where
            assert daemon.requests[-1] == bytes.fromhex(case["request"]), where
