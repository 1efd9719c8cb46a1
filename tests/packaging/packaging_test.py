#!/usr/bin/env python3
"""The install as an operator does it, from the README: `cmake --install` into a DESTDIR and under another
prefix, the files in their places, programs that find their library beside themselves, the runtime packages
the README names, a build tree that builds only what is installed, the commands in the comments of the example
files as pasted, and the uninstall. The installed unit: its rating by `systemd-analyze security`, and its
ExecStart line run by hand on a fresh state directory the way systemd would run it (VELMORA_HOME set, a notify
socket, the unit's hardening reproduced as far as it can be without systemd: unit_sandbox.py), delivering
through an action of each type, its logs rotated by logrotate with the installed stanza and reopened by the
unit's reload, then stopped with SIGTERM; a TLS agent let in at the packaged security level by the README's
commands alone (a computer group, a setting changed, a reset). Beside it, every script's --help."""

import fcntl
import json
import os
import pwd
import random
import re
import shlex
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unit_sandbox  # noqa: E402

SOURCE = os.environ["VELMORA_SOURCE_DIR"]
BUILD = os.environ["VELMORA_BUILD_DIR"]
SANITIZED = os.environ.get("VELMORA_SANITIZED", "OFF") == "ON"
UNIT = "lib/systemd/system/velmora-collector.service"
PREFIX = "/usr/local"
TEXT_ACTION = "8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10"  # default.reg
SYSLOG_ACTION = "3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c21"  # examples/syslog.reg
MAIL_ACTION = "3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c22"  # examples/email.reg
COLLECTOR_KEY = "HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora"
IMAGE_BYTES = 13200  # an image event's hex dump of some 60 kB


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = destdir
    done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def unit_settings(path):
    """The unit's [Service] settings, each key with its values in order."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def readme_commands(start):
    """The command lines of the README's indented blocks that begin with `start`, without their comments."""
    commands = []
    with open(os.path.join(SOURCE, "README.md")) as f:
        for line in f:
            if line.startswith("    ") and line.strip().startswith(start):
                commands.append(re.sub(r"\s{2,}#\s.*$", "", line.strip()))
    assert commands, f"the README has no command starting with {start!r}"
    return commands


def readme_block(start, whole=False):
    """The README's indented block from its line that begins with `start` on, its lines as they stand; with
    `whole`, the whole block that holds that line."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        if line.startswith("    " + start):
            while whole and i > 0 and lines[i - 1].startswith("    "):
                i -= 1
            block = []
            for following in lines[i:]:
                if not following.startswith("    "):
                    break
                block.append(following[4:])
            return block
    raise AssertionError(f"the README has no block starting with {start!r}")


PORT_CLAIMS = []  # the claims this process holds, open until it ends


def claim_port(port):
    """Whether this process may use `port`: no other test process that picks ports this way holds it. The claim
    is the one the other process tests make (tests/support/free_port.h): a lock on a file named after the port in
    a folder all tests share, held until this process ends and not inherited by what it starts. True also when
    the folder cannot be used: the pick then works without claims."""
    folder = os.path.join(tempfile.gettempdir(), "velmora-test-ports")
    try:
        os.makedirs(folder, 0o777, exist_ok=True)
        claim = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return True
    try:
        fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(claim)
        return False
    PORT_CLAIMS.append(claim)
    return True


def free_port(*kinds):
    """A port free for each of `kinds` (SOCK_STREAM when none is named) on every address, for a process that must
    be told its port before it binds it. It lies outside the kernel's ephemeral range: the tests running beside
    this one get their ports from bind(0) and their outgoing connections' local ports from that range, and one
    of them could take a port this test freed before the collector or a peer binds it."""
    low = 32768  # the kernel's default, when its setting cannot be read
    if read("/proc/sys/net/ipv4/ip_local_port_range").split():
        low = int(read("/proc/sys/net/ipv4/ip_local_port_range").split()[0])
    last = low - 1 if low - 1 > 10000 else 29999
    for _ in range(200):
        port = random.randint(10000, last)
        try:
            for kind in kinds or (socket.SOCK_STREAM,):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(("", port))
        except OSError:
            continue
        if claim_port(port):
            return port
    raise AssertionError("no free port outside the ephemeral range")


def wait_for(condition, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def hex_dump(data):
    """The collector's hex dump of binary data as its syslog line carries it (line breaks become blanks)."""
    out = []
    for i, byte in enumerate(data):
        if i == 0:
            out.append("0000: ")
        out.append("%02X " % byte)
        if (i + 1) % 16 == 0:
            out.append("  " + "              %04X: " % (i + 1))
        elif (i + 1) % 4 == 0:
            out.append(" ")
    return "".join(out)


def installed_elf_files(root):
    return [os.path.join(root, path) for path in
            ["sbin/vl_collector_svc", "bin/velmora-reg", "bin/vl_agent", "lib/libquillnet.so"]]


def event_lines(path):
    """The event log's entries as lines: time, id and message."""
    lines = []
    for line in read(path).splitlines():
        try:
            entry = json.loads(line)
            lines.append(f"{entry['time']} {entry['id']} {entry['message']}")
        except (ValueError, KeyError, TypeError):
            lines.append(line)
    return lines


def holders(port):
    """The system's TCP sockets on `port` (what took it), as `ss` lists them."""
    if shutil.which("ss") is None:
        return ""
    listed = subprocess.run(["ss", "-Htanp"], capture_output=True, text=True).stdout
    return "".join(line + "\n" for line in listed.splitlines() if re.search(rf":{port}\s", line))


def drained(notify):
    """The messages waiting on a notify socket (none once it is closed)."""
    messages = []
    try:
        while True:
            messages.append(notify.recv(4096).decode())
    except OSError:  # nothing more waits (BlockingIOError), or the socket is closed
        pass
    return messages


class CollectorCase(unittest.TestCase):
    """A case whose tests run the collector in folders of their own (self.tmp, removed at the end). When a test
    fails, what the collector said is printed before its folder goes: the event log and the debug log of every
    home it ran in (self.homes), and for each collector the test started (self.services: the process, its
    output file and the messages it sent the service manager) what `systemctl status` and the journal would
    show: its state or exit code, its notifications, and what it wrote to its output."""

    TAIL = 200  # the lines of each log shown

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.PREFIX)
        self.homes = []
        self.services = []

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        known = {id(entry) for entry in result.failures + result.errors}
        try:
            return super().run(result)
        finally:
            # The record follows the test's last failure, where the runner prints it.
            for failures in (result.errors, result.failures):
                new = [i for i, entry in enumerate(failures) if id(entry) not in known]
                if new:
                    test, text = failures[new[-1]]
                    failures[new[-1]] = (test, text + self.collector_record())
                    break
            if getattr(self, "tmp", None):
                shutil.rmtree(self.tmp, True)

    def collector_record(self):
        out = []

        def section(title, lines):
            out.append(f"---- {title}" + (f" (its last {self.TAIL} lines)" if len(lines) > self.TAIL else ""))
            out.extend(lines[-self.TAIL:] or ["(nothing)"])

        for home in dict.fromkeys(getattr(self, "homes", [])):
            for name in ["eventlog/Application.jsonl.1", "eventlog/Application.jsonl"]:
                if os.path.exists(os.path.join(home, name)):
                    section(f"event log {home}/{name}", event_lines(os.path.join(home, name)))
            logs = os.path.join(home, "logs")
            for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
                section(f"debug log {logs}/{name}", read(os.path.join(logs, name)).splitlines())
        for process, output, messages in getattr(self, "services", []):
            code = process.poll()
            state = "running" if code is None else f"exited with code {code}"
            section(f"service {process.args[0]} (pid {process.pid}): {state}; told the service manager",
                    [" ".join(m.split()) for m in messages])
            section(f"its output ({output})", read(output).splitlines())
        if not out:  # no collector ran
            return ""
        return "\n".join(["", "==== what the collector logged"] + out + ["==== end of the collector's record", ""])


class InstallTest(CollectorCase):
    PREFIX = "velmora-install-"

    def install_destdir(self):
        dest = os.path.join(self.tmp, "dest")
        install(PREFIX, dest)
        return dest, dest + PREFIX

    def test_the_logrotate_stanza_reports_a_reload_that_fails_and_leaves_a_stopped_collector_alone(self):
        """The stanza's reload is what makes the collector leave the rotated files: one that fails must fail the
        rotation where logrotate reports it (its timer's status, its exit code), not pass unseen while the collector
        writes on into the rotated file. A stopped collector (the reload then does nothing and succeeds) rotates
        cleanly. The stand-in for systemctl answers as the real one would in each case."""
        stanza = read(os.path.join(SOURCE, "packaging/velmora-collector.logrotate"))
        for name, answer, rotated in [("reload fails", "echo 'Job failed.' >&2; exit 1", False),
                                      ("collector stopped", "exit 0", True)]:
            with self.subTest(name):
                state = os.path.join(self.tmp, name.replace(" ", "-"))
                for log in ["eventlog/Application.jsonl", "logs/vl_collector_svc_1.log"]:
                    os.makedirs(os.path.dirname(os.path.join(state, log)), exist_ok=True)
                    with open(os.path.join(state, log), "w") as f:
                        f.write("a line\n")
                config = os.path.join(state, "logrotate.conf")
                with open(config, "w") as f:
                    f.write(stanza.replace("/var/lib/velmora", state))
                stand_in = os.path.join(state, "bin")
                os.makedirs(stand_in)
                with open(os.path.join(stand_in, "systemctl"), "w") as f:
                    f.write(f'#!/bin/sh\necho "$*" >> {state}/calls\n{answer}\n')
                os.chmod(os.path.join(stand_in, "systemctl"), 0o755)
                done = subprocess.run(["logrotate", "--force", "--state", os.path.join(state, "state"), config],
                                      env={**os.environ, "PATH": stand_in + ":" + os.environ["PATH"]},
                                      capture_output=True, text=True)
                self.assertEqual(read(os.path.join(state, "calls")),
                                 "try-reload-or-restart velmora-collector.service\n")
                self.assertEqual(done.returncode == 0, rotated, done.stdout + done.stderr)
                if not rotated:
                    self.assertIn("Job failed.", done.stderr)
                    self.assertIn("postrotate", done.stderr)

    def test_destdir_install_puts_every_file_in_place(self):
        dest, root = self.install_destdir()
        programs = ["sbin/vl_collector_svc", "bin/velmora-reg", "bin/vl_agent"]
        for path in programs:
            self.assertTrue(os.access(os.path.join(root, path), os.X_OK), path)
        expected = ["lib/libquillnet.so", "share/velmora/default.reg", UNIT, "lib/sysusers.d/velmora.conf",
                    "share/velmora/velmora-collector.logrotate"]
        examples = os.path.join(SOURCE, "packaging/examples")
        if os.path.isdir(examples):
            expected += ["share/velmora/examples/" + name for name in os.listdir(examples)]
        for path in expected:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        with open(os.path.join(root, "lib/sysusers.d/velmora.conf")) as f:
            self.assertRegex(f.read(), r"(?m)^u velmora - ")
        # The README's `systemd-sysusers` makes the user from that file (here into a root of its own).
        users = os.path.join(self.tmp, "users")
        os.makedirs(os.path.join(users, "etc"))
        done = subprocess.run(["systemd-sysusers", "--root", users,
                               os.path.join(root, "lib/sysusers.d/velmora.conf")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(read(os.path.join(users, "etc/passwd")), r"(?m)^velmora:x:\d+:\d+:Velmora collector:"
                                                                   r"/var/lib/velmora:")

        # The programs find the installed library, not the build tree's.
        for path in programs:
            dynamic = subprocess.run(["readelf", "-d", os.path.join(root, path)], capture_output=True,
                                     text=True).stdout
            self.assertIn("Library runpath: [$ORIGIN/../lib]", dynamic, path)
            self.assertNotIn(BUILD, dynamic, path)
            libraries = subprocess.run(["ldd", os.path.join(root, path)], capture_output=True, text=True).stdout
            if "libquillnet.so" in libraries:
                self.assertIn("libquillnet.so => " + root + "/sbin/../lib/libquillnet.so", libraries)

        unit = unit_settings(os.path.join(root, UNIT))
        self.assertEqual(unit["ExecStart"], ["/usr/local/sbin/vl_collector_svc --daemon"])
        self.assertEqual(unit["ExecReload"], ["/bin/kill -HUP $MAINPID"])
        self.assertEqual(unit["Type"], ["notify"])
        self.assertEqual(unit["User"], ["velmora"])
        self.assertEqual(unit["StateDirectory"], ["velmora"])
        self.assertEqual(unit["Environment"], ["VELMORA_HOME=/var/lib/velmora"])
        self.assertNotIn("ReadWritePaths", unit)  # the state directory is all it writes
        # A failure is restarted, but not a start that cannot work (exit code 6): it would only fail again.
        self.assertEqual((unit["Restart"], unit["RestartSec"], unit["RestartPreventExitStatus"]),
                         (["on-failure"], ["5"], ["6"]))

    def test_the_unit_rates_ok_in_systemd_analyze_security_also_with_the_readme_drop_ins(self):
        dest, root = self.install_destdir()
        unit = unit_settings(os.path.join(root, UNIT))
        for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("ProtectHome", "yes"),
                           ("PrivateTmp", "yes"), ("CapabilityBoundingSet", ""), ("PrivateDevices", "yes"),
                           ("ProtectKernelTunables", "yes"), ("ProtectKernelModules", "yes"),
                           ("ProtectKernelLogs", "yes"), ("ProtectControlGroups", "yes"),
                           ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"), ("RestrictNamespaces", "yes"),
                           ("LockPersonality", "yes"), ("MemoryDenyWriteExecute", "yes"),
                           ("SystemCallFilter", "@system-service"), ("UMask", "0027")]:
            self.assertEqual(unit.get(key), [value], key)
        # Every setting is either reproduced when the collector runs below or listed as checked here only.
        known = unit_sandbox.REPRODUCED | unit_sandbox.RUN_BY_CALLER | unit_sandbox.STATIC_ONLY
        self.assertEqual(set(unit) - known, set())
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")

        def exposure():
            done = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--root", dest,
                                   "velmora-collector.service"], capture_output=True, text=True)
            match = re.search(r"Overall exposure level for velmora-collector\.service: (\d+\.\d+) (\w+)",
                              done.stdout)
            self.assertIsNotNone(match, done.stdout + done.stderr)
            return float(match.group(1)), match.group(2), done.stdout

        level, verdict, text = exposure()
        self.assertLessEqual(level, 3.0, text)
        self.assertEqual(verdict, "OK")
        self.assertRegex(text, r"✓ CapabilityBoundingSet=~CAP_NET_\(BIND_SERVICE")
        # The README's drop-ins (a folder outside /var/lib/velmora, a port below 1024) as it writes them.
        drop_ins = [command for command in readme_commands("printf '[Service]")
                    if "/etc/systemd/system/velmora-collector.service.d/" in command]
        self.assertEqual(len(drop_ins), 2, drop_ins)
        os.makedirs(os.path.join(dest, "etc/systemd/system/velmora-collector.service.d"))
        for command in drop_ins:
            subprocess.run(["sh", "-c", command.replace(" /etc/", f" {dest}/etc/")], check=True)
        level, verdict, text = exposure()
        self.assertLessEqual(level, 3.0, text)
        self.assertRegex(text, r"✗ CapabilityBoundingSet=~CAP_NET_\(BIND_SERVICE")

    def test_the_commands_in_the_examples_comments_run_as_pasted(self):
        dest, root = self.install_destdir()
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        env = {**os.environ, "VELMORA_HOME": home, "PATH": root + "/bin:" + os.environ["PATH"]}
        examples = sorted(os.listdir(os.path.join(SOURCE, "packaging/examples")))
        self.assertIn("computer_group.reg", examples)
        for name in examples:
            with self.subTest(example=name):
                with open(os.path.join(SOURCE, "packaging/examples", name)) as f:
                    commands = [line[1:].strip() for line in f if line.startswith(";     velmora-reg ")]
                self.assertEqual(len(commands), 2, commands)
                for command in commands:  # from the checkout, as the comment says
                    done = subprocess.run(["sh", "-c", command], cwd=SOURCE, env=env, capture_output=True,
                                          text=True)
                    self.assertEqual(done.returncode, 0, command + "\n" + done.stdout + done.stderr)
                trigger = subprocess.run(["velmora-reg", "query", COLLECTOR_KEY + "\\Notify", "/v", "trigger"],
                                         env=env, capture_output=True, text=True).stdout
                self.assertRegex(trigger, r"REG_DWORD\s+0x[1-9a-f]", trigger)
        groups = subprocess.run(["velmora-reg", "query", COLLECTOR_KEY + "\\Filtergroups", "/s"], env=env,
                                capture_output=True, text=True)
        for group in ["Workstations", "Servers", "Kiosks"]:
            self.assertIn("Filtergroups\\" + group, groups.stdout, groups.stdout + groups.stderr)
        # The same command unquoted: the shell eats the backslashes, and the error says so.
        done = subprocess.run(["sh", "-c", "velmora-reg add HKLM\\Software\\dorvanesoft\\velmora\\Notify /v trigger "
                               "/t REG_DWORD /d 1 /f"], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn('Invalid key name "HKLMSoftwaredorvanesoftvelmoraNotify": it holds no backslash',
                      done.stderr)
        self.assertIn("single quotes", done.stderr)

    def test_the_installed_settings_files_name_their_installed_paths_and_their_commands_run_as_pasted(self):
        # Under another prefix, and staged below a DESTDIR for /usr/local: each installed .reg file names the
        # folder it was installed in, never the checkout's, and its commands run from any folder.
        prefix = os.path.join(self.tmp, "opt/velmora")
        install(prefix)
        dest, root = self.install_destdir()
        examples = sorted(os.listdir(os.path.join(SOURCE, "packaging/examples")))
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        env = {**os.environ, "VELMORA_HOME": home, "PATH": prefix + "/bin:" + os.environ["PATH"]}
        for name in ["default.reg"] + ["examples/" + name for name in examples]:
            for installed, named in [(prefix, prefix), (root, PREFIX)]:
                with self.subTest(file=name, prefix=named):
                    text = read(os.path.join(installed, "share/velmora", name))
                    self.assertTrue(text.startswith("Windows Registry Editor Version 5.00\n\n;"), text[:80])
                    header = text.split("\n\n")[1]  # the comments at the top
                    self.assertFalse("packaging/" in header or "checkout" in header, header)
                    if named != PREFIX:
                        self.assertNotIn("/usr/local", header)
                    commands = [line[1:].strip() for line in header.split("\n")
                                if line.startswith(";     velmora-reg ")]
                    if name == "default.reg":
                        # What an installed administrator does with it, not what the checkout's script does.
                        self.assertNotIn("scripts/run", header)
                        self.assertIn(f"\n; {named}/share/velmora/examples holds an action of each type.\n",
                                      header)
                        imports = [line[1:].strip() for line in header.split("\n")
                                   if line.startswith(";     VELMORA_HOME=/var/lib/velmora velmora-reg import ")]
                        self.assertEqual(imports, [f"VELMORA_HOME=/var/lib/velmora velmora-reg import "
                                                   f"{named}/share/velmora/default.reg"], header)
                        if named == prefix:
                            done = subprocess.run(["sh", "-c", imports[0].replace("/var/lib/velmora", home)],
                                                  cwd=elsewhere, env=env, capture_output=True, text=True)
                            self.assertEqual(done.returncode, 0, imports[0] + "\n" + done.stdout + done.stderr)
                        continue
                    self.assertEqual(commands[0], f"velmora-reg import {named}/share/velmora/{name}")
                    if named == prefix:
                        for command in commands:
                            done = subprocess.run(["sh", "-c", command], cwd=elsewhere, env=env,
                                                  capture_output=True, text=True)
                            self.assertEqual(done.returncode, 0, command + "\n" + done.stdout + done.stderr)
        groups = subprocess.run(["velmora-reg", "query", COLLECTOR_KEY + "\\Filtergroups", "/s"], env=env,
                                capture_output=True, text=True)
        self.assertIn("Filtergroups\\Kiosks", groups.stdout, groups.stdout + groups.stderr)
        # Everything else in the files is the checkout's, as it stands.
        with open(os.path.join(SOURCE, "packaging/examples/syslog.reg")) as f:
            body = f.read().split("\n\n", 2)[2]
        self.assertTrue(read(os.path.join(prefix, "share/velmora/examples/syslog.reg")).endswith(body))

    def test_an_installed_collector_names_the_installed_default_settings(self):
        dest, root = self.install_destdir()
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        installed = root + "/share/velmora/default.reg"
        env = {**os.environ, "VELMORA_HOME": home}
        done = subprocess.run([root + "/sbin/vl_collector_svc", "--help"], env=env, capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"VELMORA_HOME={home} velmora-reg import {installed}\n", done.stdout)
        self.homes.append(home)
        with open(os.path.join(self.tmp, "err"), "w+") as err:
            collector = subprocess.Popen([root + "/sbin/vl_collector_svc", "--nodaemon"], env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            self.addCleanup(lambda: collector.poll() is None and (collector.kill(), collector.wait()))
            self.services.append((collector, err.name, []))
            self.assertTrue(wait_for(lambda: "waiting for the stop" in read(err.name)), read(err.name))
            collector.send_signal(signal.SIGINT)
            self.assertEqual(collector.wait(timeout=60), 0)
        self.assertIn(f"does not exist. Import the default settings with: VELMORA_HOME={home} velmora-reg "
                      f"import {installed}\n", read(err.name))

    def test_install_under_another_prefix_names_that_prefix_and_systemd_accepts_the_unit(self):
        prefix = os.path.join(self.tmp, "opt/velmora")
        install(prefix)
        unit_path = os.path.join(prefix, UNIT)
        unit = unit_settings(unit_path)
        self.assertEqual(unit["ExecStart"], [prefix + "/sbin/vl_collector_svc --daemon"])
        with open(unit_path) as f:
            self.assertIn(prefix + "/share/velmora/default.reg", f.read())
        done = subprocess.run([prefix + "/bin/velmora-reg", "--help"], capture_output=True, text=True)
        self.assertNotIn("error while loading shared libraries", done.stderr)
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        verify = subprocess.run(["systemd-analyze", "verify", unit_path], capture_output=True, text=True)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

    def test_the_readme_names_the_runtime_package_of_every_library_the_installed_programs_need(self):
        if SANITIZED:
            self.skipTest("a sanitized tree links the sanitizers' libraries, which an install does not")
        dest, root = self.install_destdir()
        lines = readme_commands("apt-get install --no-install-recommends")
        self.assertEqual(len(lines), 1, lines)
        listed = set(lines[0].split()[3:])
        # Real packages, spelt right: installed here, as the build needs them.
        status = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${db:Status-Status}\n", *sorted(listed)],
                                capture_output=True, text=True).stdout
        self.assertEqual(sorted(status.splitlines()), sorted(f"{package} installed" for package in listed))
        needs = {}  # library file -> (program, library name)
        for path in installed_elf_files(root):
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
            self.assertTrue(needed, path)
            resolved = {}
            ldd = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
            for line in ldd.splitlines():
                match = re.match(r"\s*(\S+) => (/\S+)", line) or re.match(r"\s*((/\S+))", line)
                if match:
                    resolved[os.path.basename(match.group(1))] = match.group(2)
            for library in needed:
                self.assertIn(library, resolved, f"{path}: {library} not found")
                if not resolved[library].startswith(dest):  # else the installed component library
                    needs[resolved[library]] = (path, library)
        # dpkg knows a file by the path its package ships it at: /lib or /usr/lib, the link or its target.
        candidates = {}
        for location in needs:
            for candidate in {location, os.path.realpath(location)}:
                for form in [candidate] + ([] if candidate.startswith("/usr/") else ["/usr" + candidate]):
                    candidates[form] = location
        search = subprocess.run(["dpkg", "-S", *sorted(candidates)], capture_output=True, text=True).stdout
        owners = {location: set() for location in needs}
        for line in search.splitlines():
            packages, found = line.split(": ", 1)
            if found in candidates:
                owners[candidates[found]] |= {owner.split(":")[0] for owner in packages.split(", ")}
        for location, (path, library) in sorted(needs.items()):
            self.assertTrue(owners[location], f"{path}: no package holds {location}")
            self.assertTrue(owners[location] & listed,
                            f"{path} needs {library} of {owners[location]}, not in the README's list")

    def test_the_readme_install_tree_builds_only_what_is_installed(self):
        commands = readme_commands("cmake -S . -B build/install")
        self.assertEqual(len(set(commands)), 1, commands)
        arguments = shlex.split(commands[0].split("&&")[0])
        self.assertEqual(arguments[1:5], ["-S", ".", "-B", "build/install"])
        tree = os.path.join(self.tmp, "tree")
        done = subprocess.run(arguments[:2] + [SOURCE] + arguments[3:4] + [tree] + arguments[5:],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        def steps(*targets):
            return set(subprocess.run(["ninja", "-C", tree, "-t", "commands", *targets], capture_output=True,
                                      text=True, check=True).stdout.splitlines())

        everything = steps("all")
        installed = steps("vl_collector_svc", "velmora-reg", "vl_agent", "quillnet")
        self.assertEqual(everything - installed, set())
        # Told by what the steps name, not by the folders they work in (a checkout may be named anything).
        named = [step.replace(SOURCE, "").replace(tree, "") for step in everything]
        self.assertFalse(any("gtest" in step or "benchmark" in step for step in named))
        # Its compiles go through the compiler cache where one is installed, as the other trees' do.
        compiles = [step for step in everything if " -c " in step]
        self.assertTrue(compiles)
        ccache = shutil.which("ccache")
        if ccache is not None:
            launchers = (ccache + " ", os.path.realpath(ccache) + " ")
            bare = [step for step in compiles if not step.startswith(launchers)]
            self.assertFalse(bare, f"{len(bare)} of {len(compiles)} compiles without ccache, e.g. {bare[:1]}")

    def test_uninstall_removes_what_the_install_it_names_placed_after_a_staging_and_says_what_it_leaves(self):
        # The install, then a staging of the same tree under another prefix (for another host): the README's
        # removal takes what the install placed, however the build tree's manifest reads now.
        dest, root = self.install_destdir()
        stage = os.path.join(self.tmp, "stage")
        install("/opt/velmora", stage)
        with open(os.path.join(root, "share/velmora/installed_files.txt")) as f:
            placed = f.read().split()
        self.assertIn(PREFIX + "/sbin/vl_collector_svc", placed)
        self.assertIn(PREFIX + "/share/velmora/installed_files.txt", placed)
        # Something of the operator's own beside the installed files stays.
        os.makedirs(os.path.join(root, "share/other"))
        commands = readme_commands("packaging/uninstall ")
        self.assertEqual(len(commands), 1, commands)
        command = shlex.split(commands[0])

        def uninstall(*arguments, destdir=dest):
            return subprocess.run([os.path.join(SOURCE, command[0]), *arguments], env={**os.environ,
                                  "DESTDIR": destdir}, capture_output=True, text=True)

        # The build tree's manifest lists the staging now: refused where its files are not, nothing removed.
        done = uninstall(BUILD)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(dest + "/opt/velmora/sbin/vl_collector_svc\n", done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertTrue(os.path.exists(os.path.join(root, "sbin/vl_collector_svc")))

        done = uninstall(*command[1:])
        self.assertEqual(done.returncode, 0, done.stderr)
        left = sorted(os.path.relpath(os.path.join(d, f), dest) for d, _, files in os.walk(dest) for f in files)
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(root, "share/velmora")))
        # The prefix's own folders stay, empty or not, as the operator's; those the install made below them go.
        folders = sorted(os.path.relpath(os.path.join(d, f), root) for d, fs, _ in os.walk(root) for f in fs)
        self.assertEqual(folders, ["bin", "lib", "sbin", "share", "share/other"])
        self.assertIn(f"removed {len(placed)} files", done.stdout)
        self.assertIn("the system user velmora", done.stdout)
        self.assertIn("/var/lib/velmora", done.stdout)
        # The staging is untouched, and its own list removes it.
        self.assertTrue(os.path.exists(os.path.join(stage, "opt/velmora/sbin/vl_collector_svc")))
        done = uninstall("/opt/velmora", destdir=stage)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([f for _, _, files in os.walk(stage) for f in files], [])
        # The README's removal of what its own lines placed under /etc beside the install.
        placed_in_etc = [os.path.join(dest, "etc/logrotate.d/velmora-collector"),
                         os.path.join(dest, "etc/systemd/system/velmora-collector.service.d/paths.conf")]
        for path in placed_in_etc:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        for line in readme_commands("rm -f /etc/logrotate.d/velmora-collector"):
            subprocess.run(["sh", "-c", line.replace(" /etc/", f" {dest}/etc/")], check=True)
        for path in placed_in_etc:
            self.assertFalse(os.path.exists(path), path)
        self.assertTrue(os.path.isdir(os.path.join(dest, "etc/systemd/system")))

        for arguments, code in [([], 2), ([os.path.join(self.tmp, "nothing")], 1)]:
            done = subprocess.run([os.path.join(SOURCE, command[0]), *arguments], capture_output=True, text=True)
            self.assertEqual(done.returncode, code, done.stderr)
            self.assertEqual(done.stdout, "")

    def test_uninstall_of_another_prefix_leaves_none_of_its_folders(self):
        # A prefix of its own, not named after the product: the removal takes the folders the install made,
        # the prefix included, and the folder above it stays. A file of the operator's in the prefix keeps
        # the folders that lead to it, and only those.
        opt = os.path.join(self.tmp, "opt")
        prefix = os.path.join(opt, "monitoring")
        for own in [None, "etc/monitoring.conf"]:
            with self.subTest(own=own):
                install(prefix)
                if own is not None:
                    os.makedirs(os.path.dirname(os.path.join(prefix, own)))
                    open(os.path.join(prefix, own), "w").close()
                done = subprocess.run([os.path.join(SOURCE, "packaging/uninstall"), prefix],
                                      env={k: v for k, v in os.environ.items() if k != "DESTDIR"},
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                left = sorted(os.path.relpath(os.path.join(d, f), opt) for d, folders, files in os.walk(opt)
                              for f in folders + files)
                self.assertEqual(left, [] if own is None else ["monitoring", "monitoring/etc", "monitoring/" + own])
                if own is not None:
                    shutil.rmtree(prefix)

    def test_the_readmes_install_under_another_prefix_runs_as_printed_and_its_removal_takes_it_away(self):
        # The README's lines for /opt/velmora, in a root of the test's own (DESTDIR): the tools that know a
        # root are given it (systemd-sysusers, systemctl), the others the paths in it. Only starting the
        # service needs a running systemd.
        root = os.path.join(self.tmp, "root")
        state = os.path.join(self.tmp, "state")
        os.makedirs(os.path.join(root, "etc/logrotate.d"))
        os.makedirs(state)
        block = [re.sub(r"\s{2,}#\s.*$", "", line) for line in readme_block("prefix=")]
        self.assertEqual(block[0], "prefix=/opt/velmora")
        script, skipped = [], []
        for line in block:
            if line in ("systemctl daemon-reload", "systemctl start velmora-collector"):
                skipped.append(line)
                continue
            if line.startswith("systemctl "):
                line = line.replace("systemctl ", 'systemctl --root="$DESTDIR" ', 1)
            else:
                line = line.replace('"$prefix/', '"$DESTDIR$prefix/').replace(" /etc/", ' "$DESTDIR"/etc/')
                line = line.replace("systemd-sysusers ", 'systemd-sysusers --root "$DESTDIR" ', 1)
                line = line.replace("/var/lib/velmora", state).replace("build/install", BUILD)
            script.append(line)
        self.assertEqual(skipped, ["systemctl daemon-reload", "systemctl start velmora-collector"])
        done = subprocess.run(["sh", "-ec", "\n".join(script)], env={**os.environ, "DESTDIR": root},
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, "\n".join(script) + "\n" + done.stdout + done.stderr)
        prefix = root + "/opt/velmora"
        self.assertEqual(unit_settings(os.path.join(prefix, UNIT))["ExecStart"],
                         ["/opt/velmora/sbin/vl_collector_svc --daemon"])
        self.assertRegex(read(os.path.join(root, "etc/passwd")), r"(?m)^velmora:x:\d+:\d+:")
        query = subprocess.run([prefix + "/bin/velmora-reg", "query", COLLECTOR_KEY + "\\collector", "/v",
                                "secure_port"], env={**os.environ, "VELMORA_HOME": state},
                               capture_output=True, text=True)
        self.assertEqual(query.returncode, 0, query.stderr)
        self.assertTrue(os.path.isfile(os.path.join(root, "etc/logrotate.d/velmora-collector")))
        unit_links = ["etc/systemd/system/velmora-collector.service",
                      "etc/systemd/system/multi-user.target.wants/velmora-collector.service"]
        for link in unit_links:
            self.assertEqual(os.readlink(os.path.join(root, link)), "/opt/velmora/" + UNIT)
        # The README's removal for that prefix: the unit's links go with the disable, the files with the list.
        done = subprocess.run(["systemctl", f"--root={root}", "disable", "velmora-collector"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(any(os.path.lexists(os.path.join(root, link)) for link in unit_links))
        done = subprocess.run([os.path.join(SOURCE, "packaging/uninstall"), "/opt/velmora"],
                              env={**os.environ, "DESTDIR": root}, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(os.path.exists(prefix + "/share/velmora"))
        self.assertEqual([f for _, _, files in os.walk(prefix) for f in files], [])


class InstalledUnitCase(CollectorCase):
    """The installed unit's ExecStart, run as systemd runs it under the unit's hardening, on a fresh state
    directory: prepare() installs and imports the settings, start() runs the collector."""

    PREFIX = "velmora-service-"
    # How long a start may take to say whether its listeners listen: a first start makes its certificate,
    # which takes seconds on a busy machine.
    LISTENERS_SECONDS = 180

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)  # the service's user reaches the installed files and the notify socket

    def prepare(self, reg_files, extra_reg=""):
        """Installs into a DESTDIR and imports `reg_files` (below the installed prefix, or absolute) into a fresh
        state directory, as the README says, then the listeners' free ports and `extra_reg`."""
        self.dest = os.path.join(self.tmp, "dest")
        install(PREFIX, self.dest)
        self.root = self.dest + PREFIX
        self.unit = unit_settings(os.path.join(self.root, UNIT))
        self.confine, self.user = unit_sandbox.sandbox(self.unit)
        self.as_user = None
        if self.user is not None:
            user = self.user

            def as_user():
                os.setgroups([])
                os.setresgid(user.pw_gid, user.pw_gid, user.pw_gid)
                os.setresuid(user.pw_uid, user.pw_uid, user.pw_uid)
            self.as_user = as_user
        # A fresh state directory, VELMORA_HOME from the unit pointing at it.
        self.state = os.path.join(self.tmp, "state/velmora")
        os.makedirs(self.state)
        self.homes.append(self.state)
        self.env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "LD_LIBRARY_PATH")}
        self.env["VELMORA_HOME"] = self.state
        self.port, self.tls_port = free_port(), free_port()
        ports = os.path.join(self.tmp, "ports.reg")
        with open(ports, "w") as f:
            f.write("Windows Registry Editor Version 5.00\n\n"
                    f"[{COLLECTOR_KEY}\\collector]\n"
                    f'"plain_port"=dword:{self.port:08x}\n"secure_port"=dword:{self.tls_port:08x}\n\n' + extra_reg)
        for path in reg_files + [ports]:
            done = subprocess.run([self.root + "/bin/velmora-reg", "import", os.path.join(self.root, path)],
                                  env=self.env, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.hand_state_to_user()

    def hand_state_to_user(self):
        """What systemd does with the state directory at the start: it gives it to the unit's user."""
        os.chmod(self.state, int(self.unit["StateDirectoryMode"][0], 8))
        if self.user is not None:
            for folder, folders, files in os.walk(self.state):
                for name in [folder] + [os.path.join(folder, n) for n in folders + files]:
                    os.chown(name, self.user.pw_uid, self.user.pw_gid)

    def start(self, listeners=True):
        """The collector as the unit starts it, with a notify socket; returns once it said READY=1 and, with
        `listeners`, once both listeners said that they listen (event 112 naming the port). A port that was
        taken between the test's pick and the collector's bind (event 111 naming it) is one the test could not
        keep: the collector is started afresh on another free port, and the event printed."""
        for attempt in range(5):
            collector = self.start_once()
            if not listeners:
                return collector
            taken = [name for name in ("port", "tls_port")
                     if self.listener_outcome(collector, getattr(self, name)) == 111]
            if not taken:
                return collector
            sys.stderr.write(f"start {attempt + 1}: a port was taken before the collector bound it, started "
                             "again on another:\n" +
                             "\n".join(line for line in event_lines(self.event_log()) if " 111 " in line) + "\n" +
                             "".join(holders(getattr(self, name)) for name in taken))
            collector.kill()
            collector.wait()
            for name in taken:
                setattr(self, name, free_port())
            self.set_ports()
            # The next start's record only, as a first start's.
            shutil.rmtree(os.path.join(self.state, "eventlog"), True)
            shutil.rmtree(os.path.join(self.state, "logs"), True)
        self.fail("the collector found its ports taken at five starts")

    def event_log(self):
        return os.path.join(self.state, "eventlog/Application.jsonl")

    def listener_events(self, port):
        """The ids of the events that say whether the listener on `port` listens (112) or could not bind (111),
        in order."""
        ids = []
        for line in read(self.event_log()).splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("id") in (111, 112) and entry.get("strings", [])[2:3] == [str(port)]:
                ids.append(entry["id"])
        return ids

    def listener_outcome(self, collector, port, seen=0):
        """What the collector says of its listener on `port` after the first `seen` such events: 112 (it
        listens) or 111 (the port is taken). Fails when it says neither while it runs."""
        said = wait_for(lambda: len(self.listener_events(port)) > seen or collector.poll() is not None,
                        self.LISTENERS_SECONDS)
        events = self.listener_events(port)
        self.assertTrue(said and len(events) > seen,
                        f"the collector did not say whether it listens on port {port}"
                        f" ({'it ended' if collector.poll() is not None else 'it runs'})")
        return events[seen]

    def set_ports(self):
        """The listeners' ports (self.port, self.tls_port) written to the settings, as the service's user."""
        for name, port in [("plain_port", self.port), ("secure_port", self.tls_port)]:
            done = subprocess.run([self.root + "/bin/velmora-reg", "add", COLLECTOR_KEY + "\\collector", "/v", name,
                                   "/t", "REG_DWORD", "/d", str(port), "/f"], env=self.env, capture_output=True,
                                  text=True, preexec_fn=self.as_user)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def start_once(self):
        notify_path = os.path.join(self.tmp, "notify")
        if os.path.exists(notify_path):  # an earlier start's
            os.remove(notify_path)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.notify.close)
        self.notify.bind(notify_path)
        os.chmod(notify_path, 0o777)
        self.notify.setblocking(False)
        self.messages = []
        service_env = dict(self.env, NOTIFY_SOCKET=notify_path)
        if SANITIZED:  # the leak check at the exit stops the threads with ptrace, which the filter refuses
            service_env["ASAN_OPTIONS"] = ":".join(filter(None, [self.env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        command = shlex.split(self.unit["ExecStart"][0])
        command[0] = self.dest + command[0]
        self.out = open(os.path.join(self.tmp, f"out-{len(self.services) + 1}"), "w+")
        self.addCleanup(self.out.close)
        collector = subprocess.Popen(command, env=service_env, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, preexec_fn=self.confine)
        self.services.append((collector, self.out.name, self.messages))
        # What it told the service manager up to its end is kept for the record (before the socket closes).
        notify, messages = self.notify, self.messages
        self.addCleanup(lambda: messages.extend(drained(notify)))
        self.addCleanup(self.end, collector)
        self.assertTrue(wait_for(lambda: self.received("READY=1")), self.messages)
        return collector

    def end(self, collector):
        """A collector a failed test left running is stopped as the service manager stops it, so that its
        logs are complete in the test's record; killed when it does not stop."""
        if collector.poll() is not None:
            return
        collector.send_signal(getattr(signal, self.unit["KillSignal"][0]))
        try:
            collector.wait(timeout=30)
        except subprocess.TimeoutExpired:
            collector.kill()
            collector.wait()

    def received(self, text):
        self.messages.extend(drained(self.notify))
        return any(text in m for m in self.messages)

    @staticmethod
    def listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self, collector):
        collector.send_signal(getattr(signal, self.unit["KillSignal"][0]))
        self.assertEqual(collector.wait(timeout=90), 0)
        self.assertTrue(self.received("STOPPING=1"), self.messages)
        self.out.seek(0)
        self.assertEqual(self.out.read(), "")  # a service writes to its files and the journal only
        self.assertIn("[main] Shutdown complete", read(os.path.join(self.state, "logs/vl_collector_svc_1.log")))


    def start_readme_receiver(self, port=None):
        """The README's receiver as it stands (its port and file pointed at this test), read by Debian's
        rsyslogd in the foreground the way Debian's own configuration reads it: included from a folder, behind
        the local socket's module (a socket of the test's own), on `port` or a free one. Returns its port and
        the file of the lines it stores; self.others is where the system's other messages go,
        self.local_socket its local socket."""
        rsyslogd = "/usr/sbin/rsyslogd"
        if not os.access(rsyslogd, os.X_OK):
            self.skipTest("rsyslogd is not installed")
        if port is None:
            port = free_port(socket.SOCK_STREAM, socket.SOCK_DGRAM)
        stored = os.path.join(self.tmp, "velmora.log")
        self.others = os.path.join(self.tmp, "other.log")
        self.local_socket = os.path.join(self.tmp, "log.sock")
        drop_ins = os.path.join(self.tmp, "rsyslog.d")
        os.makedirs(os.path.join(self.tmp, "rsyslog-spool"))
        os.makedirs(drop_ins)
        with open(os.path.join(drop_ins, "velmora.conf"), "w") as f:
            f.write("\n".join(readme_block('module(load="imudp"', whole=True))
                    .replace('port="514"', f'port="{port}"').replace("/var/log/velmora.log", stored) + "\n")
        config = os.path.join(self.tmp, "rsyslog.conf")
        with open(config, "w") as f:
            f.write(f'module(load="imuxsock" SysSock.Name="{self.local_socket}")\n'
                    f"$WorkDirectory {self.tmp}/rsyslog-spool\n"
                    f"$IncludeConfig {drop_ins}/*.conf\n"
                    f"*.* {self.others}\n")
        self.receiver_errors = os.path.join(self.tmp, "rsyslogd.err")
        errors = open(self.receiver_errors, "w")
        self.addCleanup(errors.close)
        receiver = subprocess.Popen([rsyslogd, "-n", "-f", config, "-i", os.path.join(self.tmp, "rsyslogd.pid")],
                                    stdout=errors, stderr=errors)
        self.addCleanup(lambda: receiver.poll() is None and (receiver.terminate(), receiver.wait()))
        self.assertTrue(wait_for(lambda: self.listening(port)), read(self.receiver_errors))
        return port, stored


class InstalledServiceTest(InstalledUnitCase):
    """The installed unit delivering through an action of each type, its logs rotated."""

    def test_the_installed_unit_runs_the_collector_under_its_hardening_and_its_logs_rotate(self):
        # The defaults and the example actions imported as the README says (with free ports).
        syslog = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(syslog.close)
        syslog.bind(("127.0.0.1", 0))
        mail_dir = os.path.join(self.tmp, "mail")
        os.makedirs(mail_dir)
        mail = subprocess.Popen([os.path.join(SOURCE, "tests/support/smtp_peer.py"), "--folder", mail_dir],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: mail.poll() is None and (mail.terminate(), mail.wait()))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(mail_dir, "port"))), "no mail server")
        self.prepare(["share/velmora/default.reg", "share/velmora/examples/syslog.reg",
                      "share/velmora/examples/email.reg"],
                     f"[{COLLECTOR_KEY}\\Targets\\Events to syslog]\n"
                     f'"SyslogPort"=dword:{syslog.getsockname()[1]:08x}\n\n'
                     f"[{COLLECTOR_KEY}\\Targets\\Events by e-mail]\n"
                     f'"SmtpPort"=dword:{int(read(os.path.join(mail_dir, "port"))):08x}\n'
                     '"polling_interval"=dword:1\n')
        collector = self.start()
        dest, root, state, env, port = self.dest, self.root, self.state, self.env, self.port
        # The TLS listener with the certificate the collector made at its start.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=10) as raw:
            with context.wrap_socket(raw) as tls:
                self.assertIn(tls.version(), ("TLSv1.2", "TLSv1.3"))

        # Three records to each action: a text file, syslog over UDP, a mail.
        for action in [TEXT_ACTION, SYSLOG_ACTION, MAIL_ACTION]:
            done = subprocess.run([root + "/bin/vl_agent", "--connect", f"127.0.0.1:{port}", "--action", action,
                                   "--count", "1", "--events", "3"], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        text_file = os.path.join(state, "events_" + time.strftime("%Y-%m-%d") + ".txt")
        self.assertTrue(wait_for(lambda: len(re.findall(r"(?m)^\d+;", read(text_file))) == 3), read(text_file))
        syslog.settimeout(30)
        lines = [syslog.recv(65536).decode(errors="replace") for _ in range(3)]
        self.assertTrue(all("velmora" in line for line in lines), lines)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(mail_dir, "1.eml"))), os.listdir(mail_dir))
        self.assertIn("Velmora: 3 events from", read(os.path.join(mail_dir, "1.eml")))

        self.rotate_logs_as_the_readme_says(dest, self.unit, state, collector.pid, env, self.as_user)
        self.assertIsNone(collector.poll())

        # The README's removal of old daily output files takes those older than 30 days only.
        old = os.path.join(state, "events_2000-01-01.txt")
        with open(old, "w") as f:
            f.write("old\n")
        os.utime(old, (time.time() - 40 * 86400,) * 2)
        for command in readme_commands("find /var/lib/velmora "):
            subprocess.run(["sh", "-c", command.replace("/var/lib/velmora", state)], check=True)
        self.assertFalse(os.path.exists(old))
        self.assertTrue(os.path.exists(text_file))

        self.stop(collector)

    def test_the_readmes_rsyslog_receiver_stores_every_line_whole_without_its_cr(self):
        # The README's receiver; the installed collector sends it records over UDP (the example action) and
        # TCP (a copy of it), each line ending with CR LF; each envelope opens with an image event whose hex
        # dump makes its line some 60 kB, near the most a datagram holds.
        port, stored = self.start_readme_receiver()
        others, local_socket = self.others, self.local_socket
        tcp_action = "3d5b1c2e-7a40-4f6b-9c1d-2e8f0a6b5c23"
        self.prepare(["share/velmora/default.reg", "share/velmora/examples/syslog.reg"],
                     f"[{COLLECTOR_KEY}\\Targets\\Events to syslog]\n"
                     f'"SyslogPort"=dword:{port:08x}\n\n'
                     f"[{COLLECTOR_KEY}\\Targets\\Events to syslog over TCP]\n"
                     '"type"=dword:00000002\n"Position"=dword:00000003\n"enable"=dword:00000001\n'
                     '"use_collector"=dword:00000001\n"polling_interval"=dword:00000001\n'
                     f'"uuid"="{tcp_action}"\n"SyslogHost"="127.0.0.1"\n"SyslogPort"=dword:{port:08x}\n'
                     '"SyslogPrefix"="velmora $GROUP"\n"SyslogDelimiter"="|"\n"SyslogUseTCP"=dword:00000001\n')
        image = (bytes(range(256)) * 64)[:IMAGE_BYTES]
        with open(os.path.join(self.tmp, "image.png"), "wb") as f:
            f.write(image)
        collector = self.start()
        for action in [SYSLOG_ACTION, tcp_action]:
            done = subprocess.run([self.root + "/bin/vl_agent", "--connect", f"127.0.0.1:{self.port}", "--action",
                                   action, "--count", "1", "--events", "3", "--image",
                                   os.path.join(self.tmp, "image.png")],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(wait_for(lambda: read(stored).count("\n") >= 6), read(stored)[-3000:])
        self.stop(collector)
        # Every record one line, whole: the image's hex dump ends its line (its line breaks become blanks).
        with open(stored, "rb") as f:
            lines = f.read().split(b"\n")[:-1]
        self.assertEqual(len(lines), 6, [line[:120] for line in lines])
        dump = hex_dump(image).encode()
        images = [line for line in lines if line.endswith(b"|" + dump)]
        self.assertEqual(len(images), 2, [(len(line), line[:120], line[-60:]) for line in lines])
        for line in images:
            sent = len(line.split(b" ", 2)[2]) + 2  # as sent: behind the time and the sender, CR LF back on
            self.assertGreaterEqual(sent, 60000)
            self.assertLessEqual(sent, 65507)  # one datagram holds it
        for line in lines:
            # The time it came, the sender, and the line as sent without its CR ("<priority> host:
            # prefix[..."), ending in a blank, as every line whose record has a message.
            self.assertRegex(line, rb"^\S+ 127\.0\.0\.1 <\d+> \S+: velmora [^\r]*ID=\d+")
            self.assertNotIn(b"#015", line)
            self.assertTrue(line.endswith(b" "), line[-40:])
        self.assertNotIn("ID=", read(others))  # the collector's lines stay out of the system's logs
        # The size holds for every input: a long message on the local socket is stored whole where it went.
        message = "L" * 30000
        subprocess.run(["logger", "-u", local_socket, "--size", "40000", "-t", "velmora-test", message],
                       check=True)
        self.assertTrue(wait_for(lambda: "velmora-test" in read(others)), read(self.receiver_errors))
        self.assertTrue(wait_for(lambda: message in read(others), 10), len(read(others)))

    def test_the_readmes_rsyslog_receiver_stores_a_whole_pass_over_udp(self):
        # The example action sends over UDP, a datagram per record, a pass's records one behind the other: the
        # receiver's socket must hold the burst while rsyslogd writes, or the kernel drops what does not fit,
        # unseen by the collector. One envelope of 1000 records is one pass of 1000 datagrams; the README's
        # receiver stores every one.
        if os.geteuid() != 0 and int(read("/proc/sys/net/core/rmem_max") or 0) < 16 << 20:
            self.skipTest("an rsyslogd without root's privileges gets no more buffer than net.core.rmem_max")
        port, stored = self.start_readme_receiver()
        self.prepare(["share/velmora/default.reg", "share/velmora/examples/syslog.reg"],
                     f"[{COLLECTOR_KEY}\\Targets\\Events to syslog]\n"
                     f'"SyslogPort"=dword:{port:08x}\n')
        collector = self.start()
        records = 1000
        done = subprocess.run([self.root + "/bin/vl_agent", "--connect", f"127.0.0.1:{self.port}", "--action",
                               SYSLOG_ACTION, "--count", "1", "--events", str(records)],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # One pass sends them all within a second of their arrival; what rsyslogd took is written soon after.
        self.assertTrue(wait_for(lambda: read(stored).count("\n") == records),
                        f"{read(stored).count(chr(10))} of {records} lines stored\n" + read(self.receiver_errors))
        self.stop(collector)
        with open(stored, "rb") as f:
            numbers = re.findall(rb"-(\d+)\]ID=", f.read())
        self.assertEqual((len(numbers), len(set(numbers))), (records, records))  # each record once

    def test_a_start_that_cannot_work_ends_with_a_code_the_unit_does_not_restart_and_says_so(self):
        # A state directory without settings (removed after the import of the ports): the collector, run as the
        # unit runs it, stops at once. Its exit code is one the unit keeps from its restarts, and the last status
        # line, which systemctl status shows, names that code and the cause.
        self.prepare([])
        for name in os.listdir(self.state):
            if name.startswith("registry.db"):
                os.remove(os.path.join(self.state, name))
        collector = self.start(listeners=False)
        code = collector.wait(timeout=60)
        self.assertNotEqual(code, 0)
        self.assertEqual(self.unit["Restart"], ["on-failure"])  # any other failure is restarted
        self.assertIn(str(code), " ".join(self.unit["RestartPreventExitStatus"]).split())
        self.received("")
        self.assertRegex(self.messages[-1], rf"^STATUS=Stopped \(exit code {code}\)\. The collector could not "
                                            r"start: the settings store .*registry\.db")
        # The stop that follows ends as every stop does, with event 115, after the error.
        events = re.findall(r'"id":(\d+),', read(os.path.join(self.state, "eventlog/Application.jsonl")))
        self.assertEqual(events[-2:], ["170", "115"], events)

    def rotate_logs_as_the_readme_says(self, dest, unit, state, pid, env, as_user):
        """logrotate with the installed stanza, copied as the README says: both logs are moved away and the
        unit's reload (here its ExecReload run by a stand-in for systemctl) makes the collector reopen them."""
        os.makedirs(os.path.join(dest, "etc/logrotate.d"))  # as the logrotate package has it
        for command in readme_commands("install -m 0644 /usr/local/share/velmora/"):
            subprocess.run(shlex.split(command.replace(" /usr/local/", f" {dest}/usr/local/")
                                       .replace(" /etc/", f" {dest}/etc/")), check=True)
        stanza = read(os.path.join(dest, "etc/logrotate.d/velmora-collector"))
        self.assertIn("systemctl try-reload-or-restart velmora-collector.service", stanza)
        config = os.path.join(self.tmp, "logrotate.conf")
        with open(config, "w") as f:
            f.write(stanza.replace("/var/lib/velmora", state))
        stand_in = os.path.join(self.tmp, "bin")
        os.makedirs(stand_in)
        calls = os.path.join(self.tmp, "systemctl.calls")
        reload_command = unit["ExecReload"][0].replace("$MAINPID", str(pid))
        with open(os.path.join(stand_in, "systemctl"), "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >> {calls}\n'
                    f'[ "$1 $2" = "try-reload-or-restart velmora-collector.service" ] && exec {reload_command}\n'
                    'exit 1\n')
        os.chmod(os.path.join(stand_in, "systemctl"), 0o755)

        debug_log = os.path.join(state, "logs/vl_collector_svc_1.log")
        event_log = os.path.join(state, "eventlog/Application.jsonl")
        # The debug log is written once a second: logrotate leaves a file still empty alone (notifempty).
        self.assertTrue(wait_for(lambda: "[mainServiceRoutine] start" in read(debug_log)), read(debug_log))
        stand_in_path = stand_in + ":" + os.environ["PATH"]
        done = subprocess.run(["logrotate", "--force", "--state", os.path.join(self.tmp, "logrotate.state"),
                               config], env={**os.environ, "PATH": stand_in_path}, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(read(calls), "try-reload-or-restart velmora-collector.service\n")
        self.assertIn("[main] Start service now", read(debug_log + ".1"))
        self.assertIn('"id":112,', read(event_log + ".1"))
        self.assertTrue(wait_for(lambda: "] Log file reopened: " + debug_log in read(debug_log), 10),
                        read(debug_log + ".1")[-2000:])
        rotated = read(debug_log + ".1"), read(event_log + ".1")

        # A change of the settings after the rotation shows in the new files only.
        done = subprocess.run([dest + PREFIX + "/bin/velmora-reg", "add", COLLECTOR_KEY + "\\Notify", "/v",
                               "trigger", "/t", "REG_DWORD", "/d", "1", "/f"], env=env, capture_output=True,
                              text=True, preexec_fn=as_user)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(wait_for(lambda: '"id":100,' in read(event_log)), read(event_log))
        self.assertTrue(wait_for(lambda: "Configuration changed, toggle daemons" in read(debug_log)),
                        read(debug_log))
        self.assertEqual((read(debug_log + ".1"), read(event_log + ".1")), rotated)
        for path in [debug_log, event_log]:
            mode = os.stat(path)
            self.assertEqual(stat.S_IMODE(mode.st_mode) & 0o007, 0, path)  # UMask=0027: nothing for others
            if as_user is not None:
                self.assertEqual(mode.st_uid, pwd.getpwnam("nobody").pw_uid, path)  # made by the service


class BackupRestoreTest(InstalledUnitCase):
    """The README's backup of the installed collector and its restore on a new machine (another state directory,
    the old one gone), its commands run as printed with this test's paths: the records a syslog receiver that was
    down left waiting arrive once it is up on the new machine; with nothing waiting the restored collector goes
    on delivering. Every record arrives once, through the README's rsyslog receiver over TCP."""

    def readme_lines(self, start, home):
        """The README's command line that begins with `start`, for this test's state directory `home`, archive
        and unit user (the test's own user without root)."""
        lines = readme_commands(start)
        self.assertEqual(len(lines), 1, lines)
        line = lines[0].replace("/var/lib/velmora", home)
        line = line.replace("/root/velmora-backup.tar.gz", os.path.join(self.tmp, "velmora-backup.tar.gz"))
        return line.replace("id -u velmora", f"id -u {self.user.pw_name}" if self.user is not None else "id -u")

    @staticmethod
    def holds_records(backup_file):
        return os.path.exists(backup_file) and os.path.getsize(backup_file) > 0

    def run_line(self, line):
        done = subprocess.run(["sh", "-ec", line], cwd=self.tmp, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, line + "\n" + done.stdout + done.stderr)

    def send(self, first_time):
        """Ten records in one envelope to the syslog action; vl_agent checks that they are acknowledged."""
        done = subprocess.run([self.root + "/bin/vl_agent", "--connect", f"127.0.0.1:{self.port}", "--action",
                               SYSLOG_ACTION, "--count", "1", "--events", "10", "--time", str(first_time)],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def back_up_and_restore(self, receiver_down):
        port = free_port(socket.SOCK_STREAM, socket.SOCK_DGRAM)  # the README's receiver takes both
        self.prepare(["share/velmora/default.reg", "share/velmora/examples/syslog.reg"],
                     f"[{COLLECTOR_KEY}\\Targets\\Events to syslog]\n"
                     f'"SyslogPort"=dword:{port:08x}\n"SyslogUseTCP"=dword:00000001\n'
                     '"polling_interval"=dword:00000001\n')
        stored = None if receiver_down else self.start_readme_receiver(port)[1]
        collector = self.start()
        self.send(1704067200)
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as garbage:
            garbage.sendall(b"G" * 64)  # no frame: dumped to the temporary folder
        debug_log = os.path.join(self.state, "logs/vl_collector_svc_1.log")
        if receiver_down:
            self.assertTrue(wait_for(lambda: "Unable to connect to action" in read(debug_log)),
                            read(debug_log)[-3000:])
        else:
            self.assertTrue(wait_for(lambda: read(stored).count("\n") == 10), read(stored))
        self.assertTrue(wait_for(lambda: any(name.endswith(".dump") for name in
                                             os.listdir(os.path.join(self.state, "temp/collector")))))
        self.stop(collector)
        waiting = os.path.join("temp/collector", f"action_backup_{SYSLOG_ACTION}.tmp")
        self.assertEqual(self.holds_records(os.path.join(self.state, waiting)), receiver_down)

        # The README's backup (the collector is stopped already), then the old machine is gone.
        block = readme_block("(umask 077 && tar -C /var/lib/velmora -czpf", whole=True)
        self.assertEqual([block[0], block[2]],
                         ["systemctl stop velmora-collector", "systemctl start velmora-collector"])
        self.run_line(self.readme_lines("(umask 077 && tar -C /var/lib/velmora -czpf", self.state))
        shutil.rmtree(self.state)
        with tarfile.open(os.path.join(self.tmp, "velmora-backup.tar.gz")) as archive:
            archived = archive.getnames()

        # The README's restore into the new machine's state directory, before the collector's first start there.
        self.state = os.path.join(self.tmp, "new-machine/velmora")
        self.homes.append(self.state)
        self.env["VELMORA_HOME"] = self.state
        self.run_line(self.readme_lines("mkdir -p /var/lib/velmora && tar -C /var/lib/velmora -xzpf", self.state))
        restored = os.path.join(self.state, waiting)
        # As the stop left it, checked once the records had their chance to arrive: the service user's, for it
        # alone.
        as_restored = os.stat(restored) if self.holds_records(restored) else None
        if receiver_down:
            stored = self.start_readme_receiver(port)[1]
        self.hand_state_to_user()
        collector = self.start()
        self.send(1704153600)  # a day later: other lines than the first ten
        self.assertTrue(wait_for(lambda: read(stored).count("\n") >= 20),
                        f"{read(stored).count(chr(10))} of 20 lines stored\n" + read(stored)[-2000:])
        self.stop(collector)
        if receiver_down:
            self.assertIn(waiting, archived)
        self.assertEqual([name for name in archived if name.endswith(".dump")], [])  # what no one replays
        self.assertEqual(as_restored is not None, receiver_down)
        if as_restored is not None:
            self.assertEqual(stat.S_IMODE(as_restored.st_mode), 0o600)
            self.assertEqual(as_restored.st_uid, self.user.pw_uid if self.user is not None else os.getuid())
        # Each record once: the lines as sent, behind the time they came and the sender.
        with open(stored, "rb") as f:
            lines = [line.split(b" ", 2)[2] for line in f.read().split(b"\n")[:-1]]
        self.assertEqual((len(lines), len(set(lines))), (20, 20), lines)
        self.assertFalse(self.holds_records(restored))  # replayed, and nothing left waiting

    def test_the_records_waiting_for_a_receiver_that_was_down_arrive_after_the_restore(self):
        self.back_up_and_restore(receiver_down=True)

    def test_a_collector_with_nothing_waiting_goes_on_delivering_after_the_restore(self):
        self.back_up_and_restore(receiver_down=False)


class AgentAdmissionTest(InstalledUnitCase):
    """A TLS agent on a fresh install at the packaged security level, let in by the README's commands alone: a
    computer group, a reset of one agent's secret, a setting changed. The commands run as the README has them,
    as root on a machine without sudo, with its paths and ports pointed at this test's install and its
    `runuser -u velmora` becoming the unit's user here."""

    RUNUSER = "runuser -u velmora -- "

    def as_here(self, lines):
        """README lines with this test's state directory, TLS port and unit user in place of the packaged ones
        (without root there is no other user to become: the commands then run as the test's own)."""
        text = "\n".join(lines).replace("/var/lib/velmora", self.state)
        text = text.replace(self.RUNUSER, f"runuser -u {self.user.pw_name} -- " if self.user is not None else "")
        return text.replace("127.0.0.1:5001", f"127.0.0.1:{self.tls_port}")

    def run_shell(self, script):
        return subprocess.run(["sh", "-ec", script], cwd=self.tmp, env=self.shell_env, capture_output=True,
                              text=True, timeout=60)

    def run_readme_block(self, start):
        # Its "trigger" is the time in seconds: a change in the same second as the last would not count.
        time.sleep(1.1)
        script = self.as_here(readme_block(start))
        done = self.run_shell(script)
        self.assertEqual(done.returncode, 0, script + "\n" + done.stdout + done.stderr)

    def events(self, event_id):
        return read(os.path.join(self.state, "eventlog/Application.jsonl")).count(f'"id":{event_id},')

    def authenticate(self, host, uuid, secret, hold=False):
        """The authentication line over TLS (Python's ssl module, trusting only the collector's certificate);
        the reply. With `hold` the connection stays open (closed at the test's end)."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.load_verify_locations(os.path.join(self.tmp, "collector.pem"))
        raw = socket.create_connection(("127.0.0.1", self.tls_port), timeout=10)
        tls = context.wrap_socket(raw)
        tls.sendall(f"{host}:{uuid}:{secret}".encode())
        reply = b""
        while len(reply) < 13 and not reply.endswith(b"\n"):
            piece = tls.recv(13 - len(reply))
            if not piece:
                break
            reply += piece
        if hold:
            self.addCleanup(tls.close)
        else:
            tls.close()
        return reply.decode()

    def start_with_the_readmes_certificate(self):
        """The collector installed with the packaged settings and started; the README's command has taken its
        certificate. Returns the collector and the README's agent command."""
        self.prepare(["share/velmora/default.reg"])
        # A bare Debian has no sudo: a stand-in that fails as a missing command does, ahead of any sudo here.
        stand_in = os.path.join(self.tmp, "bin")
        os.makedirs(stand_in)
        with open(os.path.join(stand_in, "sudo"), "w") as f:
            f.write('#!/bin/sh\necho "sudo: command not found" >&2\nexit 127\n')
        os.chmod(os.path.join(stand_in, "sudo"), 0o755)
        self.shell_env = dict(self.env, PATH=f"{stand_in}:{self.root}/bin:{os.environ['PATH']}")
        del self.shell_env["VELMORA_HOME"]  # the README's commands name it
        collector = self.start()
        # The README's agent: the collector's certificate taken, then three records sent over TLS.
        take_certificate, agent = readme_block("openssl s_client -connect 127.0.0.1:5001")
        done = self.run_shell(self.as_here([take_certificate]))
        self.assertEqual((done.returncode, done.stderr), (0, ""))  # quiet: the self-signed chain is no error here
        self.assertIn("BEGIN CERTIFICATE", read(os.path.join(self.tmp, "collector.pem")))
        self.assertIn("--host wks-042", agent)
        return collector, agent

    def test_a_tls_agent_gets_in_by_the_readmes_commands_at_the_packaged_security_level(self):
        # Every command the README gives runs as root on a bare Debian, which has no sudo.
        with open(os.path.join(SOURCE, "README.md")) as f:
            self.assertEqual([line for line in f if re.match(r" {4}\S.*\bsudo ", line)], [])
        collector, agent = self.start_with_the_readmes_certificate()

        def agent_gets_in():
            return self.run_shell(self.as_here([agent])).returncode == 0

        text_file = os.path.join(self.state, "events_" + time.strftime("%Y-%m-%d") + ".txt")
        # The packaged level (1) with no computer group: refused, event 118.
        self.assertFalse(agent_gets_in())
        self.assertTrue(wait_for(lambda: self.events(118) >= 1), read(text_file))
        self.assertEqual(read(text_file), "")

        # The README's computer group: the agent of "wks-042" gets in and its records arrive.
        self.run_readme_block("group='HKLM\\Software\\dorvanesoft\\velmora\\Filtergroups\\")
        self.assertTrue(wait_for(agent_gets_in), read(os.path.join(self.state, "eventlog/Application.jsonl")))
        self.assertTrue(wait_for(lambda: len(re.findall(r"(?m)^\d+;", read(text_file))) == 3), read(text_file))

        # The README's reset of one agent, its block run as printed: the agent above, connected again while the
        # reset is read, is re-initialised. Its uuid then keeps the next secret it presents, here a new one, and
        # the one it had is refused (event 119).
        refused = self.events(119)
        self.run_readme_block("vl_agent --connect 127.0.0.1:5001 --tls --tls-cert collector.pem --host wks-042 "
                              f"--action {TEXT_ACTION} --events 1 --count 20 ")
        self.assertTrue(wait_for(lambda: len(re.findall(r"(?m)^\d+;", read(text_file))) == 23), read(text_file))
        debug_log = os.path.join(self.state, "logs/vl_collector_svc_1.log")
        self.assertTrue(wait_for(lambda: "Shared secrets cached after" in read(debug_log)), read(debug_log)[-3000:])
        # The three lines come in this order from the thread that reads the reset; other threads (the listeners
        # reading the same settings change) may write lines between them.
        reset = re.search(r"Host Id to reset: (\S*)\n(?:.*\n)*?.*Shared secrets cached before: (\d+)\n"
                          r"(?:.*\n)*?.*Shared secrets cached after: (\d+)\n", read(debug_log))
        self.assertIsNotNone(reset, read(debug_log)[-3000:])
        uuid, before, after = reset.group(1), int(reset.group(2)), int(reset.group(3))
        self.assertRegex(uuid, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(after, before - 1)
        old, new = "o" * 64, "n" * 64  # the agent's own secret is neither
        self.assertEqual(self.authenticate("wks-042", uuid, new), "AUTH_SUCCESS\n")
        self.assertEqual(self.authenticate("wks-042", uuid, old), "AUTH_ERROR\n")
        self.assertTrue(wait_for(lambda: self.events(119) == refused + 1))
        # The README's reset of every agent, whether connected or not: the agent's next secret, a new one, is kept.
        self.run_readme_block("runuser -u velmora -- env VELMORA_HOME=/var/lib/velmora velmora-reg add "
                              "'HKLM\\Software\\dorvanesoft\\velmora\\collector' /v reset_shared_secrets ")
        self.assertTrue(wait_for(lambda: self.events(121) >= 1))
        self.assertEqual(self.authenticate("wks-042", uuid, old), "AUTH_SUCCESS\n")
        self.assertEqual(self.authenticate("wks-042", uuid, new), "AUTH_ERROR\n")

        # The README's setting changed, level 0: an agent whose host is in no group gets in on its secret alone.
        other = "5e1a0001-aaaa-4bbb-8ccc-0000000000a2"
        self.assertEqual(self.authenticate("in-no-group", other, "s" * 64), "AUTH_ERROR\n")
        self.run_readme_block(self.RUNUSER + "env VELMORA_HOME=/var/lib/velmora velmora-reg add "
                              "'HKLM\\Software\\dorvanesoft\\velmora\\collector' /v security_level")
        self.assertTrue(wait_for(lambda: self.authenticate("in-no-group", other, "s" * 64) == "AUTH_SUCCESS\n"))
        self.stop(collector)

    def test_a_removal_or_a_blocked_network_leaves_open_connections_up_until_the_readmes_restart_ends_them(self):
        # An agent of the README's group connected over TLS when its host is taken out of the groups, and a
        # clear-text agent connected from 127.0.0.2 when that address is blocked: both connections stay up, their
        # next frames are acknowledged and delivered, while a new connection from the blocked address is closed
        # at once. The README's restart of the TLS listener ends both connections (the clear-text listener
        # restarts with it), and the TLS agent is refused when it comes back (level 1, event 118).
        collector, agent = self.start_with_the_readmes_certificate()
        self.run_readme_block("group='HKLM\\Software\\dorvanesoft\\velmora\\Filtergroups\\")
        frames = []
        for host, sequence in [("wks-042", 1), ("wks-plain", 1), ("wks-plain", 2)]:
            frames.append(os.path.join(self.tmp, f"frame-{host}-{sequence}"))
            done = subprocess.run([self.root + "/bin/vl_agent", "--host", host, "--action", TEXT_ACTION, "--events",
                                   "3", "--sequence", str(sequence), "--out", frames[-1]], capture_output=True,
                                  text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
        frame = frames[0]

        def plain_connection():
            raw = socket.socket()
            self.addCleanup(raw.close)
            raw.settimeout(30)
            raw.bind(("127.0.0.2", 0))
            raw.connect(("127.0.0.1", self.port))
            return raw

        def delivered(connection, path):
            with open(path, "rb") as f:
                connection.sendall(f.read())
            return connection.recv(64)

        plain = plain_connection()
        self.assertRegex(delivered(plain, frames[1]), rb"^1:\d+\n$")
        text_file = os.path.join(self.state, "events_" + time.strftime("%Y-%m-%d") + ".txt")
        self.assertTrue(wait_for(lambda: len(re.findall(r"(?m)^\d+;", read(text_file))) == 3), read(text_file))
        uuid, secret = "5e1a0001-aaaa-4bbb-8ccc-0000000000b1", "k" * 64
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.load_verify_locations(os.path.join(self.tmp, "collector.pem"))
        held = None

        def admitted():
            nonlocal held
            tls = context.wrap_socket(socket.create_connection(("127.0.0.1", self.tls_port), timeout=30))
            tls.sendall(f"wks-042:{uuid}:{secret}".encode())
            reply = b""
            while not reply.endswith(b"\n") and (piece := tls.recv(13 - len(reply))):
                reply += piece
            if reply == b"AUTH_SUCCESS\n":
                held = tls
                return True
            tls.close()
            return False

        def closed(connection):
            try:
                return connection.recv(64) == b""
            except TimeoutError:
                return False
            except OSError:  # a reset, or the TLS layer's word for one
                return True

        def newcomer_refused():
            newcomer = plain_connection()
            newcomer.settimeout(1)
            refused = closed(newcomer)
            newcomer.close()
            return refused

        self.assertTrue(wait_for(admitted))  # once the group is read
        self.addCleanup(held.close)
        debug_log = os.path.join(self.state, "logs/vl_collector_svc_1.log")
        group = "HKLM\\Software\\dorvanesoft\\velmora\\Filtergroups\\Windows servers"
        time.sleep(1.1)  # a new "trigger" value: the time in seconds, as the README's commands write it
        removal = f"{self.RUNUSER}env VELMORA_HOME=/var/lib/velmora velmora-reg delete '{group}' /f"
        block = (f"{self.RUNUSER}env VELMORA_HOME=/var/lib/velmora velmora-reg add "
                 "'HKLM\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks_blocked' /v lab /d 127.0.0.2 /f")
        trigger = readme_commands(self.RUNUSER + "env VELMORA_HOME=/var/lib/velmora velmora-reg add "
                                  "'HKLM\\Software\\dorvanesoft\\velmora\\Notify' /v trigger")[0]
        done = self.run_shell(self.as_here([removal, block, trigger]))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(wait_for(lambda: "Erase(d) shared secret for host uuid: " + uuid in read(debug_log)),
                        read(debug_log)[-3000:])
        self.assertTrue(wait_for(newcomer_refused))  # once the clear-text listener has read the change
        self.assertRegex(delivered(held, frame), rb"^1:\d+\n$")  # acknowledged
        self.assertRegex(delivered(plain, frames[2]), rb"^2:\d+\n$")
        self.assertTrue(wait_for(lambda: len(re.findall(r"(?m)^\d+;", read(text_file))) == 9), read(text_file))

        refused = self.events(118)
        listened = len(self.listener_events(self.tls_port))
        self.run_readme_block(self.RUNUSER + "env VELMORA_HOME=/var/lib/velmora velmora-reg add "
                              "'HKLM\\Software\\dorvanesoft\\velmora\\collector' /v secure_enable /t REG_DWORD "
                              "/d 0")
        self.assertTrue(closed(held))  # by the listener's stop (the socket's time-out is 30 s)
        self.assertTrue(closed(plain))
        self.assertEqual(self.listener_outcome(collector, self.tls_port, listened), 112)
        self.assertEqual(self.authenticate("wks-042", uuid, secret), "AUTH_ERROR\n")
        self.assertTrue(wait_for(lambda: self.events(118) == refused + 1))
        self.stop(collector)


class ScriptHelpTest(unittest.TestCase):
    SCRIPTS = ["scripts/setup", "scripts/build", "scripts/test", "scripts/run", "scripts/check_includes.py",
               "bench/listener_e2e.sh", "bench/smtp_e2e.sh", "bench/independent_sender.py",
               "bench/idle_tls_memory.sh", "bench/tls_admission.sh", "packaging/uninstall", ".ci/run"]

    def test_every_script_is_listed_here(self):
        found = set()
        for folder in ["scripts", "bench", "packaging", ".ci"]:
            for name in os.listdir(os.path.join(SOURCE, folder)):
                path = os.path.join(folder, name)
                if os.path.isfile(os.path.join(SOURCE, path)) and os.access(os.path.join(SOURCE, path), os.X_OK):
                    found.add(path)
        self.assertEqual(found, set(self.SCRIPTS))

    def test_the_readme_names_what_answers_help_and_only_that(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = " ".join(f.read().split())
        sentence = readme[readme.index("These answer `--help`"):readme.index("not meant to be run on their own.")]
        named = set(re.findall(r"`([\w./-]+)`", sentence))
        for script in self.SCRIPTS:
            if not script.startswith("scripts/"):  # "every script in `scripts/`"
                self.assertIn(script, named)
        self.assertIn("scripts/", named)
        helpers = {"bench/" + name for name in os.listdir(os.path.join(SOURCE, "bench"))
                   if re.search(r"\.(sh|py)$", name)} - set(self.SCRIPTS)
        self.assertTrue(helpers)
        self.assertEqual(named & helpers, set())
        self.assertEqual({name for name in named if name.startswith("bench/") and name != "bench/"},
                         {script for script in self.SCRIPTS if script.startswith("bench/")})

    def run_with_stand_ins(self, script, *arguments):
        """The script run with stand-ins for every command it could start its work with, each call written
        down; the finished process and the calls."""
        if not hasattr(self, "stand_ins"):
            self.stand_ins = tempfile.mkdtemp(prefix="velmora-help-")
            self.addCleanup(shutil.rmtree, self.stand_ins, True)
            for command in ["apt-get", "dpkg-query", "sudo", "cmake", "ctest", "ninja", "rsyslogd", "mktemp",
                            "chrt", "python3"]:
                with open(os.path.join(self.stand_ins, command), "w") as f:
                    f.write(f'#!/bin/sh\necho "{command} $*" >> {self.stand_ins}/calls\nexit 1\n')
                os.chmod(os.path.join(self.stand_ins, command), 0o755)
        calls = os.path.join(self.stand_ins, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        command = [os.path.join(SOURCE, script), *arguments]
        if script.endswith(".py"):  # its own interpreter: the stand-in python3 is for what it would start
            command.insert(0, sys.executable)
        done = subprocess.run(command, capture_output=True, text=True, timeout=20,
                              env={**os.environ, "PATH": self.stand_ins + ":" + os.environ["PATH"]})
        return done, read(calls)

    def test_help_prints_the_usage_and_exits_0_without_doing_anything(self):
        for script in self.SCRIPTS:
            for option in ["--help", "-h"]:
                with self.subTest(script=script, option=option):
                    done, calls = self.run_with_stand_ins(script, option)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertRegex(done.stdout, r"(?im)^usage: \S*" + re.escape(os.path.basename(script)))
                    self.assertEqual(done.stderr, "")
                    self.assertEqual(calls, "")
                    self.assertNotRegex(done.stdout, re.compile("^run:", re.M))

    def test_an_unknown_argument_prints_the_usage_and_exits_2_without_doing_anything(self):
        # Every script, the mistyped option first; and where a script takes arguments, behind a good one.
        cases = [(script, ["--bogus"]) for script in self.SCRIPTS] + [
            ("scripts/build", ["release", "--bogus"]), ("scripts/build", ["release", "vl_agent", "--configure"]),
            ("packaging/uninstall", ["build/install", "--bogus"]), ("bench/listener_e2e.sh", ["--check", "--bogus"]),
            ("bench/listener_e2e.sh", ["build/release", "--quick"]), ("bench/smtp_e2e.sh", ["build/release", "-5"])]
        usages = {}
        for script, arguments in cases:
            with self.subTest(script=script, arguments=arguments):
                if script not in usages:
                    usages[script] = self.run_with_stand_ins(script, "--help")[0].stdout
                done, calls = self.run_with_stand_ins(script, *arguments)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertRegex(done.stderr, r"(?im)^usage: \S*" + re.escape(os.path.basename(script)))
                self.assertIn(usages[script], done.stderr)  # the usage whole, as --help prints it
                self.assertEqual(done.stdout, "")
                self.assertEqual(calls, "")


if __name__ == "__main__":
    unittest.main()
