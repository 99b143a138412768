#!/usr/bin/env python3
"""kvctl metrics: the daemon's counters in the OpenMetrics text format, read
back with Debian's python3-prometheus-client parser (and its parser of the
older text format for the --textfile file), moving as this test's requests
say: requests by kind, result and cause, durations per operation class,
refusals of the access policy, keys attached."""

import json
import os
import shutil
import signal

import harness
from harness import NO_KEY, KeysimTestCase, body, plain_block, request, result_of

KEY = (900000, 3)
POLICY_DIR = "/etc/korvelin"
MAIN = POLICY_DIR + "/access.conf"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Debian's interpreter, which the package python3-prometheus-client serves.
DEBIAN_PYTHON = "/usr/bin/python3"

# Parses a metrics file with the package's parser; prints the samples as
# JSON: [[name, labels, value], ...] and the families' types.
PARSE = r"""
import json, sys
fmt, path = sys.argv[1], sys.argv[2]
if fmt == "openmetrics":
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
else:
    from prometheus_client.parser import text_string_to_metric_families
text = open(path).read()
samples, types = [], {}
for family in text_string_to_metric_families(text):
    types[family.name] = family.type
    for s in family.samples:
        samples.append([s.name, s.labels, s.value])
print(json.dumps({"samples": samples, "types": types}))
"""


def plain(op, serial=KEY[0], model=KEY[1], **fields):
    reply = request(body(16, plain_block(op, serial, model, **fields)))
    if reply is None:
        raise AssertionError("no reply")
    return result_of(reply)


class MetricsTest(KeysimTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.path.exists(DEBIAN_PYTHON) or harness.run_program(
                [DEBIAN_PYTHON, "-c", "import prometheus_client"], "probe")[0] != 0:
            raise AssertionError("python3-prometheus-client is not installed "
                                 "(scripts/install-deps.sh installs it)")
        inside = os.path.join(SOURCE_DIR, "client", "e2e", "inside.sh")
        code, output = harness.run_program(
            ["/bin/sh", inside, POLICY_DIR + "/envelope.key", "/bin/true"], "inside")
        if code != 0:
            raise AssertionError("no private policy directory: " + output)

    def setUp(self):
        super().setUp()
        if os.path.exists(MAIN):
            os.unlink(MAIN)
        self.control.plug(*KEY)
        self.kvctl = os.path.join(harness.bin_dir(), "kvctl")
        self.script = os.path.join(harness.work_dir(), "parse.py")
        with open(self.script, "w") as f:
            f.write(PARSE)

    def tearDown(self):
        super().tearDown()
        if os.path.exists(MAIN):
            os.unlink(MAIN)

    def parsed(self, fmt, path):
        code, output = harness.run_program([DEBIAN_PYTHON, self.script, fmt, path], "parse")
        self.assertEqual(code, 0, output)
        return json.loads(output)

    def metrics(self):
        """The samples of kvctl metrics, as the OpenMetrics parser reads
        them: {(name, sorted labels): value}, and the families' types."""
        code, output = harness.run_program([self.kvctl, "metrics"], "metrics")
        self.assertEqual(code, 0, output)
        self.assertTrue(output.endswith("# EOF\n"), output[-200:])
        path = os.path.join(harness.work_dir(), "metrics.txt")
        with open(path, "w") as f:
            f.write(output)
        got = self.parsed("openmetrics", path)
        return ({(n, tuple(sorted(l.items()))): v for n, l, v in got["samples"]}, got["types"])

    def test_counters_move_as_the_requests_say(self):
        with open(MAIN, "w") as f:
            f.write("deny uid:65534 * write\nallow * * *\n")
        os.chmod(MAIN, 0o644)
        d = self.start_daemon()
        before, types = self.metrics()
        self.assertEqual(types["korvelin_requests"], "counter")
        self.assertEqual(types["korvelin_request_duration_seconds"], "histogram")
        self.assertEqual(types["korvelin_keys_attached"], "gauge")
        self.assertEqual(before[("korvelin_keys_attached", ())], 1)
        self.assertEqual(before[("korvelin_policy_rules", ())], 2)
        self.assertEqual(before[("korvelin_policy_refusals_total", ())], 0)

        # 3 reads and 2 checks served, 1 read of an absent key, 2 writes of
        # nobody refused by the policy, 1 request of an unknown kind.
        for _ in range(3):
            self.assertEqual(plain(2, addr=0, count=4), 0)
        for _ in range(2):
            self.assertEqual(plain(1), 0)
        self.assertEqual(plain(2, serial=KEY[0] + 1, addr=0, count=4), NO_KEY)
        nobody = harness.as_nobody(self)
        write = body(16, plain_block(3, *KEY, addr=16, count=1, data=b"\x01")).hex()
        client = os.path.join(harness.work_dir(), "send.py")
        with open(client, "w") as f:
            f.write("import socket,sys\ns=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM)\n"
                    "s.bind('');s.settimeout(10)\n"
                    "for _ in range(2):\n s.sendto(bytes.fromhex(sys.argv[1]),sys.argv[2]);"
                    "print(int.from_bytes(s.recv(2048)[:4],'little',signed=True))\n")
        os.chmod(client, 0o644)
        code, output = harness.run_program(
            nobody + ["/usr/bin/python3", client, write, harness.SOCKET_PATH], "nobody")
        self.assertEqual((code, output.split()), (0, [str(NO_KEY)] * 2), output)
        self.assertEqual(result_of(request(body(99, b"x"))), -1)

        after, _ = self.metrics()

        def moved(name, **labels):
            key = (name, tuple(sorted(labels.items())))
            return after.get(key, 0) - before.get(key, 0)

        # The kvctl runs ask the status socket only: no request of their own.
        self.assertEqual(moved("korvelin_requests_total", kind="16", result="0"), 5)
        self.assertEqual(moved("korvelin_requests_total", kind="16", result=str(NO_KEY)), 3)
        self.assertEqual(moved("korvelin_requests_total", kind="99", result="-1"), 1)
        self.assertEqual(moved("korvelin_request_failures_total", kind="16", cause="no-key"), 1)
        self.assertEqual(moved("korvelin_request_failures_total", kind="16", cause="denied"), 2)
        self.assertEqual(moved("korvelin_policy_refusals_total"), 2)
        self.assertEqual(moved("korvelin_policy_rule_refusals_total", rule=f"{MAIN}:1"), 2)
        # Durations: the requests that ran, by class; refusals never ran.
        self.assertEqual(moved("korvelin_request_duration_seconds_count", **{"class": "read"}), 4)
        self.assertEqual(moved("korvelin_request_duration_seconds_count", **{"class": "check"}), 2)
        self.assertEqual(moved("korvelin_request_duration_seconds_count", **{"class": "write"}), 0)
        self.assertEqual(
            moved("korvelin_request_duration_seconds_bucket", **{"class": "read", "le": "+Inf"}), 4)
        self.assertGreater(moved("korvelin_request_duration_seconds_sum", **{"class": "read"}), 0)
        # Buckets cumulate up to the count.
        read_buckets = sorted((float(dict(labels)["le"]), value) for (name, labels), value
                              in after.items() if name == "korvelin_request_duration_seconds_bucket"
                              and dict(labels)["class"] == "read")
        counts = [value for _, value in read_buckets]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-1], after[("korvelin_request_duration_seconds_count",
                                            (("class", "read"),))])

        # A key pulled: the gauge follows at the next request.
        self.control.unplug_all()
        self.assertEqual(plain(1), NO_KEY)
        now, _ = self.metrics()
        self.assertEqual(now[("korvelin_keys_attached", ())], 0)
        self.assertTrue(harness.alive(d.pid))

    def test_textfile_is_replaced_whole_for_the_collector(self):
        self.start_daemon()
        self.assertEqual(plain(1), 0)
        target = os.path.join(harness.work_dir(), "textfile")
        os.makedirs(target, exist_ok=True)
        # An older file is replaced, and nothing else is left behind.
        with open(os.path.join(target, "korvelin.prom"), "w") as f:
            f.write("stale 1\n")
        code, output = harness.run_program([self.kvctl, "metrics", "--textfile", target],
                                           "textfile")
        self.assertEqual((code, output), (0, ""))
        self.assertEqual(os.listdir(target), ["korvelin.prom"])
        path = os.path.join(target, "korvelin.prom")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        with open(path) as f:
            text = f.read()
        self.assertNotIn("stale", text)
        self.assertNotIn("# EOF", text)
        got = self.parsed("text", path)
        samples = {(n, tuple(sorted(l.items()))): v for n, l, v in got["samples"]}
        self.assertEqual(samples[("korvelin_requests_total", (("kind", "16"), ("result", "0")))], 1)
        self.assertEqual(got["types"]["korvelin_requests"], "counter")
        # A directory that cannot be written: a message and a status.
        code, output = harness.run_program(
            [self.kvctl, "metrics", "--textfile", os.path.join(target, "missing")], "textfile")
        self.assertEqual(code, 7, output)
        self.assertIn("cannot write", output)

    def test_without_a_daemon_it_says_so(self):
        code, output = harness.run_program(
            [self.kvctl, "metrics", "--socket", "/var/run/korvelin/u.daemon"], "metrics")
        self.assertEqual(code, 3, output)


if __name__ == "__main__":
    harness.main()
