#!/usr/bin/env python3
"""The access policy: a table of rules against requesters of every kind
(user:, uid:, group: by primary and by supplementary group, gid:, *, a uid
without a passwd entry, root), keys named by serial and model and every
class of operation, each allowed or refused as the first matching rule says,
on the datagram and on the stream socket; a refused request reaches no key
(nothing in keysim's trace), is never throttled, and tells its cause and
rule through kvctl (the C library), Python and the journal; SIGHUP puts new
rules in force at once, keeps the old ones when a file is broken or unsafe,
and tells a service manager; a start with a bad policy does not serve and
says why; kvctl policy check and explain on good and bad files.

The policy directory /etc/korvelin is a private layer of this mount
namespace, and so are /etc/passwd and /etc/group, which gain a user and two
groups for the test: nothing of the machine's own changes."""

import json
import os
import shutil
import signal
import socket
import stat
import time

import harness
from harness import NO_KEY, NOBODY, Daemon, KeysimTestCase, body, plain_block, request, result_of

POLICY_DIR = "/etc/korvelin"
MAIN = POLICY_DIR + "/access.conf"
DROP_INS = POLICY_DIR + "/access.d"
KEY_FILE = POLICY_DIR + "/envelope.key"
STATUS_PATH = "/var/run/korvelin/status"
DATAGRAM = "/var/run/korvelin/u.daemon"
STREAM = "/var/run/korvelin/u.stream"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

KEY_A = (900000, 3)
KEY_B = (900100, 4)

# The test's own user, its primary group and a supplementary group.
USER, USER_UID = "kvpolicy", 40001
PRIMARY, PRIMARY_GID = "kvprimary", 40001
EXTRA, EXTRA_GID = "kvextra", 40002
GHOST_UID = 40099  # no passwd entry

# Who, as (uid, the name kvctl gives it).
ROOT = (0, "user root")
TEST_USER = (USER_UID, f"user {USER}")
NOBODY_USER = (NOBODY, "user nobody")
GHOST = (GHOST_UID, f"uid {GHOST_UID}")

POLICY = f"""# who may use which key
allow uid:{USER_UID} serial={KEY_A[0]} read
deny group:{EXTRA} * write
allow group:{PRIMARY} model={KEY_A[1]} write,check
allow gid:{NOBODY} serial={KEY_A[0]},model={KEY_A[1]} check
allow user:nobody model={KEY_B[1]} compute
allow uid:{GHOST_UID} * check   # no passwd entry, still named by uid
allow uid:{USER_UID} model={KEY_B[1]} manage
"""
DROP_IN = f"""deny * serial={KEY_B[0]} manage
allow * * compute
"""
DROP_IN_PATH = DROP_INS + "/50-all.conf"

# kvctl's arguments for one operation of each class.
OPERATIONS = {
    "check": ["check"],
    "read": ["read", "--addr", "0", "--bytes", "4"],
    "write": ["write", "--addr", "16", "--data", "00"],
    "compute": ["compute", "--data", "01"],
    "manage": ["op", "26", "--data", "0011223344556677"],
}

# (who, key, class, the deciding rule: (file, line), None when no rule
# matched, or "root"; allowed).
TABLE = [
    (TEST_USER, KEY_A, "read", (MAIN, 2), True),         # uid:, serial=
    (TEST_USER, KEY_B, "read", None, False),             # no rule names it
    (TEST_USER, KEY_A, "write", (MAIN, 3), False),       # group:, supplementary
    (TEST_USER, KEY_A, "check", (MAIN, 4), True),        # group:, primary, model=
    (TEST_USER, KEY_B, "manage", (MAIN, 8), True),       # before the drop-in's deny
    (TEST_USER, KEY_A, "compute", (DROP_IN_PATH, 2), True),  # *, from the drop-in
    (NOBODY_USER, KEY_A, "check", (MAIN, 5), True),      # gid:, serial=,model=
    (NOBODY_USER, KEY_B, "check", None, False),
    (NOBODY_USER, KEY_B, "compute", (MAIN, 6), True),    # user:
    (NOBODY_USER, KEY_B, "manage", (DROP_IN_PATH, 1), False),
    (NOBODY_USER, KEY_A, "manage", None, False),
    (GHOST, KEY_B, "check", (MAIN, 7), True),            # uid: without a passwd entry
    (GHOST, KEY_A, "write", None, False),                # no groups: line 3 does not match
    (ROOT, KEY_A, "write", "root", True),
]


def status():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.settimeout(5)
        c.connect(STATUS_PATH)
        text = b""
        while chunk := c.recv(65536):
            text += chunk
    return json.loads(text)


def write_file(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def clear_policy():
    for path in (MAIN, DROP_INS):
        if os.path.islink(path) or os.path.isfile(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path)


def private_copy(path, extra):
    """Lays a copy of `path` with `extra` lines over it, in this mount
    namespace only."""
    copy = os.path.join(harness.work_dir(), os.path.basename(path))
    with open(path) as f:
        text = f.read()
    with open(copy, "w") as f:
        f.write(text.rstrip("\n") + "\n" + extra)
    os.chmod(copy, 0o644)
    code, output = harness.run_program(["/bin/mount", "--bind", copy, path], "mount")
    if code != 0:
        raise AssertionError(f"cannot lay a copy over {path}: {output}")


_LAID = []  # whether the private layers are in place


class PolicyTestCase(KeysimTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if _LAID:
            return
        _LAID.append(True)
        # A private /etc/korvelin (with an envelope key file), then the
        # test's user and groups.
        inside = os.path.join(SOURCE_DIR, "client", "e2e", "inside.sh")
        code, output = harness.run_program(["/bin/sh", inside, KEY_FILE, "/bin/true"], "inside")
        if code != 0:
            raise AssertionError("no private policy directory: " + output)
        private_copy("/etc/passwd",
                     f"{USER}:x:{USER_UID}:{PRIMARY_GID}::/nonexistent:/usr/sbin/nologin\n")
        private_copy("/etc/group", f"{PRIMARY}:x:{PRIMARY_GID}:\n{EXTRA}:x:{EXTRA_GID}:{USER}\n")
        # nobody may send enciphered requests: the key file's group is its.
        os.chown(KEY_FILE, 0, NOBODY)
        os.chmod(KEY_FILE, 0o640)

    def setUp(self):
        super().setUp()
        clear_policy()
        self.control.plug(*KEY_A)
        self.control.plug(*KEY_B)
        self.kvctl = harness.reachable_copy(os.path.join(harness.bin_dir(), "kvctl"))
        self.library = harness.reachable_copy(
            os.path.join(os.path.dirname(harness.bin_dir()), "lib", "libkorvelin.so.0"))

    def tearDown(self):
        super().tearDown()
        clear_policy()

    def as_uid(self, uid):
        """The prefix that runs a program as `uid` with the library at hand."""
        prefix = [] if uid == 0 else harness.as_user(self, uid)
        return prefix + ["/usr/bin/env", f"LD_LIBRARY_PATH={os.path.dirname(self.library)}"]

    def kvctl_as(self, uid, args, name="kvctl"):
        return harness.run_program(self.as_uid(uid) + [self.kvctl] + args, name)

    def run_operation(self, who, key, klass, socket_path, extra=()):
        args = OPERATIONS[klass] + ["--serial", str(key[0]), "--model", str(key[1]),
                                    "--socket", socket_path] + list(extra)
        return self.kvctl_as(who[0], args)

    def refusal_text(self, who, key, klass, rule):
        where = "" if rule is None else f"{rule[0]}:{rule[1]} "
        tail = ": no rule allows it" if rule is None else ""
        return (f"kvctl: access policy {where}refuses {who[1]} {klass} on key {key[0]} "
                f"(model {key[1]}){tail} [20022]")


class DecisionTest(PolicyTestCase):
    def test_table_of_rules_and_requesters_on_both_endpoints(self):
        write_file(MAIN, POLICY)
        write_file(DROP_IN_PATH, DROP_IN)
        self.start_daemon()
        refused = 0
        for socket_path in (DATAGRAM, STREAM):
            for who, key, klass, rule, allowed in TABLE:
                case = f"{who[1]} {klass} on {key} over {socket_path}"
                self.trace.mark()
                code, output = self.run_operation(who, key, klass, socket_path)
                traffic = self.trace.lines()
                if allowed:
                    self.assertEqual(code, 0, f"{case}: {output}")
                    self.assertTrue(traffic, f"{case}: allowed, but no transfer in the trace")
                else:
                    refused += 1
                    self.assertEqual(code, 18, f"{case}: {output}")
                    self.assertEqual(output.strip(), self.refusal_text(who, key, klass, rule), case)
                    self.assertEqual(traffic, [], f"{case}: a refused request reached a key")
        doc = status()
        policy = doc["policy"]
        self.assertEqual(policy["files"], [MAIN, DROP_IN_PATH])
        self.assertEqual(policy["rules"], 9)
        self.assertEqual(policy["refused"], refused)
        self.assertEqual(policy["refused_unmatched"], 2 * sum(
            1 for _, _, _, rule, allowed in TABLE if not allowed and rule is None))
        self.assertEqual({r["rule"]: r["count"] for r in policy["refusals"]},
                         {f"{MAIN}:3": 2, f"{DROP_IN_PATH}:1": 2})
        self.assertEqual(doc["queue"]["throttled"], 0)

    def test_an_enciphered_request_is_judged_by_what_it_asks(self):
        write_file(MAIN, f"allow gid:{NOBODY} * check\n")
        self.start_daemon()
        code, output = self.run_operation(NOBODY_USER, KEY_A, "check", DATAGRAM, ["--enciphered"])
        self.assertEqual(code, 0, output)
        self.trace.mark()
        code, output = self.run_operation(NOBODY_USER, KEY_A, "write", DATAGRAM, ["--enciphered"])
        self.assertEqual(code, 18, output)
        self.assertIn(f"refuses user nobody write on key {KEY_A[0]}", output)
        self.assertEqual(self.trace.lines(), [])

    def test_refusals_cost_no_key_time_and_are_never_throttled(self):
        write_file(MAIN, f"allow uid:{NOBODY} * read\n")
        self.start_daemon()
        write = body(16, plain_block(3, *KEY_A, addr=16, count=1, data=b"\x01"))
        read = body(16, plain_block(2, *KEY_A, addr=16, count=1))
        # The request travels as nobody's: a small client run as nobody.
        script = os.path.join(harness.work_dir(), "flood.py")
        with open(script, "w") as f:
            f.write(FLOOD_CLIENT)
        os.chmod(script, 0o644)
        self.trace.mark()
        code, output = harness.run_program(
            harness.as_nobody(self) + ["/usr/bin/python3", script, write.hex(), read.hex(), DATAGRAM],
            "flood")
        self.assertEqual(code, 0, output)
        results = json.loads(output)
        self.assertEqual(results["refused"], [NO_KEY] * 20)
        self.assertEqual(results["read"], 0)
        # Twenty refusals in a row would have held a guessing user back.
        self.assertLess(results["read_seconds"], 0.5)
        self.assertEqual(status()["queue"]["throttled"], 0)

    def test_python_sees_the_cause_and_the_rule(self):
        write_file(MAIN, "# no reading\ndeny * * read\nallow * * check\n")
        self.start_daemon()
        package = os.path.join(harness.work_dir(), "python")
        if not os.path.exists(package):
            shutil.copytree(os.path.join(SOURCE_DIR, "python", "korvelin"),
                            os.path.join(package, "korvelin"))
            for root, dirs, files in os.walk(package):
                os.chmod(root, 0o755)
                for name in files:
                    os.chmod(os.path.join(root, name), 0o644)
        script = os.path.join(harness.work_dir(), "cause.py")
        with open(script, "w") as f:
            f.write(PYTHON_CLIENT)
        os.chmod(script, 0o644)
        code, output = harness.run_program(
            harness.as_nobody(self) + ["/usr/bin/env", f"PYTHONPATH={package}",
                                       f"KORVELIN_LIBRARY={self.library}", "/usr/bin/python3",
                                       script, str(KEY_A[0]), str(KEY_A[1])], "python")
        self.assertEqual(code, 0, output)
        cause, text = json.loads(output)
        self.assertEqual(cause, "denied")
        self.assertTrue(text.endswith(f": rule {MAIN}:2 decides"), text)

    def test_journal_entry_carries_the_cause_and_the_rule(self):
        write_file(MAIN, "allow * * check\n")
        journal_path = "/run/systemd/journal/socket"
        os.makedirs(os.path.dirname(journal_path), exist_ok=True)
        if os.path.exists(journal_path):
            os.unlink(journal_path)
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        journal.bind(journal_path)
        journal.settimeout(5)
        d = Daemon(name="journal")
        open(d.err, "w").close()
        info = os.stat(d.err)
        d.env = dict(os.environ, KORVELIN_LOG="requests",
                     JOURNAL_STREAM=f"{info.st_dev}:{info.st_ino}")
        d.start()
        try:
            code, output = self.run_operation(NOBODY_USER, KEY_A, "read", DATAGRAM)
            self.assertEqual(code, 18, output)
            entry = ""
            while "KORVELIN_KIND=16\n" not in entry:  # after the start-up pings' entries
                entry = journal.recv(4096).decode()
        finally:
            journal.close()
            os.unlink(journal_path)
        fields = dict(line.split("=", 1) for line in entry.splitlines())
        self.assertEqual(fields["KORVELIN_CAUSE"], "denied")
        self.assertEqual(fields["KORVELIN_RESULT"], str(NO_KEY))
        self.assertEqual(fields["KORVELIN_UID"], str(NOBODY))
        self.assertEqual(fields["KORVELIN_OP"], "2")
        self.assertEqual(fields["KORVELIN_RULE"], "")
        self.assertIn(" stage=18 cause=denied rule=- ", fields["MESSAGE"] + " ")


# As nobody: twenty writes that the policy refuses, then a read it allows,
# timed.
FLOOD_CLIENT = r"""
import json, socket, struct, sys, time
def send(hexed):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("")
    s.settimeout(10)
    s.sendto(bytes.fromhex(hexed), sys.argv[3])
    reply = s.recv(2048)
    s.close()
    return struct.unpack_from("<i", reply)[0]
refused = [send(sys.argv[1]) for _ in range(20)]
start = time.monotonic()
read = send(sys.argv[2])
print(json.dumps({"refused": refused, "read": read, "read_seconds": time.monotonic() - start}))
"""

# As nobody, through the Python package: a read that the policy refuses.
PYTHON_CLIENT = r"""
import json, sys
import korvelin
with korvelin.Client() as client:
    try:
        client.read(korvelin.Key(int(sys.argv[1]), int(sys.argv[2])), 0, 4)
    except korvelin.NoKeyError as e:
        print(json.dumps([e.cause, e.cause_text]))
        sys.exit(0)
sys.exit("the read was not refused")
"""


class ReloadTest(PolicyTestCase):
    def hup(self, d):
        os.kill(d.pid, signal.SIGHUP)

    def test_new_rules_apply_at_once_and_bad_files_keep_the_old(self):
        write_file(MAIN, "allow * * check\n")
        d = self.start_daemon()
        self.assertEqual(self.run_operation(NOBODY_USER, KEY_A, "read", STREAM)[0], 18)
        write_file(MAIN, "allow * * check,read\n")
        self.hup(d)
        # The main loop takes the signal before it can take a datagram.
        code, output = self.run_operation(NOBODY_USER, KEY_A, "read", DATAGRAM)
        self.assertEqual(code, 0, output)
        self.assertTrue(harness.wait_until(
            lambda: "Access policy reloaded: 1 rule from 1 file" in d.output(), 5), d.output())
        loaded = status()["policy"]["loaded_unix"]

        broken = [
            ("syntax", lambda: write_file(MAIN, "allow * * check\nallow everyone\n"),
             f"{MAIN}:2: expected KEYS"),
            ("mode 0666", lambda: write_file(MAIN, "deny * * *\n", 0o666),
             f"{MAIN}: is writable by group or others (mode 0666)"),
            ("symlink", self.symlinked_main, f"{MAIN}: is a symbolic link"),
            ("unknown group", lambda: write_file(DROP_IN_PATH, "deny group:no-such-kv * *\n"),
             f"{DROP_IN_PATH}:1: unknown group 'no-such-kv'"),
        ]
        for name, make, reason in broken:
            clear_policy()
            write_file(MAIN, "allow * * check,read\n")
            make()
            self.hup(d)
            self.assertTrue(harness.wait_until(
                lambda: "the one in force is kept: " + reason in d.output(), 5),
                f"{name}: {d.output()}")
            # Still serving, under the rules in force before.
            code, output = self.run_operation(NOBODY_USER, KEY_A, "read", DATAGRAM)
            self.assertEqual(code, 0, f"{name}: {output}")
            self.assertEqual(self.run_operation(NOBODY_USER, KEY_A, "write", DATAGRAM)[0], 18,
                             name)
            policy = status()["policy"]
            self.assertTrue(policy["reload_error"].startswith(reason), policy)
            self.assertEqual(policy["loaded_unix"], loaded)
        self.assertTrue(harness.alive(d.pid))
        code, shown = self.kvctl_as(0, ["status"])
        self.assertEqual(code, 0, shown)
        self.assertIn("access policy: 1 rule from 1 file, loaded ", shown)
        self.assertRegex(shown, r"access policy not reloaded at .*, the one in force is kept: "
                         + DROP_IN_PATH)
        # Without a file again: everybody, everything; the error is gone.
        clear_policy()
        self.hup(d)
        self.assertEqual(self.run_operation(NOBODY_USER, KEY_A, "write", DATAGRAM)[0], 0)
        self.assertEqual(status()["policy"]["reload_error"], "")

    def symlinked_main(self):
        os.unlink(MAIN)
        target = os.path.join(POLICY_DIR, "elsewhere.conf")
        write_file(target, "allow * * *\n")
        os.symlink(target, MAIN)

    def test_reload_under_a_service_manager(self):
        notify_path = os.path.join(harness.work_dir(), "notify")
        if os.path.exists(notify_path):
            os.unlink(notify_path)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(10)
        try:
            d = Daemon(name="notified", env={"NOTIFY_SOCKET": notify_path})
            pid = harness.spawn(d.argv, d.out, d.err, env=d.env)
            self.assertEqual(notify.recv(4096), b"READY=1")
            while True:  # the key count follows readiness
                if notify.recv(4096).startswith(b"STATUS="):
                    break
            before = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
            os.kill(pid, signal.SIGHUP)
            reloading = notify.recv(4096).decode().split("\n")
            self.assertEqual(reloading[0], "RELOADING=1")
            self.assertTrue(reloading[1].startswith("MONOTONIC_USEC="), reloading)
            usec = int(reloading[1].split("=", 1)[1])
            self.assertGreaterEqual(usec, before)
            self.assertLess(usec, before + 5_000_000)
            self.assertEqual(notify.recv(4096), b"READY=1")
            self.assertTrue(harness.alive(pid))
        finally:
            notify.close()
            os.unlink(notify_path)


class StartTest(PolicyTestCase):
    def test_a_start_with_a_bad_policy_does_not_serve_and_says_why(self):
        cases = [
            (lambda: write_file(MAIN, "allow * * check\npermit * * *\n"),
             f"Access policy refused: {MAIN}:2: expected allow or deny, found 'permit'"),
            (lambda: write_file(MAIN, "allow * * *\n", 0o666),
             f"Access policy refused: {MAIN}: is writable by group or others (mode 0666)"),
        ]
        for make, line in cases:
            clear_policy()
            make()
            d = Daemon(name="refused")
            d.start(expect_serving=False)
            self.assertEqual(os.waitstatus_to_exitcode(d.start_status), 255, d.output())
            self.assertIn(line + "\n", d.output())
            self.assertIn("'kvctl policy check' names every problem", d.output())
            # The refused process may still be on its way out (a sanitized
            # one writes its report first) when the starter has its status.
            self.assertTrue(harness.wait_until(lambda: harness.daemon_pids() == [], 30),
                            harness.daemon_pids())
            self.assertFalse(harness.ping(0.5))


class PolicyCommandTest(PolicyTestCase):
    def test_check_and_explain_judge_the_files_as_the_daemon_does(self):
        scratch = os.path.join(harness.work_dir(), "policies")
        os.makedirs(scratch, exist_ok=True)
        good = os.path.join(scratch, "good.conf")
        write_file(good, f"allow group:{EXTRA} * read\ndeny * * *\n")
        code, output = self.kvctl_as(0, ["policy", "check", good])
        self.assertEqual((code, output), (0, f"{good}: 2 rules\n"))
        bad = {
            "syntax.conf": ("allow * model=3\n", ":1: expected OPERATIONS"),
            "open.conf": ("allow * * *\n", ": is writable by group or others (mode 0666)"),
            "group.conf": ("allow group:no-such-kv * *\n", ":1: unknown group 'no-such-kv'"),
            "link.conf": (None, ": is a symbolic link"),
        }
        for name, (text, reason) in bad.items():
            path = os.path.join(scratch, name)
            if text is None:
                os.symlink(good, path)
            else:
                write_file(path, text, 0o666 if name == "open.conf" else 0o644)
            code, output = self.kvctl_as(0, ["policy", "check", good, path])
            self.assertEqual(code, 1, output)
            self.assertTrue(output.startswith(path + reason), output)
            self.assertEqual(len(output.splitlines()), 1, output)
        # With no file: the daemon's directory, which has none.
        self.assertEqual(self.kvctl_as(0, ["policy", "check"])[0], 0)

        explain = ["policy", "explain", good, "--serial", str(KEY_A[0]), "--model", str(KEY_A[1])]
        code, output = self.kvctl_as(0, explain + ["--user", USER, "--op", "read"])
        self.assertEqual(code, 0, output)
        self.assertIn(f"groups {PRIMARY} ({PRIMARY_GID}), {EXTRA} ({EXTRA_GID})", output)
        self.assertTrue(output.endswith(f"allowed: rule {good}:1 decides\n"), output)
        code, output = self.kvctl_as(0, explain + ["--user", USER, "--op", "3"])
        self.assertEqual(code, 1, output)
        self.assertIn(f"{good}:1: allow group:{EXTRA} * read: does not match: does not name write",
                      output)
        self.assertTrue(output.endswith(f"refused: rule {good}:2 decides\n"), output)
        code, output = self.kvctl_as(0, explain + ["--uid", str(GHOST_UID), "--op", "read"])
        self.assertEqual(code, 1, output)
        self.assertIn("has no passwd entry, so no groups", output)
        # A broken file: its problems, and a status of its own.
        code, output = self.kvctl_as(
            0, ["policy", "explain", os.path.join(scratch, "syntax.conf"), "--uid", "1",
                "--serial", "1", "--model", "1", "--op", "read"])
        self.assertEqual(code, 19, output)
        # Anybody may ask: the files are readable by all.
        code, output = self.kvctl_as(NOBODY, explain + ["--user", "nobody", "--op", "check"])
        self.assertEqual(code, 1, output)


if __name__ == "__main__":
    harness.main()
