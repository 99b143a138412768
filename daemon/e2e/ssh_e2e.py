#!/usr/bin/env python3
"""kvctl on another machine's keys through a real OpenSSH forward of the
stream socket, with README.md's recipe as written: the daemon sees the ssh
login's user. sshd runs on a loopback port with throwaway host and user keys
for a user made for the test in a private layer over /etc (the namespaces of
korvelin-keysim --isolate keep the layer, /run and the processes private)."""

import os
import pwd
import re
import shutil
import signal
import socket
import unittest

import harness
from harness import REAPER, KeysimTestCase, status

KEY = (900000, 3)  # the README's
ABSENT = (900001, 3)
USER = "kvforward"
HOST = "keyhost"  # the README's HOST, named in the client's ssh configuration
SSH_DIR = "/run/kv-ssh"


def sshd_binary():
    for candidate in (shutil.which("sshd"), "/usr/sbin/sshd"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def run(argv, name):
    status, out = harness.run_program(argv, name)
    if status != 0:
        raise AssertionError(f"{' '.join(argv)} exited with {status}:\n{out}")
    return out


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pids_running(binaries):
    """Processes of this run's private PID namespace whose program is one of
    `binaries`: only what this test started."""
    wanted = {os.path.realpath(b) for b in binaries}
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath(f"/proc/{entry}/exe") in wanted and harness.alive(int(entry)):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class SshForwardTest(KeysimTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sshd = sshd_binary()
        if cls.sshd is None:
            raise unittest.SkipTest("sshd is not installed (Debian's openssh-server; "
                                    "scripts/install-deps.sh installs it)")
        cls.ssh = shutil.which("ssh")
        with open("/proc/1/comm") as f:
            # The layer over /etc is mounted in keysim's mount namespace only.
            assert f.read().strip() == "keysim-init", "run under korvelin-keysim --isolate"
        os.makedirs("/run/kv-ssh-etc", mode=0o755)
        run(["/bin/mount", "-t", "tmpfs", "tmpfs", "/run/kv-ssh-etc"], "mount-layer")
        os.makedirs("/run/kv-ssh-etc/upper")
        os.makedirs("/run/kv-ssh-etc/work")
        run(["/bin/mount", "-t", "overlay", "overlay", "-o",
             "lowerdir=/etc,upperdir=/run/kv-ssh-etc/upper,workdir=/run/kv-ssh-etc/work", "/etc"],
            "mount-etc")
        # A password field of "*": no password, and not locked ("!"), which
        # sshd without PAM would refuse even a key for.
        run(["/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent",
             "--shell", "/bin/sh", "--password", "*", USER], "useradd")
        cls.uid = pwd.getpwnam(USER).pw_uid

        os.makedirs(SSH_DIR, mode=0o755)
        os.chmod(SSH_DIR, 0o755)
        keygen = shutil.which("ssh-keygen")
        for name in ("host_key", "user_key"):
            run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", f"{SSH_DIR}/{name}"], name)
        shutil.copy(f"{SSH_DIR}/user_key.pub", f"{SSH_DIR}/authorized_keys")
        os.chmod(f"{SSH_DIR}/authorized_keys", 0o644)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation
        cls.port = free_loopback_port()
        with open(f"{SSH_DIR}/sshd_config", "w") as f:
            f.write(f"""Port {cls.port}
ListenAddress 127.0.0.1
HostKey {SSH_DIR}/host_key
PidFile none
UsePAM no
AuthorizedKeysFile {SSH_DIR}/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers {USER}
AllowStreamLocalForwarding yes
X11Forwarding no
PermitTTY no
""")
        # The client's side: what a user's ~/.ssh/config says about HOST.
        with open(f"{SSH_DIR}/client_config", "w") as f:
            f.write(f"""Host {HOST}
  HostName 127.0.0.1
  Port {cls.port}
  User {USER}
  IdentityFile {SSH_DIR}/user_key
  IdentitiesOnly yes
  UserKnownHostsFile {SSH_DIR}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
""")
        cls.sshd_log = os.path.join(harness.work_dir(), "sshd.log")
        cls.sshd_pid = harness.spawn([cls.sshd, "-D", "-e", "-f", f"{SSH_DIR}/sshd_config"],
                                     cls.sshd_log, cls.sshd_log)

        def listening():
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                return s.connect_ex(("127.0.0.1", cls.port)) == 0
        if not harness.wait_until(listening, 10):
            raise AssertionError("sshd does not listen:\n" + harness.read_text(cls.sshd_log))

    @classmethod
    def tearDownClass(cls):
        for pid in pids_running([cls.sshd, cls.ssh]):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                continue
            REAPER.wait_for(pid, 10)
        REAPER.poll()
        harness.run_program(["/bin/umount", "-l", "/etc"], "umount-etc")

    def end_forwards(self):
        """Ends the connections' sshd processes, and with them the clients'
        forwards."""
        for pid in pids_running([self.ssh]) + [p for p in pids_running([self.sshd])
                                                if p != self.sshd_pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                continue
            REAPER.wait_for(pid, 10)

    def as_remote_user(self, commands, name):
        """Runs `commands` (shell lines) as root of a machine of its own: a
        private /tmp and home, the client configuration that names HOST, kvctl
        on PATH. Returns (exit status, output)."""
        home = pwd.getpwuid(os.getuid()).pw_dir
        script = "\n".join([
            "set -e",
            "mount -t tmpfs tmpfs /tmp",
            f"mount -t tmpfs -o mode=0700 tmpfs {home}",
            f"mkdir -m 0700 {home}/.ssh",
            f"cp {SSH_DIR}/client_config {home}/.ssh/config",
        ] + commands)
        path = harness.bin_dir() + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        return harness.run_program(["/usr/bin/unshare", "-m", "/bin/sh", "-c", script], name,
                                   env={"PATH": path})

    def test_the_readme_recipe_reaches_the_keys_as_the_ssh_login(self):
        self.control.plug(*KEY)
        d = self.start_daemon(env={"KORVELIN_LOG": "requests"})
        recipe = [line.replace(" HOST", " " + HOST)
                  for line in harness.readme_commands("From a container or over ssh")
                  if line.startswith("ssh ") or line.startswith("KORVELIN_DAEMON=")]
        self.assertEqual(len(recipe), 2, recipe)
        kvctl = "KORVELIN_DAEMON=/tmp/k.sock kvctl"
        key = f"--serial {KEY[0]} --model {KEY[1]}"
        # The forward started a second time replaces the socket file.
        status_, out = self.as_remote_user(recipe + recipe + [
            f"{kvctl} write {key} --addr 50 --data 55aa01",
            f"{kvctl} read {key} --addr 50 --bytes 3",
            f"{kvctl} check --serial {ABSENT[0]} --model {ABSENT[1]} || echo absent: $?",
            # With the status socket forwarded beside it, kvctl tells the
            # cause: the daemon's failures of the login, which sent it.
            recipe[0].replace(" -L ", " -L /tmp/status:/var/run/korvelin/status -L ", 1),
            f"{kvctl} check --serial {ABSENT[0]} --model {ABSENT[1]} || echo absent: $?",
        ], "readme-ssh")
        try:
            self.assertEqual(status_, 0, out)
            self.assertEqual(out.splitlines()[:2], ["ok", "ok"], out)
            self.assertIn("\n55aa01\n", out)
            # The plain 20022 (exit status 1) without the status socket,
            # the cause's status (10, no key) with it.
            self.assertEqual(out.count(" [20022]\nabsent: 1\n"), 1, out)
            self.assertEqual(out.count(" [20022]\nabsent: 10\n"), 1, out)
            # The write went to the key, as seen from here.
            result, reply, _ = harness.plain(2, *KEY, addr=50, count=3)
            self.assertEqual(result, 0)
            self.assertEqual(harness.plain_output(reply, 0x1234567)[:3], bytes.fromhex("55aa01"))

            # Every request that came over the forwards is the ssh login's:
            # the checks, the write, the read and the absent key's check.
            # The request log line follows the reply: wait for the read's.
            def logged():
                return [dict(re.findall(r"(\w+)=(\S+)", line))
                        for line in d.errors().splitlines()
                        if line.startswith("request ") and " kind=16 " in line]
            harness.wait_until(lambda: any(f["uid"] == "0" for f in logged()), 5)
            forwarded = logged()
            by_ssh = [(f["serial"], f["op"], f["result"]) for f in forwarded
                      if f["uid"] == str(self.uid)]
            self.assertEqual(by_ssh[:4], [("900000", "1", "0"), ("900000", "1", "0"),
                                          ("900000", "3", "0"), ("900000", "2", "0")], forwarded)
            self.assertEqual(by_ssh.count(("900001", "1", "20022")), 2, forwarded)
            # Root's is only the read from here.
            by_root = [(f["serial"], f["op"], f["result"]) for f in forwarded if f["uid"] == "0"]
            self.assertEqual(by_root, [("900000", "2", "0")], forwarded)
            failures = [f for f in status()["failures"] if f.get("serial") == ABSENT[0]]
            self.assertEqual([f["uid"] for f in failures], [self.uid, self.uid])
        finally:
            self.end_forwards()


if __name__ == "__main__":
    harness.main()
