#!/usr/bin/env python3
"""The install as an operator does it: `cmake --install` into a DESTDIR and under another prefix, the files in
their places, programs that find their library beside themselves, and the installed unit's ExecStart line run
by hand on a fresh state directory the way systemd would run it (VELMORA_HOME set, a notify socket), then
stopped with SIGTERM. Beside it, `scripts/run --help`."""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ["VELMORA_SOURCE_DIR"]
BUILD = os.environ["VELMORA_BUILD_DIR"]
UNIT = "lib/systemd/system/velmora-collector.service"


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_destdir_install_puts_every_file_in_place_and_the_unit_starts_the_collector(self):
        dest = os.path.join(self.tmp, "dest")
        install("/usr/local", dest)
        root = dest + "/usr/local"
        programs = ["sbin/vl_collector_svc", "bin/velmora-reg", "bin/vl_agent"]
        for path in programs:
            self.assertTrue(os.access(os.path.join(root, path), os.X_OK), path)
        expected = ["lib/libquillnet.so", "share/velmora/default.reg", UNIT, "lib/sysusers.d/velmora.conf"]
        examples = os.path.join(SOURCE, "packaging/examples")
        if os.path.isdir(examples):
            expected += ["share/velmora/examples/" + name for name in os.listdir(examples)]
        for path in expected:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        with open(os.path.join(root, "lib/sysusers.d/velmora.conf")) as f:
            self.assertRegex(f.read(), r"(?m)^u velmora - ")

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
        self.assertEqual(unit["Type"], ["notify"])
        self.assertEqual(unit["User"], ["velmora"])
        self.assertEqual(unit["StateDirectory"], ["velmora"])
        self.assertEqual(unit["Environment"], ["VELMORA_HOME=/var/lib/velmora"])
        for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("ProtectHome", "yes"),
                           ("PrivateTmp", "yes")]:
            self.assertEqual(unit.get(key), [value], key)
        self.assertNotIn("ReadWritePaths", unit)  # the state directory is all it writes

        # The ExecStart line as systemd runs it: a fresh state directory, VELMORA_HOME from the unit pointing
        # at it, the defaults imported as the README says (with free ports), a notify socket.
        state = os.path.join(self.tmp, "state/velmora")
        os.makedirs(state)
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "LD_LIBRARY_PATH")}
        env["VELMORA_HOME"] = state
        port = free_port()
        ports = os.path.join(self.tmp, "ports.reg")
        with open(ports, "w") as f:
            f.write("Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\n"
                    f'"plain_port"=dword:{port:08x}\n"secure_enable"=dword:00000000\n')
        for reg in [root + "/share/velmora/default.reg", ports]:
            done = subprocess.run([root + "/bin/velmora-reg", "import", reg], env=env, capture_output=True,
                                  text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(os.path.join(self.tmp, "notify"))
        notify.setblocking(False)
        env["NOTIFY_SOCKET"] = os.path.join(self.tmp, "notify")
        command = shlex.split(unit["ExecStart"][0])
        command[0] = dest + command[0]
        with open(os.path.join(self.tmp, "out"), "w+") as out:
            collector = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
            self.addCleanup(lambda: collector.poll() is None and collector.kill())
            messages = []

            def received(text):
                try:
                    while True:
                        messages.append(notify.recv(4096).decode())
                except BlockingIOError:
                    pass
                return any(text in m for m in messages)

            self.assertTrue(wait_for(lambda: received("READY=1")), messages)

            def listening():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False

            self.assertTrue(wait_for(listening), f"nothing listens on port {port}")
            collector.send_signal(signal.SIGTERM)
            self.assertEqual(collector.wait(timeout=90), 0)
            self.assertTrue(received("STOPPING=1"), messages)
            out.seek(0)
            self.assertEqual(out.read(), "")  # a service writes to its files and the journal only
        with open(os.path.join(state, "logs/vl_collector_svc_1.log")) as f:
            self.assertIn("[main] Shutdown complete", f.read())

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


class RunScriptTest(unittest.TestCase):
    def test_help_prints_the_usage_and_exits_0_without_building_or_running_anything(self):
        for option in ["--help", "-h"]:
            done = subprocess.run([os.path.join(SOURCE, "scripts/run"), option], capture_output=True, text=True,
                                  timeout=20)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(done.stdout.startswith("Usage: scripts/run"), done.stdout)
            self.assertEqual(done.stderr, "")
            self.assertNotRegex(done.stdout, re.compile("^run:", re.M))


if __name__ == "__main__":
    unittest.main()
