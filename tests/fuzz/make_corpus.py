#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: a handful of valid inputs per target in corpus/<target>/, each
in the form that target's LLVMFuzzerTestOneInput comment describes. Envelopes are encoded from text with
protoc and the agent schema, certificates, keys and PFX files are made with openssl, SSH and PuTTY keys with
ssh-keygen and puttygen, XML keys from those keys' numbers (new keys every run, so a run rewrites those
files), the rest is written here. The corpora are small and live in the tree; run this again after a change
of an input form (naming the targets whose form changed, so that the others keep their files), then commit
what changed. Inputs copied into a corpus from a fuzzing run are named "found-..." and are kept as they are."""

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
FOUND_PREFIX = "found-"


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


def smtp_script(auth_lines, extensions="250 AUTH LOGIN PLAIN CRAM-MD5\r\n"):
    return ("220 mail.example ESMTP\r\n250-mail.example\r\n250-SIZE 1000000\r\n" + extensions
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


def run(*args, cwd):
    subprocess.run(list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read(work, name):
    with open(os.path.join(work, name), "rb") as f:
        return f.read()


def armour_body(text):
    """The decoded base64 of a "---- BEGIN ... ----" block (header lines and their continuations left out)."""
    lines, body, continued = text.decode().splitlines(), "", False
    for line in lines:
        if line.startswith("----"):
            continue
        if continued or ":" in line:
            continued = line.endswith("\\")
            continue
        body += line.strip()
    return base64.b64decode(body)


def xml_number(value):
    return base64.b64encode(value.to_bytes((value.bit_length() + 7) // 8, "big")).decode()


def key_files(work, leaf_der):
    """Keys in every form the key readers take whole: SSH public keys (the OpenSSH line, the SSH2 file of RFC
    4716), "RSA PUBLIC KEY" and "DSA PUBLIC KEY" blocks, XML keys, SSH2 encrypted private keys (the decoded
    block: without encryption and with 3des-cbc under "password") and PuTTY files (format 2, without
    encryption and with aes256-cbc under "password"). 1024-bit keys: a whole read of one (the key's checks, the
    placeholder certificate's PFX) takes a tenth of a second or more under the sanitizers, and the bits do
    not change the road."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import dsa

    with open(os.path.join(work, "password"), "w") as f:
        f.write("password")
    with open(os.path.join(work, "none"), "w") as f:
        f.write("")
    for kind in ("rsa", "dsa"):
        run("ssh-keygen", "-q", "-t", kind, "-b", "1024", "-m", "PEM", "-N", "", "-C", "fuzz@example", "-f",
            "id_" + kind, cwd=work)
    rfc4716 = subprocess.run(["ssh-keygen", "-e", "-f", "id_rsa.pub"], cwd=work, check=True,
                             stdout=subprocess.PIPE).stdout
    # The converter names the user and machine in the comment; the seed names neither.
    rfc4716 = b"\n".join(b'Comment: "fuzz@example"' if line.startswith(b"Comment:") else line
                         for line in rfc4716.splitlines()) + b"\n"
    openssl("rsa", "-in", "id_rsa", "-RSAPublicKey_out", "-out", "rsa_public.pem", cwd=work)
    openssl("pkey", "-in", "id_dsa", "-pubout", "-out", "dsa_spki.pem", cwd=work)
    # The form the certificate manager writes: a whole SubjectPublicKeyInfo under "RSA PUBLIC KEY".
    openssl("pkey", "-in", "id_rsa", "-pubout", "-out", "rsa_spki.pem", cwd=work)
    rsa_spki = read(work, "rsa_spki.pem").replace(b"PUBLIC KEY", b"RSA PUBLIC KEY")
    dsa_public = read(work, "dsa_spki.pem").replace(b"PUBLIC KEY", b"DSA PUBLIC KEY")

    rsa_key = serialization.load_pem_private_key(read(work, "id_rsa"), None)
    n = rsa_key.private_numbers()
    pub = n.public_numbers
    rsa_public_xml = "<RSAKeyValue><Modulus>%s</Modulus><Exponent>%s</Exponent></RSAKeyValue>" % (
        xml_number(pub.n), xml_number(pub.e))
    rsa_private_xml = ("<RSAKeyValue><Modulus>%s</Modulus><Exponent>%s</Exponent><P>%s</P><Q>%s</Q><DP>%s</DP>"
                       "<DQ>%s</DQ><InverseQ>%s</InverseQ><D>%s</D></RSAKeyValue>") % tuple(
        xml_number(v) for v in (pub.n, pub.e, n.p, n.q, n.dmp1, n.dmq1, n.iqmp, n.d))
    d = dsa.generate_private_key(1024).private_numbers()
    dp = d.public_numbers.parameter_numbers
    dsa_private_xml = "<DSAKeyValue><P>%s</P><Q>%s</Q><G>%s</G><Y>%s</Y><X>%s</X></DSAKeyValue>" % tuple(
        xml_number(v) for v in (dp.p, dp.q, dp.g, d.public_numbers.y, d.x))
    certificate_xml = "<X509Data><X509Certificate>%s</X509Certificate></X509Data>" % base64.b64encode(
        leaf_der).decode()

    for name, bits, kind in (("rsa", "1024", "rsa"), ("dsa", "1024", "dsa")):
        run("puttygen", "-t", kind, "-b", bits, "-C", "fuzz", "--new-passphrase", "none", "--ppk-param",
            "version=2", "-o", name + ".ppk", cwd=work)
    run("puttygen", "-t", "rsa", "-b", "1024", "-C", "fuzz", "--new-passphrase", "password", "--ppk-param",
        "version=2", "-o", "rsa-aes.ppk", cwd=work)
    run("puttygen", "rsa.ppk", "-O", "private-sshcom", "-o", "rsa.sshcom", cwd=work)
    run("puttygen", "dsa.ppk", "-O", "private-sshcom", "-o", "dsa.sshcom", cwd=work)
    run("puttygen", "rsa.ppk", "-O", "private-sshcom", "--new-passphrase", "password", "-o", "rsa-3des.sshcom",
        cwd=work)
    return {
        "openssh-rsa": read(work, "id_rsa.pub"),
        "openssh-dss": read(work, "id_dsa.pub"),
        "rfc4716-rsa": rfc4716,
        "rsa-public-key": read(work, "rsa_public.pem"),
        "rsa-public-key-spki": rsa_spki,
        "dsa-public-key": dsa_public,
        "xml-rsa-public": rsa_public_xml.encode(),
        "xml-rsa-private": rsa_private_xml.encode(),
        "xml-dsa-private": dsa_private_xml.encode(),
        "xml-certificate": certificate_xml.encode(),
        "ssh2-rsa-none": armour_body(read(work, "rsa.sshcom")),
        "ssh2-dsa-none": armour_body(read(work, "dsa.sshcom")),
        "ssh2-rsa-3des": armour_body(read(work, "rsa-3des.sshcom")),
        "putty-rsa-none": read(work, "rsa.ppk"),
        "putty-dss-none": read(work, "dsa.ppk"),
        "putty-rsa-aes": read(work, "rsa-aes.ppk"),
    }


def python_flights(work, version):
    """The first three flights of a handshake between Python's ssl module as client and as server with the leaf
    certificate, at the given highest version: the ClientHello, the server's first flight (ServerHello and what
    follows it before the client's answer) and the client's answer to it (its second flight)."""
    import ssl
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    client.maximum_version = version
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(os.path.join(work, "leaf.pem"), os.path.join(work, "leaf.key"))
    c_in, c_out, s_in, s_out = ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO()
    c = client.wrap_bio(c_in, c_out, server_hostname="mail.example")
    s = server.wrap_bio(s_in, s_out, server_side=True)
    flights = []
    for side, feed, take in ((c, None, c_out), (s, s_in, s_out), (c, c_in, c_out)):
        if feed is not None:
            feed.write(flights[-1])
        try:
            side.do_handshake()
        except ssl.SSLWantReadError:
            pass
        flights.append(take.read())
    return flights


def server_flight(work, version):
    """The server's first flight for a ClientHello of Python's own client (python_flights)."""
    return python_flights(work, version)[1]


def client_second_flight(work, version):
    """The client's second flight (python_flights): a real peer's bytes, made for another session than the one
    they are sent into."""
    return python_flights(work, version)[2]


def sslv2_hello():
    """A ClientHello in the SSL 2.0 record format that asks for TLS 1.2, as old clients opened with."""
    ciphers = bytes.fromhex("00002f000035c0002f00009c0000ff")
    challenge = bytes(range(16))
    body = b"\x01\x03\x03" + struct.pack(">HHH", len(ciphers), 0, len(challenge)) + ciphers + challenge
    return struct.pack(">H", 0x8000 | len(body)) + body


def pieces(*items):
    """tls_handshake_fuzz's and plain_listener_fuzz's pieces: a two-byte length and the bytes, per piece."""
    return b"".join(struct.pack(">H", len(item)) + item for item in items)


def steps(*items):
    """tls_records_fuzz's and tls_listener_fuzz's script: a step byte, a two-byte length and the bytes, per step."""
    return b"".join(bytes([step]) + struct.pack(">H", len(data)) + data for step, data in items)


def agent_line(host, digit):
    """An agent's authentication line, its uuid of the digit's own (each host keeps one uuid in a run)."""
    return (host + ":" + UUID.replace("1", digit) + ":" + SECRET).encode()


def texts(*items):
    """formatter_fuzz's texts: a length byte (255 and two bytes for longer ones) and the bytes, per text."""
    out = b""
    for item in items:
        out += (bytes([len(item)]) if len(item) < 255 else b"\xff" + struct.pack(">H", len(item))) + item
    return out


def formatter_input(options, visible, slots, severity, event_id, number, *items):
    return (bytes([options]) + struct.pack("<H", visible) + bytes(slots) + struct.pack(">bIq", severity, event_id,
                                                                                       number) + texts(*items))


def runs(first, *frames):
    """decode_run_fuzz's input: the first byte, then per frame its kind, two bytes of length and the payload."""
    return bytes([first]) + b"".join(bytes([kind]) + struct.pack(">H", len(p)) + p for kind, p in frames)


REG_EXPORT = (b"Windows Registry Editor Version 5.00\r\n\r\n; the product's keys\r\n"
              b"[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\r\n"
              b'"debuglevel_collector"=dword:00000003\r\n@="default"\r\n'
              b'"path"="C:\\\\temp \\"quoted\\" caf\xc3\xa9"\r\n'
              b'"blob"=hex:00,01,02,ff\r\n"expand"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00\r\n'
              b'"multi"=hex(7):61,00,00,00,62,00,00,00,00,00,\\\r\n  00,00\r\n"qword"=hex(b):01,00,00,00,00,00,00,00\r\n'
              b'"gone"=-\r\n\r\n[HKCU\\Software\\dorvanesoft\\velmora\\collector]\r\n"secure_password"=hex:de,ad\r\n'
              b"\r\n[-HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\old]\r\n")


PEER_EXTENSIONS = """[ca]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
[leaf]
basicConstraints=CA:false
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:mail.example,IP:127.0.0.1
[other]
basicConstraints=CA:false
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:other.example
"""


def peer_chains(work):
    """The certificates a peer presents in the chain targets, as DER, and the keys of the end certificates (DER):
    an RSA root and an intermediate under it, and under the intermediate end certificates for mail.example and
    127.0.0.1 (P-256 keys unless named otherwise) signed with SHA-256 ("leaf"), with SHA-1 ("sha1"), with
    RSASSA-PSS over SHA-1 and over SHA-256 ("pss_sha1", "pss_sha256"), with RSA keys of 1024 and 512 bits
    ("rsa1024", "rsa512"), expired and not yet valid (`openssl ca` sets the dates: "expired", "future"), for
    another name ("other"); a self-signed one ("self"); a root of 1024 bits that signs itself with SHA-1
    ("small_root") and an end certificate under it ("under_small"). Long lives (a hundred years), so that the
    seeds keep their roads."""
    folder = os.path.join(work, "peer")
    os.makedirs(folder)
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write(PEER_EXTENSIONS)
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\nunique_subject=no\nserial=serial\nnew_certs_dir=.\ndefault_md=sha256\n"
                "policy=p\n[p]\ncommonName=supplied\n")
    with open(os.path.join(folder, "index.txt"), "w") as f:
        f.write("")
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("1000\n")
    days = ["-days", "36500"]

    def request(name, key, subject):
        openssl("req", "-new", "-newkey", key, "-nodes", "-keyout", name + ".key", "-subj", subject,
                "-out", name + ".csr", cwd=folder)

    def issue(name, issuer, serial, *extra, section="leaf"):
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                "-set_serial", str(serial), *days, "-extfile", ext, "-extensions", section, *extra,
                "-out", name + ".pem", cwd=folder)

    ec = "ec:" + os.path.join(folder, "p256.param")
    openssl("ecparam", "-name", "prime256v1", "-out", "p256.param", cwd=folder)
    ca = ["-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]
    for name, subject, key, extra in (("root", "/CN=Peer Root", "rsa:2048", []),
                                      ("small_root", "/CN=Peer Small Root", "rsa:1024", ["-sha1"])):
        openssl("req", "-x509", "-newkey", key, "-nodes", "-keyout", name + ".key", "-subj", subject, *days, *ca,
                *extra, "-out", name + ".pem", cwd=folder)
    request("inter", "rsa:2048", "/CN=Peer Intermediate")
    issue("inter", "root", 2, section="ca")
    leaves = (("leaf", ec, "inter", []), ("sha1", ec, "inter", ["-sha1"]),
              ("pss_sha1", ec, "inter", ["-sha1", "-sigopt", "rsa_padding_mode:pss"]),
              ("pss_sha256", ec, "inter", ["-sha256", "-sigopt", "rsa_padding_mode:pss"]),
              ("rsa1024", "rsa:1024", "inter", []), ("rsa512", "rsa:512", "inter", []),
              ("under_small", ec, "small_root", []))
    for serial, (name, key, issuer, extra) in enumerate(leaves, start=10):
        request(name, key, "/CN=mail.example")
        issue(name, issuer, serial, *extra)
    request("other", ec, "/CN=other.example")
    issue("other", "inter", 30, section="other")
    for name, start, end in (("expired", "20200101000000Z", "20210101000000Z"),
                             ("future", "20900101000000Z", "20990101000000Z")):
        request(name, ec, "/CN=mail.example")
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "inter.pem", "-keyfile", "inter.key", "-in",
                name + ".csr", "-startdate", start, "-enddate", end, "-extfile", ext, "-extensions", "leaf",
                "-notext", "-out", name + ".pem", cwd=folder)
    openssl("req", "-x509", "-newkey", ec, "-nodes", "-keyout", "self.key", "-subj", "/CN=mail.example", *days,
            "-addext", "basicConstraints=CA:false", "-addext", "extendedKeyUsage=serverAuth,clientAuth",
            "-addext", "subjectAltName=DNS:mail.example,IP:127.0.0.1", "-out", "self.pem", cwd=folder)
    names = ("root", "small_root", "inter", "other", "expired", "future", "self") + tuple(l[0] for l in leaves)
    der, keys = {}, {}
    for name in names:
        openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der", cwd=folder)
        openssl("pkey", "-in", name + ".key", "-outform", "DER", "-out", name + ".key.der", cwd=folder)
        der[name] = read(folder, name + ".der")
        keys[name] = read(folder, name + ".key.der")
    return der, keys


def peer_chain_corpora(der, keys):
    """The seeds of the three chain targets: per case the options, SSLSecurityFlags, the trusted root (or
    nothing), the end certificate and the chain the peer sends with it (the handshake targets also carry the
    end certificate's key)."""
    def items(*parts):
        return b"".join(struct.pack(">H", len(part)) + part for part in parts)

    chain = (der["inter"], der["root"])
    # name: (options, flags, trusted, end certificate, chain)
    cases = {
        "valid": (0, 0, der["root"], "leaf", chain),
        "untrusted-root": (0, 0, b"", "leaf", chain),
        "without-intermediate": (0, 0, der["root"], "leaf", ()),
        "sha1-signature": (0, 0, der["root"], "sha1", chain),
        "pss-sha1-signature": (0, 0, der["root"], "pss_sha1", chain),
        "pss-sha256-signature": (0, 0, der["root"], "pss_sha256", chain),
        "rsa-1024": (0, 0, der["root"], "rsa1024", chain),
        "rsa-512": (0, 0, der["root"], "rsa512", chain),
        "expired": (0, 0, der["root"], "expired", chain),
        "expired-ignored": (0, 0x1, der["root"], "expired", chain),
        "not-yet-valid": (0, 0, der["root"], "future", chain),
        "other-name": (0, 0, der["root"], "other", chain),
        "self-signed": (0, 0, b"", "self", ()),
        "self-signed-trusted": (0, 0, der["self"], "self", ()),
        "small-root": (0, 0, der["small_root"], "under_small", (der["small_root"],)),
        "unknown-ca-allowed-whole-chain": (1, 0x10, b"", "sha1", chain),
    }
    check, server, client = {}, {}, {}
    for name, (options, flags, trusted, leaf, rest) in cases.items():
        head = bytes([options]) + struct.pack(">I", flags)
        check[name] = head + items(trusted, der[leaf], *rest)
        handshake = items(keys[leaf], trusted, der[leaf], *rest)
        server[name] = head + handshake
        client[name] = head + handshake
    # The check alone: a cut end certificate and a cut intermediate; a client's chain (no name); the names a
    # client may expect (a name of the certificate, another case with a final dot, text that is not UTF-8).
    check["cut-end-certificate"] = bytes(5) + items(der["root"], der["leaf"][:len(der["leaf"]) // 2], *chain)
    check["cut-intermediate"] = bytes(5) + items(der["root"], der["leaf"], der["inter"][:200], der["root"])
    check["client-check"] = bytes([2]) + bytes(4) + items(der["root"], der["leaf"], *chain)
    for host, name in ((1, "mail-example"), (2, "name-case-and-dot"), (3, "name-not-utf8")):
        check["host-" + name] = bytes([host << 2]) + bytes(4) + items(der["root"], der["leaf"], *chain)
    # The handshakes on TLS 1.3; the client without a certificate; the host's own verdict on the client.
    server["valid-tls13"] = bytes([0x40]) + bytes(4) + items(keys["leaf"], der["root"], der["leaf"], *chain)
    server["rsa-1024-tls13"] = bytes([0x40]) + bytes(4) + items(keys["rsa1024"], der["root"], der["rsa1024"],
                                                                *chain)
    client["valid-tls13"] = server["valid-tls13"]
    client["no-certificate"] = bytes(5) + items(b"", der["root"])
    client["sha1-accepted-by-host"] = bytes([2]) + bytes(4) + items(keys["sha1"], der["root"], der["sha1"], *chain)
    client["valid-refused-by-host"] = bytes([4]) + bytes(4) + items(keys["leaf"], der["root"], der["leaf"], *chain)
    return check, server, client


def expansion_corpus():
    """expansion_fuzz's seeds: the options, then the text and the variables' names and values, NUL-separated."""
    def fields(options, text, *variables):
        return bytes([options]) + b"\0".join([text, *variables])

    long_name = b"N" * 300
    return {
        "plain": fields(0, b"%VELMORA_HOME%/logs/collector_1.log"),
        "set-and-unknown": fields(1, b"%FZ_A%/x/%FZ_UNSET%/%fz_a%", b"A", b"/var/tmp/a"),
        "nested": fields(3, b"%FZ_A%-%FZ_B%", b"A", b"%FZ_B%", b"B", b"%FZ_A%"),
        "unterminated": fields(1, b"50% of %FZ_A", b"A", b"value"),
        "percent-runs": fields(0, b"%%%FZ_A%%%%", b"A", b"%"),
        "long-name": fields(1, b"%FZ_" + long_name + b"%\\%FZ_" + long_name, long_name, b"v" * 300),
        "long-output": fields(3, b"%FZ_A%" * 15, b"A", b"x" * 4096),
        "registry-cut": fields(5, b"%FZ_A%\\caf\xc3\xa9\\\xf0\x9f\x98\x80", b"A", b"C:/Program Files"),
        "not-utf8": fields(1, b"%FZ_A%\xff\xfe%FZ_\xc3%", b"A", b"\xc3\x28", b"\xc3", b"x"),
    }


def settings_reader_corpus():
    """settings_reader_fuzz's seeds: byte 0 the home (below 0x80 a short one; from 0x80 a long one whose current
    user's store path is the limit + (byte 0 & 0x1F) - 16 bytes long), then a ".reg" text."""
    def expand(text):
        return "hex(2):" + ",".join("%02x" % b for b in (text + "\0").encode("utf-16-le"))

    def multi(*texts):
        return "hex(7):" + ",".join("%02x" % b for b in ("\0".join(texts) + "\0\0").encode("utf-16-le"))

    def reg(*sections):
        return ("Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(sections)).encode()

    product = "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]\r\n\"debuglevel_collector\"=dword:00000001\r\n"
    collector = "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]\r\n"
    targets = "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\"
    # The reading makes the temporary directory (one level) only when the product key has "Targets".
    no_actions = "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets]\r\n"
    user = "[HKEY_CURRENT_USER\\Software\\dorvanesoft\\velmora\\collector]\r\n\"secure_password\"=hex:de,ad\r\n"
    text_action = (targets + "File]\r\n\"type\"=dword:00000001\r\n\"Position\"=dword:00000001\r\n"
                   "\"enable\"=dword:00000001\r\n\"uuid\"=\"8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10\"\r\n"
                   "\"TextFilename\"=" + expand("%VELMORA_HOME%/100%/events_$YEAR.txt") + "\r\n"
                   "\"TextType\"=dword:00000002\r\n\"FileDelimiter\"=\";\"\r\n")
    networks = ("[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks]\r\n"
                "\"lan\"=\"10.1.0.0/16\"\r\n\"typo\"=\"1.2.3.4.5/8\"\r\n\"short\"=\"127.66.5/24\"\r\n"
                "\"word\"=\"gateway\"\r\n\"big\"=\"10.0.0.256\"\r\n\"empty\"=\"/24\"\r\n"
                "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector\\ipnetworks_blocked]\r\n"
                "\"one\"=\"10.1.2.3\"\r\n\"spaced\"=\" 10.1.2.4\"\r\n\"many\"=\"1.2.3.4.5\"\r\n")
    at_limit, past_limit, both_past = 0x80 | 16, 0x80 | 17, 0x80 | 24
    return {
        "package-defaults": b"\0" + open(os.path.join(ROOT, "packaging", "default.reg"), "rb").read(),
        "invalid-networks": b"\0" + reg(product, collector + "\"allow_all_ip_networks\"=dword:00000000\r\n", networks),
        "paths-as-written": b"\0" + reg(product, collector + "\"dir_temp\"=" + expand("%VELMORA_HOME%/temp/50%off") +
                                        "\r\n\"secure_certificate_file\"=" + expand("%VELMORA_HOME%/secure/%X%.pfx") +
                                        "\r\n", text_action),
        "dir-temp-elsewhere": b"\0" + reg(product, no_actions,
                                          collector + "\"dir_temp\"=\"/var/tmp/velmora-fuzz-elsewhere\"\r\n"),
        "dir-temp-up": b"\0" + reg(product, no_actions,
                                   collector + "\"dir_temp\"=" + expand("%VELMORA_HOME%/../up") + "\r\n"),
        "dir-temp-multi": b"\0" + reg(product, no_actions,
                                      collector + "\"dir_temp\"=" + multi("%VELMORA_HOME%/a", "b") + "\r\n"),
        "dir-temp-in-product-key": b"\0" + reg(product + "\"dir_temp\"=" + expand("%VELMORA_HOME%/t") + "\r\n",
                                               no_actions),
        "store-at-limit": bytes([at_limit]) + reg(product, collector, user),
        "user-store-past-limit": bytes([past_limit]) + reg(product, user),
        "machine-store-within-user-past": bytes([past_limit]) + reg(product, networks),
        "both-stores-past-limit": bytes([both_past]) + reg(product),
    }


def corpora(work):
    env = ENVELOPES
    der = certificates(work)
    pfx = pfx_files(work)
    with open(os.path.join(work, "leaf.pem"), "rb") as f:
        leaf_pem = f.read()
    with open(os.path.join(work, "leaf.key"), "rb") as f:
        leaf_key = f.read()
    keys = key_files(work, der["leaf"])
    hello = tls_client_hello()
    check, server, client = peer_chain_corpora(*peer_chains(work))
    gif = b"GIF89a\x01\x00\x01\x00\x80\x00\x00" + b"\xff" * 16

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
            "large-frame-then-frames": b"\0\x40" + chunks(frame(env["minimal"]) + frame(env["uptime"]), 0)
            + b"\0\0" + chunks(frame(env["events"], True), 0) + b"\0\x80",
            "failing-large-frame-beside-another-connection": b"\0\x61" + chunks(frame(env["events"], True), 1, 50)
            + chunks(frame(env["minimal"]), 2) + b"\0\0\0\x81",
            "large-frame-alone": b"\0\x43" + chunks(frame(env["uptime"]), 2),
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
            # AUTH NTLM through the library's own engine: the server's challenge, then its verdict.
            "ntlm": b"\x08" + smtp_script(["334 " + base64.b64encode(ntlm_challenge()).decode(), "235 ok"],
                                         "250 AUTH NTLM LOGIN\r\n"),
            "ntlm-refused": b"\x08" + smtp_script(["334 TlRMTVNTUAACAAAA", "535 5.7.8 no"], "250 AUTH NTLM\r\n"),
            # STARTTLS: offered and accepted (a TLS alert where the server's handshake would be), refused, or
            # not offered at all.
            "starttls-alert": b"\x10" + b"220 mail.example ESMTP\r\n250-mail.example\r\n250-STARTTLS\r\n"
            b"250 AUTH LOGIN\r\n220 2.0.0 ready to start TLS\r\n\x15\x03\x03\x00\x02\x02\x28",
            "starttls-refused": b"\x10" + b"220 mail.example ESMTP\r\n250-mail.example\r\n250 STARTTLS\r\n"
            b"454 4.7.0 TLS not available\r\n221 bye\r\n",
            "starttls-missing": b"\x10" + b"220 mail.example ESMTP\r\n250-mail.example\r\n250 AUTH LOGIN\r\n"
            b"221 bye\r\n",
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
        "certificate_check_fuzz": check,
        "server_certificate_fuzz": server,
        "client_certificate_fuzz": client,
        "expansion_fuzz": expansion_corpus(),
        "settings_reader_fuzz": settings_reader_corpus(),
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
        "ssh_keys_fuzz": keys,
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
        "decode_run_fuzz": {
            "four-deflated": runs(3, (0, env["events"]), (0, env["minimal"]), (0, env["uptime"]), (0, env["events"])),
            "plain-between": runs(2, (0, env["events"]), (1, env["minimal"]), (0, env["uptime"])),
            "bad-checksum-in-run": runs(2, (0, env["events"]), (3, env["minimal"]), (0, env["uptime"])),
            "damaged-stream-in-run": runs(2, (0, env["minimal"]), (2, zlib.compress(env["events"])[:-6]),
                                          (0, env["uptime"])),
            "partial-payload": runs(1, (0, env["events"][:-9] + b"\x0a\xff"), (0, env["uptime"])),
            "run-and-tail": runs(5, (0, env["events"]), (0, env["uptime"])) + frame(env["minimal"], True)[:30],
        },
        "formatter_fuzz": {
            "event": formatter_input(
                0, 0x1FFF, [0, 3, 5, 6, 7, 255, 255, 255], 2, 1000, 42, b"Application", b"Service Control Manager",
                b"None", b"NT AUTHORITY\\SYSTEM", b"host-a.example", b"2026-12-14 09:30:05", b"Info",
                b"The service entered the running state.\r\nSecond line.\r\n", b"checked by ops", bytes(range(20)),
                b"Spooler", b"running", b"", b"host-a", b"host-b", b"Agent running", b"6.2.1", b"servers",
                b"$EVENTSOURCE on $HOSTNAME: $STR1 $STR2 ($EVENTID, $EVENTTYPE, $GROUP, $EVENTMESSAGE)"),
            "quotes-and-markup": formatter_input(
                9, 0x07FB, [1, 2, 4, 8, 9, 10, 11, 255], 1, 4625, -7, b"Security", b'Audit "x"; <b>',
                b"Logon; Logoff", b"", b"<script>alert(1)</script>", b"2026-12-14", b"",
                b'Line "one"; with <tags> & more\nline two\r\n' + b"x" * 300 + b"\n#", b'note <i> "q" & ;',
                b"", b"a;b", b'"', b"<", b"host<1>", b'host"2"', b"status <b>\r\nline", b"7 & 8", b"g;<", b"$STR1$STR12"),
            "nul-delimiter-long": formatter_input(
                6, 0x1555, [7, 7, 0, 255, 1, 2, 3, 4], -128, 7, 9, b"Sys\0tem", b"src", b"cat", b"us\0er", b"comp",
                b"dt", b"op", b"a" * 40 + b"\0" + b"b" * 2000, b"", bytes(range(256)) * 4, b"one", b"two"),
            # Fields of each length class of the vector scan (4-7, 8-15, 16-31, 32 and more bytes) with a
            # quote or the delimiter in their first and in their last part.
            "short-fields": formatter_input(
                1, 0x1FFF, [255] * 8, 4, 5, 6, b'a"bcd', b"abcdef;h", b'"bcdefghijklmnopq', b"abcdefghijklmn;pq",
                b'abcdefghijklmnopqrstuvwxyzABCDEF"H', b"ab;d", b"abcdef\nhi", b'a"cd\r\nfghijklmnopqrst'),
            "hash-delimiter": formatter_input(
                4, 0x1FFF, [255] * 8, 16, 1, 2, b"Log#", b"#src", b"", b"", b"", b"", b"",
                b"first\nsecond\r\nthird#\n"),
            "crlf-delimiter": formatter_input(
                5, 0x0FFF, [255] * 8, 8, 3, 4, b"L\r\nog", b"s", b"c", b"u", b"c", b"d", b"o", b"m\r\n\r\n"),
        },
        "html_mail_fuzz": {
            "images": b"\0<html><head><link rel=stylesheet href=\"style.css\"></head><body background=\"bg%20pic.gif\">"
                      b"<p>Hello&nbsp;you</p><img src=\"a.gif\"><img src='img/b.png'><IMG SRC=c.jpg>"
                      b"<img src=\"a.gif\"><img src=\"link.gif\"><img src=\"away/secret.gif\">"
                      b"<img src=\"../outside/secret.gif\"><img src=\"http://example.org/x.gif\">"
                      b"<img src=\"data:image/gif;base64,R0lG\"><table><tr><td>cell</td><th>head</th></tr></table>"
                      b"<pre>  keep   spaces </pre><ul><li>one<li>two</ul><h1>T</h1><div>d</div></body></html>",
            # "cid", NULs, ":" in a page read from its file: the tokenizer drops the NULs, so the HTML sent
            # holds the text "cid:".
            "cid-split-by-nul": b"\x02<p>see cid\0\0:part1 and <img src=\"a.gif\"></p>",
            "file-base-attachment": b"\x1e<html><head><base href=\"img\"></head><body><img src=\"b.png\">"
                                    b"<img src=\"/a.gif\"><a href=\"x\">link</a><br>text</body></html>",
            "references": b"\0<img src=\"img/../a.gif\"><img src=\"%61.gif\"><img src=\"img%2fb.png\">"
                          b"<img src=\"img/../../outside/secret.gif\"><img src=\"./c.jpg\"><img src=\"img\\b.png\">"
                          b"<img src=\"A.GIF\"><img src=\"missing.gif\"><img src=\"img\"><img src=\"a.gif?x=1\">"
                          b"<img src=\"a46gif\"><img src=\"a.gif\"><link href=\"style.css\"><link href=\"style.css\">"
                          b"<td background=\"c.jpg\"><img src=\"file:///etc/hostname\"><img src=\"\">",
            "no-parse-jis": b"\x31<p>\x1b$B$3$s$K$A$O\x1b(B <img src=\"a.gif\"></p>",
            "entities-comments": b"\x04<!DOCTYPE html><!-- c --><p title=\"a&quot;b\">x &lt;y&gt; &amp; &#65; &#x42; "
                                 b"&eacute;</p><![CDATA[z]]><?pi x?><script>var a=\"<img src=a.gif>\";</script>"
                                 b"<img src=\"a.gif\" alt='q'/>",
        },
        "reg_file_fuzz": {
            "export": REG_EXPORT,
            "regedit4": b"REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\x]\n\"text\"=hex(2):25,48,4f,4d,45,25,00\n"
                        b"\"multi\"=hex(7):61,00,62,00,00\n\"plain\"=\"abc\"\n",
            "utf16": b"\xff\xfe" + REG_EXPORT.decode().encode("utf-16-le"),
            "package-defaults": open(os.path.join(ROOT, "packaging", "default.reg"), "rb").read(),
        },
        "host_filter_fuzz": {
            "short-networks": b"\0+127.66.5/24\n+10.1\n-10.1.2/24\n?\x7f\x42\x05\x09\n?\x0a\x01\x02\x03\n",
            "blocked-only": b"\1-192.168/16\n-10/8\n-172.16.1\n?\xc0\xa8\x01\x01\n?\x08\x08\x08\x08\n",
            "typos": b"\1+10.0.0.256\n+abc/24\n+10.1 /16\n+1.2.3.4.5\n+/24\n+.\n-10.0.0.x\n?\x0a\0\0\x01\n",
            "prefixes": b"\2+10.1.2.3/0\n+172.16/40\n+192.168.1.7\n-172.16.0.9/33\n+10..2/16\n+001.02.3/8\n",
        },
        "tls_listener_fuzz": {
            "agent": b"\0" + steps((0, ("host-a:" + UUID + ":" + SECRET).encode()),
                                   (0, frame(env["events"])), (0, frame(env["uptime"], deflate=True))),
            "line-and-frames-in-one-record": b"\0" + steps(
                (0, ("host-b:" + UUID.replace("1", "2") + ":" + SECRET).encode() + frame(env["minimal"]))),
            "wrong-secret": b"\0" + steps((0, ("host-a:" + UUID + ":" + "b" * 64).encode()), (0, b"after")),
            "short-line": b"\x40" + steps((0, b"host:uuid:secret\n")),
            "renegotiation-first": b"\0" + steps((2, ("host-c:" + UUID.replace("1", "3") + ":" + SECRET).encode())),
            "tls13-key-update": b"\x40" + steps((0, ("host-d:" + UUID.replace("1", "4") + ":" + SECRET).encode()),
                                                (2, b"\x01" + frame(env["minimal"]))),
            "raw-record": b"\0" + steps((1, b"\x17\x03\x03\x00\x20" + bytes(32))),
            "alert": b"\0" + steps((3, b"\x02\x28")),
            "clear-text-after-close": b"\0" + steps((4, b"host-a:" + UUID.encode())),
            "late-reader": b"\x01" + steps((0, agent_line("host-e", "5")), (5, b"f" * 600)),
            "late-reader-tls13": b"\x41" + steps((0, agent_line("host-f", "6")), (5, b"f" * 600)),
            "frame-read-with-renegotiation": b"\0" + steps((0, agent_line("host-g", "7")),
                                                           (6, frame(env["minimal"])), (0, frame(env["uptime"]))),
            "frame-read-with-key-update": b"\x40" + steps((0, agent_line("host-h", "8")), (6, frame(env["minimal"]))),
            "line-in-one-byte-records": b"\0" + steps((5, agent_line("host-i", "9"))),
        },
        "plain_listener_fuzz": {
            "frames": b"\0" + pieces(frame(env["minimal"]), frame(env["events"], True), frame(env["uptime"])[:10],
                                     frame(env["uptime"])[10:]),
            "late-reader": b"\1" + pieces(frame(env["minimal"]), *[b"x"] * 1200),
            "nothing-then-a-frame": b"\0" + pieces(b"", b"", frame(env["minimal"])),
        },
        "plain_daemon_send_fuzz": {
            "steady-reader-sendbytes": b"\x00\x00" + struct.pack(">H", 4096) + bytes([16, 1]) * 32,
            "never-reads-sendline": b"\x01\x00" + struct.pack(">H", 16384) + bytes([0, 3]) * 32,
            "slow-reader-sendfile": b"\x02\x01" + struct.pack(">H", 8192) + bytes([1, 1]) * 32,
            "resets-during-the-wait": b"\x04\x00" + struct.pack(">H", 16384) + bytes([0, 2]) * 4,
            "reads-at-once-timeout-4": b"\x03\x03" + struct.pack(">H", 16384),
            "empty-line": b"\x01\x00\x00\x00",
        },
        "tls_daemon_fuzz": {
            "echo": b"\0\0" + steps((0, b"hello\r\n"), (5, b"abc")),
            "close-in-first-ready-to-send": b"\0\x01" + steps((0, b"never answered\r\n")),
            "close-now-in-third-ready-to-send": b"\x08\x03" + steps((0, b"one\r\n"), (0, b"two\r\n"), (0, b"3\r\n")),
            "sends-in-status-tls13": b"\x42\0" + steps((0, b"hi\r\n")),
            "sends-between-passes": b"\x10\0" + steps((0, b"hi\r\n"), (2, b""), (5, b"abcdefgh")),
            "echo-read-with-renegotiation": b"\x04\0" + steps((6, b"data\r\n"), (0, b"after\r\n")),
            "timeout-echo": b"\x01\0" + steps((0, b"x" * 1000), (5, b"abcdef")),
            "timeout-sends-in-status": b"\x03\0" + steps((0, b"hi\r\n")),
            "timeout-sends-between-passes-through-renegotiation": b"\x11\0" + steps((0, b"hi\r\n"), (2, b""),
                                                                                      (5, b"abcdefgh")),
            "timeout-echo-read-with-renegotiation": b"\x05\0" + steps((6, b"data\r\n"), (0, b"after\r\n")),
            "timeout-echo-read-with-key-update": b"\x45\0" + steps((6, b"data\r\n"), (0, b"after\r\n")),
            "timeout-close-in-second-ready-to-send": b"\x01\x02" + steps((0, b"one\r\n"), (0, b"two\r\n")),
            "short-fragments-echo": b"\x20\0" + steps((0, b"x" * 3000 + b"\r\n"), (5, b"abc")),
            "short-fragments-timeout-echo-tls13": b"\x61\0" + steps((0, b"y" * 2000 + b"\r\n"), (2, b"\x01z\r\n"),
                                                                    (0, b"after\r\n")),
            "key-update-requests-to-a-silent-host": b"\x40\0" + steps((0, b"hi\r\n"), (7, b"\x01\x01\x00\x01\x01"),
                                                                      (0, b"after\r\n")),
            "key-update-requests-between-lines-read-together": b"\x44\0" + steps(
                (0, b"a\r\n"), (7, b"\x01"), (0, b"b\r\n"), (7, b"\x01\x01"), (0, b"c\r\n"), (7, b"\x01"),
                (0, b"d\r\n")),
        },
        "tls_handshake_fuzz": {
            "nothing": b"\0\0",
            "clear-text": b"\0\0" + pieces(("host-a:" + UUID + ":" + SECRET).encode(), b"GET / HTTP/1.0\r\n\r\n"),
            "sslv2-hello": b"\0\0" + pieces(sslv2_hello()),
            "client-hello": b"\0\0" + pieces(hello),
            "client-hello-in-three-cuts": b"\0\0" + pieces(hello[:1], hello[1:5], hello[5:]),
            "alert-first": b"\0\0" + pieces(b"\x15\x03\x03\x00\x02\x02\x28"),
            "oversized-record-header": b"\0\0" + pieces(b"\x16\x03\x01\xff\xff\x01"),
            "real-hello-cut-then-second-hello": b"\x41\x05" + pieces(hello),
            "real-hello-then-change-cipher-spec": b"\x01\0" + pieces(b"\x14\x03\x03\x00\x01\x01"),
            "real-hello-then-early-data": b"\x01\0" + pieces(b"\x17\x03\x03\x00\x20" + bytes(32)),
            "real-hello-then-another-second-flight-tls12": b"\x01\0" + pieces(
                client_second_flight(work, __import__("ssl").TLSVersion.TLSv1_2)),
            "real-hello-then-another-second-flight-tls13": b"\x41\0" + pieces(
                client_second_flight(work, __import__("ssl").TLSVersion.TLSv1_3)),
            "second-flight-tls12-cut-then-record": b"\x03\x07" + pieces(b"\x17\x03\x03\x00\x10" + bytes(16)),
            "second-flight-tls13-then-alert": b"\x43\0" + pieces(b"\x15\x03\x03\x00\x02\x02\x28"),
        },
        "tls_records_fuzz": {
            "smtp": b"\0" + steps((0, smtp_script(["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"]))),
            "reply-per-record": b"\0" + steps(*((0, line + b"\r\n") for line in smtp_script(
                ["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"]).split(b"\r\n") if line)),
            "tls13-key-updates": b"\x40" + steps((0, b"220 mail.example ESMTP\r\n"), (2, b"\x01"),
                                                 (2, smtp_script(["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6",
                                                                  "235 ok"])[24:])),
            "tls13-key-update-requests-to-a-silent-client": b"\x40" + steps(
                (0, b"220 mail.example ESMTP\r\n"), (6, b"\x01\x01\x01\x00\x01"),
                (0, smtp_script(["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"])[24:])),
            "tls12-renegotiation": b"\0" + steps((0, b"220 mail.example ESMTP\r\n"),
                                                 (3, smtp_script(["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6",
                                                                  "235 ok"])[24:])),
            "renegotiation-refused": b"\x20" + steps((0, b"220 mail.example ESMTP\r\n"), (3, b"250 hi\r\n")),
            "tls12-replies-before-the-new-hello": b"\0" + steps(
                (0, b"220 mail.example ESMTP\r\n"),
                (7, smtp_script(["334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"])[24:])),
            "fatal-alert": b"\0" + steps((0, b"220 mail.example ESMTP\r\n"), (4, b"\x02\x28")),
            "clear-text-after-close": b"\0" + steps((0, b"220 mail.example ESMTP\r\n"), (5, b"250 hi\r\n")),
            "damaged-record": b"\x40" + steps((0, b"220 mail.example ESMTP\r\n"),
                                              (1, b"\x17\x03\x03\x00\x20" + bytes(range(32)))),
            "server-flight-tls12": b"\x80" + server_flight(work, __import__("ssl").TLSVersion.TLSv1_2),
            "server-flight-tls13": b"\xc0" + server_flight(work, __import__("ssl").TLSVersion.TLSv1_3),
            "not-tls": b"\x80220 mail.example ESMTP\r\n",
        },
        "sspi_records_fuzz": {
            "client-hello": b"\0" + tls_client_hello(),
            "application-record": b"\1\x17\x03\x03\x00\x20" + bytes(32),
            "server-records": b"\2\x16\x03\x03\x00\x04\x0e\x00\x00\x00",
        },
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("targets", nargs="*", help="the targets whose corpora to write (default: all)")
    wanted = parser.parse_args().targets
    with tempfile.TemporaryDirectory() as work:
        made = corpora(work)
        unknown = [t for t in wanted if t not in made]
        if unknown:
            print("unknown targets: " + ", ".join(unknown), file=sys.stderr)
            return 2
        for target, seeds in made.items():
            if wanted and target not in wanted:
                continue
            folder = os.path.join(HERE, "corpus", target)
            # Inputs a fuzzing run found (named "found-...") are regressions this script cannot make again: they stay.
            os.makedirs(folder, exist_ok=True)
            for name in os.listdir(folder):
                if not name.startswith(FOUND_PREFIX):
                    os.remove(os.path.join(folder, name))
            for name, data in seeds.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            print(f"{target}: {len(seeds)} inputs, {sum(len(d) for d in seeds.values())} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
