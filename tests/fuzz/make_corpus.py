#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: a handful of valid inputs per target in corpus/<target>/, each
in the form that target's LLVMFuzzerTestOneInput comment describes. Envelopes are encoded from text with
protoc and the agent schema, certificates, keys and PFX files are made with openssl (new keys every run, so
a run rewrites those files), the rest is written here. The corpora are small and live in the tree; run this
again after a change of an input form, then commit what changed."""

import argparse
import base64
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCHEMA = os.path.join(ROOT, "libs", "protocol")

UUID = "11111111-aaaa-bbbb-cccc-111111111111"
SECRET = "a" * 64


def envelope(text):
    """The PBData of a text-format description, serialised."""
    return subprocess.run(["protoc", "--proto_path=" + SCHEMA, "--encode=dorvane.velmora.PBData", "pb_main.proto"],
                          input=text.encode(), stdout=subprocess.PIPE, check=True).stdout


DATE = "year: 2026 month: 12 day: 14 hour: 9 minute: 30 second: 5"
EVENT = ('eventlog { severity: 2 log: "Application" eventnumber: %d eventid: 1000 source: "Agent" '
         'message: "Service started" computer: "host-a" dateTimeUtc { ' + DATE + ' } strDateTime: "2026-12-14" }')
ENVELOPES = {
    "minimal": envelope('hostname: "host-a" group: "servers" sequenceNr: 1'),
    "events": envelope('hostname: "host-a" group: "servers" action: "mail" action: "file" sequenceNr: 2 '
                       'processed: false processed: true timestampExpire: 1800 ' + EVENT % 1 + " " + EVENT % 2),
    "uptime": envelope('hostname: "host-b" hostnameFqdn: "host-b.example" group: "desktops" sequenceNr: 3 '
                       'uptime { timestamp { ' + DATE + ' } uptimeCurrent: 3600 }'),
}


def frame(payload, deflate=False):
    """One agent frame: version, identifier, header length, carried length, flags, payload, CRC-32."""
    carried = zlib.compress(payload) if deflate else payload
    head = bytes([1, 0x01, 0x6C, 9]) + struct.pack(">I", len(carried)) + bytes([1 if deflate else 0])
    body = head + carried
    return body + struct.pack(">I", zlib.crc32(body))


def chunks(data, connection, size=200):
    """ingest_fuzz's chunk stream: a length byte, a connection byte, that many bytes."""
    out = b""
    for at in range(0, len(data), size):
        piece = data[at:at + size]
        out += bytes([len(piece), connection]) + piece
    return out


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def certificates(work):
    """A root, an intermediate and a leaf for mail.example (P-256 keys), as DER and PEM files in `work`."""
    ext = os.path.join(work, "ext.cnf")
    with open(ext, "w") as f:
        f.write("[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
                "[inter]\nbasicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign\n"
                "nameConstraints=critical,permitted;DNS:example\n"
                "[leaf]\nbasicConstraints=CA:false\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:mail.example,IP:192.0.2.25\n")
    for name in ("root", "inter", "leaf"):
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key", cwd=work)
    openssl("req", "-new", "-x509", "-key", "root.key", "-subj", "/CN=Fuzz Root", "-days", "3650",
            "-extensions", "ca", "-config", ext, "-out", "root.pem", cwd=work)
    for name, issuer, subject, section in (("inter", "root", "/CN=Fuzz CA", "inter"),
                                           ("leaf", "inter", "/CN=mail.example", "leaf")):
        openssl("req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr", cwd=work)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                "-set_serial", "7", "-days", "3650", "-extfile", ext, "-extensions", section, "-out",
                name + ".pem", cwd=work)
    der = {}
    for name in ("root", "inter", "leaf"):
        openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der", cwd=work)
        with open(os.path.join(work, name + ".der"), "rb") as f:
            der[name] = f.read()
    return der


def pfx_files(work):
    """PFX files of the leaf and its key: with MAC and encrypted bags, with another cipher, and without MAC and
    encryption (so that mutations reach the bags)."""
    common = ["pkcs12", "-export", "-inkey", "leaf.key", "-in", "leaf.pem", "-certfile", "inter.pem",
              "-name", "fuzz", "-passout", "pass:fuzz"]
    variants = {"aes": [], "3des": ["-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES"],
                "plain": ["-nomac", "-keypbe", "NONE", "-certpbe", "NONE"]}
    out = {}
    for name, extra in variants.items():
        openssl(*common, *extra, "-out", name + ".pfx", cwd=work)
        with open(os.path.join(work, name + ".pfx"), "rb") as f:
            out[name] = f.read()
    return out


def smtp_script(auth_lines):
    return ("220 mail.example ESMTP\r\n250-mail.example\r\n250-SIZE 1000000\r\n250 AUTH LOGIN PLAIN CRAM-MD5\r\n"
            + "".join(line + "\r\n" for line in auth_lines)
            + "250 sender ok\r\n250 recipient ok\r\n250 recipient ok\r\n354 go ahead\r\n250 queued\r\n"
              "221 bye\r\n").encode()


def dns_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"


def dns_record(rtype, rdata, ttl=300):
    return b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def ntlm_challenge():
    """An NTLM CHALLENGE message with a target name and target information."""
    target = "DOMAIN".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(target)) + target + struct.pack("<HH", 0, 0)
    offset = 48
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), offset)
            + struct.pack("<I", 0x628a8215) + b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\0" * 8
            + struct.pack("<HHI", len(info), len(info), offset + len(target)) + target + info)


def tls_client_hello():
    """A ClientHello as Python's ssl module sends it (a real peer's first record)."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    connection = context.wrap_bio(incoming, outgoing, server_hostname="mail.example")
    try:
        connection.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def corpora(work):
    env = ENVELOPES
    der = certificates(work)
    pfx = pfx_files(work)
    with open(os.path.join(work, "leaf.pem"), "rb") as f:
        leaf_pem = f.read()
    with open(os.path.join(work, "leaf.key"), "rb") as f:
        leaf_key = f.read()
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fuzz@example", "-f",
                    os.path.join(work, "id")], check=True)
    with open(os.path.join(work, "id.pub"), "rb") as f:
        ssh_public = f.read()

    def prefixed(*items):
        return b"".join(struct.pack(">H", len(item)) + item for item in items)

    def raw_record(kind, key, data):
        return bytes([kind]) + struct.pack(">I", len(key)) + key + struct.pack(">I", len(data)) + data

    def backup(*items):
        return b"".join(struct.pack("<I", len(item)) + item for item in items)

    key = b"127.0.0.1:50123"
    mime = (b"MIME-Version: 1.0\r\nSubject: =?UTF-8?B?SGVsbG8=?= =?ISO-8859-1?Q?W=F6rld?=\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
            b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            b"caf=C3=A9 =\r\nline\r\n--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
            b"Content-Disposition: attachment; filename*=UTF-8''%C3%A4.bin\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgc=\r\n--b1--\r\nepilogue\r\n")
    return {
        "frame_fuzz": {
            "plain": b"\0" + env["minimal"],
            "deflated": b"\1" + env["events"],
            "carried-deflated": b"\2" + zlib.compress(env["uptime"]),
            "deflated-with-tail": b"\5" + env["uptime"],
        },
        "ingest_fuzz": {
            "one-frame": chunks(frame(env["minimal"]), 0) + b"\0\0",
            "two-connections": chunks(frame(env["events"], True), 1, 50) + chunks(frame(env["uptime"]), 2, 30)
            + b"\0\x81",
            "frames-back-to-back": chunks(frame(env["minimal"]) + frame(env["uptime"], True), 3),
        },
        "raw_packet_file_fuzz": {
            "two-connections": b"VLRAWPK1" + raw_record(0, key, frame(env["minimal"]))
            + raw_record(0, b"127.0.0.1:2", frame(env["events"], True)[:40]) + raw_record(1, key, b""),
            "empty": b"VLRAWPK1",
            "cut-record": b"VLRAWPK1" + raw_record(0, key, frame(env["uptime"]))[:-3],
        },
        "backup_file_fuzz": {
            "file": b"\1" + backup(env["minimal"], env["events"]),
            "working-copy": b"\2" + backup(env["uptime"]),
            "both-and-mark": b"\7" + backup(env["events"], env["minimal"]) + struct.pack("<I", 0),
        },
        "secrets_store_fuzz": {
            "records": b"\1+" + UUID.encode() + b":" + SECRET.encode() + b"\0-22222222-aaaa-bbbb-cccc-222222222222",
            "escapes-and-clear": b"\3!\0+" + UUID.encode() + b":se\\:cr\\\\et\\n\0+x:y",
            "entry-text": b"\0" + UUID.encode() + b":" + SECRET.encode() + b"\nb::c\n",
        },
        "auth_line_fuzz": {
            "open": b"\0host-a:" + UUID.encode() + b":" + SECRET.encode(),
            "grouped": b"\1grouped-host:" + UUID.encode() + b":" + SECRET.encode(),
            "blank-host": b"\2  :" + UUID.encode() + b":" + SECRET.encode() + b"\0after",
            "short": b"\0host:uuid:secret",
        },
        "smtp_reply_fuzz": {
            "login": b"\0" + smtp_script(["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"]),
            "cram-md5": b"\1" + smtp_script(["334 PDQxOTI5NDIzNDEuMTI4Mjg0NzJAc291cmNlZm91ci5hbmRyZXcuY211LmVkdT4=",
                                             "235 ok"]),
            "plain-own-connect": b"\6" + smtp_script(["235 ok"]),
            "refusals": b"\0" + b"220-first\r\n220 second\r\n250 hi\r\n535 no\r\n",
        },
        "proxy_reply_fuzz": {
            "http": b"\0HTTP/1.0 200 Connection established\r\nProxy-Agent: x\r\n\r\n" + smtp_script([]),
            "socks4": b"\1\0\x5a\0\x19\xc0\0\2\x19" + smtp_script([]),
            "socks5": b"\2\5\2\1\0\5\0\0\1\xc0\0\2\x19\0\x19" + smtp_script([]),
            "ntlm": b"\3HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM "
            + base64.b64encode(ntlm_challenge()) + b"\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"
            + smtp_script([]),
            "digest": b"\5HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"p\", "
            b"nonce=\"abc\", qop=\"auth\", algorithm=MD5\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n"
            b"HTTP/1.1 200 OK\r\n\r\n" + smtp_script([]),
        },
        "mime_fuzz": {
            "multipart": b"\1" + mime,
            "single": b"\2Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n",
            "japanese": b"\4Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n\x1b$B$3$s\x1b(B\r\n",
        },
        "pfx_fuzz": {name: data for name, data in pfx.items()},
        "chain_fuzz": {
            "leaf-inter-root": prefixed(der["leaf"], der["inter"], der["root"]),
            "leaf-only": prefixed(der["leaf"]),
            "root-self-signed": prefixed(der["root"]),
        },
        "dns_answer_fuzz": {
            "a": b"\0\0\1" + dns_record(1, bytes([192, 0, 2, 7])),
            "cname-then-a": b"\1\0\2" + dns_record(5, dns_name("real.example")) + dns_record(1, bytes([192, 0, 2, 8])),
            "ptr": b"\2\0\1" + dns_record(12, b"\4host\xc0\x0c"),
            "nxdomain": b"\0\3\0",
        },
        "mx_answer_fuzz": {
            "two-mx": b"\2" + dns_record(15, b"\0\x0a" + dns_name("mx1.example"))
            + dns_record(15, b"\0\x14\3mx2\xc0\x10"),
            "no-answer": b"\0",
        },
        "auth_challenge_fuzz": {
            "ntlm": ntlm_challenge(),
            "digest": b'Digest realm="proxy", nonce="dcd98b7102dd2f0e", qop="auth,auth-int", opaque="5ccc", '
                      b'algorithm=MD5-sess, stale=false',
        },
        "der_fuzz": {"leaf": der["leaf"], "root": der["root"]},
        "pem_fuzz": {"certificate": leaf_pem, "key": leaf_key},
        "key_blob_fuzz": {"inter": der["inter"], "numbers": bytes(range(1, 65))},
        "ssh_keys_fuzz": {"public": ssh_public,
                          "putty": b"PuTTY-User-Key-File-2: ssh-rsa\r\nEncryption: none\r\nComment: fuzz\r\n"
                                   b"Public-Lines: 1\r\nAAAAB3NzaC1yc2E=\r\nPrivate-Lines: 1\r\nAAAA\r\n"
                                   b"Private-MAC: 00\r\n"},
        "markup_fuzz": {
            "html": b"\x10\x20<html><body><p class=a>One<td>two</td><br/>&amp;&#65;<!-- c --></body></html>",
            "xml": b"\x05\x00<?xml version=\"1.0\"?><r xmlns:a=\"urn:a\"><a:b c='d'>t<![CDATA[x]]></a:b></r>",
            "utf16": b"\x06\x00" + "<a>\u00e9</a>".encode("utf-16-le"),
        },
        "encoder_decode_fuzz": {
            "base64": b"SGVsbG8sIFdvcmxkIQ==\r\n",
            "quoted-printable": b"caf=C3=A9 =\r\nsoft\r\n",
            "uuencode": b"begin 644 a.txt\n%:&5L;&\\*\n`\nend\n",
            "yenc": b"=ybegin line=128 size=5 name=a\r\n\x92\x8f\x96\x96\x99\r\n=yend size=5\r\n",
        },
        "sspi_records_fuzz": {
            "client-hello": b"\0" + tls_client_hello(),
            "application-record": b"\1\x17\x03\x03\x00\x20" + bytes(32),
            "server-records": b"\2\x16\x03\x03\x00\x04\x0e\x00\x00\x00",
        },
    }


def main():
    argparse.ArgumentParser(description=__doc__).parse_args()
    with tempfile.TemporaryDirectory() as work:
        for target, seeds in corpora(work).items():
            folder = os.path.join(HERE, "corpus", target)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            for name, data in seeds.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            print(f"{target}: {len(seeds)} inputs, {sum(len(d) for d in seeds.values())} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
