#!/usr/bin/env python3
"""Many clients at once: every reply is right, and the dispatches never
overlap on the key link."""

import re
import threading

import harness
import keymodel
from harness import Client, KeysimTestCase, body, plain_block, plain_output, result_of

KEY = (905000, 7)
CLIENTS = 16
REQUESTS_PER_CLIENT = 200


class ConcurrencyTest(KeysimTestCase):
    def test_parallel_clients_get_right_replies_one_dispatch_at_a_time(self):
        self.control.plug(*KEY)
        self.start_daemon()
        self.trace.mark()

        failures = []
        lock = threading.Lock()

        def check(block, seed, addr, count, c):
            try:
                reply = c.request(body(16, block), timeout=60)
            except OSError as e:
                return str(e)
            if reply is None:
                return "no reply"
            if result_of(reply) != 0:
                return f"result {result_of(reply)}"
            if plain_output(reply, seed)[:count] != keymodel.cells(addr, count):
                return "wrong output"
            if reply[4:4 + 280] != block[:280]:
                return "request image changed"
            return None

        def client(n):
            with Client() as c:
                for i in range(REQUESTS_PER_CLIENT):
                    addr = (n * 11 + i) % 180
                    count = 1 + (n + i) % 16
                    seed = ((n << 20) ^ (i * 2654435761)) & 0xFFFFFFFF
                    block = plain_block(2, *KEY, seed=seed, addr=addr, count=count)
                    problem = check(block, seed, addr, count, c)
                    if problem:
                        with lock:
                            failures.append((n, i, problem))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures[:10], [], f"{len(failures)} requests went wrong")

        # Every dispatch is one probe (an identity read of the one key) and
        # then one whole operation: link blocks out, then the reply in. Two
        # dispatches running at once would mix their transfers.
        kinds = []
        for line in self.trace.lines():
            setup = line[2]
            if line[-1] != "ok":
                self.fail(f"transfer did not succeed: {line}")
            kinds.append("I" if setup.startswith("80") else "O" if setup.startswith("40")
                         else "R" if setup.startswith("c0") else "?")
        sequence = "".join(kinds)
        dispatches = re.findall(r"IO+R+", sequence)
        self.assertEqual(len(dispatches), CLIENTS * REQUESTS_PER_CLIENT)
        self.assertRegex(sequence, r"\A(?:IO+R+)*\Z", "dispatches overlapped")


if __name__ == "__main__":
    harness.main()
