#!/usr/bin/python3
"""A throwaway Kerberos realm for the tests: Debian's MIT KDC in the foreground on a loopback port.

Makes the realm's database, stash and ACL under FOLDER with its own kdc.conf and krb5.conf, adds the user
principals (with their passwords) and the service principals (random keys, exported to FOLDER/service.keytab),
exports the keys of the users named with --client-keytab to FOLDER/client.keytab (keys kept), then runs
`krb5kdc -n` on a free loopback port (UDP and TCP). Once the KDC answers on TCP, the port is written to
FOLDER/port (via a rename, so a reader never sees half of it). SIGTERM or SIGINT stops the KDC and this
script; so does the end of the process that started it (parent-death signal on both), so a crashed test
leaves nothing running. The KDC's log is FOLDER/kdc.log.

Options:
  --folder DIR              where everything goes (required, must exist)
  --realm REALM             the realm (default VELMORA.TEST)
  --user NAME:PASSWORD      a user principal; repeatable
  --service NAME            a service principal such as SMTP/127.0.0.1; repeatable
  --client-keytab NAME      also export this user's keys to client.keytab; repeatable
"""
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1


def die_with_parent():
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except OSError:
        pass


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_configs(folder, realm, port):
    with open(os.path.join(folder, "krb5.conf"), "w") as f:
        f.write(f"""[libdefaults]
    default_realm = {realm}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
    default_ccache_name = FILE:{folder}/ccache
    default_client_keytab_name = FILE:{folder}/client.keytab
    default_keytab_name = FILE:{folder}/service.keytab
    kdc_timesync = 0

[realms]
    {realm} = {{
        kdc = 127.0.0.1:{port}
        admin_server = 127.0.0.1:1
    }}

[domain_realm]
    127.0.0.1 = {realm}
    localhost = {realm}
""")
    with open(os.path.join(folder, "kdc.conf"), "w") as f:
        f.write(f"""[kdcdefaults]
    kdc_listen = 127.0.0.1:{port}
    kdc_tcp_listen = 127.0.0.1:{port}

[realms]
    {realm} = {{
        database_name = {folder}/principal
        key_stash_file = {folder}/stash
        acl_file = {folder}/kadm5.acl
        max_life = 10h 0m 0s
        max_renewable_life = 1d 0h 0m 0s
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
    }}

[logging]
    kdc = FILE:{folder}/kdc.log
""")
    with open(os.path.join(folder, "kadm5.acl"), "w") as f:
        f.write("")


def run(args, env, stdin=None):
    done = subprocess.run(args, env=env, input=stdin, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(" ".join(args) + ": " + done.stdout + done.stderr)
        sys.exit(1)


def make_realm(folder, realm, users, services, client_keytab, env):
    run(["/usr/sbin/kdb5_util", "create", "-s", "-r", realm, "-P", "velmora-master-key"], env)

    def kadmin(query):
        run(["/usr/sbin/kadmin.local", "-r", realm, "-q", query], env)

    for entry in users:
        name, _, password = entry.partition(":")
        kadmin(f"addprinc -pw {password} {name}")
    for name in services:
        kadmin(f"addprinc -randkey {name}")
        kadmin(f"ktadd -k {folder}/service.keytab {name}")
    for name in client_keytab:
        kadmin(f"ktadd -norandkey -k {folder}/client.keytab {name}")


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def main():
    die_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--realm", default="VELMORA.TEST")
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--service", action="append", default=[])
    parser.add_argument("--client-keytab", action="append", default=[])
    args = parser.parse_args()
    folder = os.path.abspath(args.folder)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    env = dict(os.environ)
    env["KRB5_CONFIG"] = os.path.join(folder, "krb5.conf")
    env["KRB5_KDC_PROFILE"] = os.path.join(folder, "kdc.conf")

    kdc = None
    for attempt in range(5):
        port = free_port()
        write_configs(folder, args.realm, port)
        if attempt == 0:
            make_realm(folder, args.realm, args.user, args.service, args.client_keytab, env)
        kdc = subprocess.Popen(["/usr/sbin/krb5kdc", "-n", "-r", args.realm], env=env,
                               stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 20
        while kdc.poll() is None and not answers(port) and time.monotonic() < deadline and not stopping:
            time.sleep(0.02)
        if kdc.poll() is None and answers(port):
            break
        if kdc.poll() is None:
            kdc.kill()
        kdc.wait()
        kdc = None
        if stopping:
            return 1
    if kdc is None:
        sys.stderr.write("the KDC did not start; see kdc.log\n")
        return 1

    write_atomic(os.path.join(folder, "port"), str(port))
    while not stopping and kdc.poll() is None:
        time.sleep(0.05)
    if kdc.poll() is None:
        kdc.terminate()
        try:
            kdc.wait(10)
        except subprocess.TimeoutExpired:
            kdc.kill()
            kdc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
