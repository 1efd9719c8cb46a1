#!/usr/bin/python3
"""A real SMTP server for the mail tests: Debian's aiosmtpd in the foreground on a loopback port.

Every accepted message is recorded in FOLDER as N.envelope (lines "MAIL <from>", "MAIL-OPTIONS <options>",
"RCPT <to>" and "RCPT-OPTIONS <options>") and N.eml (the DATA bytes as received, transparency dots removed),
numbered from 1. Every command line the server reads is appended to FOLDER/commands.log; AUTH outcomes go to
FOLDER/auth.log ("<mechanism> ok|fail"), and one line per accepted connection to FOLDER/connections.log.
Once listening, the port is written to FOLDER/port (via a rename, so a reader never sees half of it). SIGTERM
and SIGINT stop it.

Options:
  --folder DIR                 where the records go (required)
  --port N                     0 (default) picks a free port
  --address ADDR               the loopback address to listen on (127.0.0.1)
  --user U --password P        credentials for LOGIN, PLAIN and CRAM-MD5
  --auth-exclude MECH          neither offer nor take the AUTH mechanism MECH (LOGIN, PLAIN, ...); repeatable
  --token T                    the bearer token XOAUTH2 accepts for --user
  --auth-error TEXT            the JSON text a refused XOAUTH2 gets in its "334 " reply
  --starttls                   offer STARTTLS with --cert/--key
  --implicit-tls               TLS from the first byte with --cert/--key
  --cert FILE --key FILE       the server's certificate and key (PEM)
  --tls-max VERSION            speak no TLS version above VERSION ("1.1": TLS 1.0 and 1.1 only)
  --refuse CMD=REPLY           answer command CMD (EHLO, RSET, MAIL, DATA, QUIT, ...) with REPLY; repeatable
  --refuse-rcpt ADDR=REPLY     answer RCPT TO for ADDR with REPLY; repeatable
  --no-record                  keep no message files (benchmarks); the count still goes to FOLDER/count
  --count-records              add up the N of each subject's "Events: N" into FOLDER/records (benchmarks)
  --wrong-bindings             give the GSSAPI and NTLM acceptors bindings of another channel
  --strict-lines               refuse a message with a DATA line over 1001 octets with its CRLF (500)
  --refusals-while FILE        --refuse and --refuse-rcpt apply only while FILE exists
  --stall-after-data           never answer a message's DATA: log "STALL" to commands.log and wait
  --allow-weak-certificate     serve --cert even when the system's security level refuses it (a key too small,
                               a signature made with SHA-1)
  --reply-delay SECONDS        a slow but working server: every command's reply, and the reply to a message's
                               data, comes SECONDS late; "KEPT" goes to commands.log once a message is kept and
                               before its reply
  --data-delay SECONDS         a server slow to take a message: only the reply to a message's data comes
                               SECONDS late ("KEPT" goes to commands.log once the message is kept)
AUTH is allowed without TLS. Without --strict-lines, lines of any length are accepted in DATA.

AUTH GSSAPI and AUTH NTLM accept through python3-gssapi: Kerberos from the service keytab the environment
names (KRB5_KTNAME, tests/support/kdc.h), NTLM through gss-ntlmssp from NTLM_USER_FILE. On a TLS session the
acceptor is given the channel bindings of the server's certificate ("tls-server-end-point:" and its SHA-256),
so a client that sends other bindings is refused. GSSAPI runs the RFC 4752 security layer (offering no layer,
accepting an answer that chooses none, unencrypted) and logs "GSSAPI ok <principal> <authorisation identity>"
for the test to judge the identity; NTLM logs "NTLM ok <user>".
"""
import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import re
import signal
import ssl
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class Recorder:
    def __init__(self, args):
        self.args = args
        self.count = 0
        self.records = 0

    def log(self, name, line):
        with open(os.path.join(self.args.folder, name), "ab") as f:
            f.write(line.encode("utf-8", "surrogateescape") + b"\n")

    def refusing(self):
        return not self.args.refusals_while or os.path.exists(self.args.refusals_while)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        for entry in self.args.refuse_rcpt if self.refusing() else []:
            addr, _, reply = entry.partition("=")
            if addr == address:
                return reply
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        envelope.rcpt_option_lists = getattr(envelope, "rcpt_option_lists", []) + [rcpt_options]
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.stall_after_data:
            self.log("commands.log", "STALL")
            await asyncio.sleep(3600)
        self.count += 1
        n = self.count
        if not self.args.no_record:
            lines = ["MAIL " + (envelope.mail_from or "")]
            lines += ["MAIL-OPTIONS " + " ".join(envelope.mail_options)] if envelope.mail_options else []
            option_lists = getattr(envelope, "rcpt_option_lists", [[] for _ in envelope.rcpt_tos])
            for to, options in zip(envelope.rcpt_tos, option_lists):
                lines.append("RCPT " + to)
                if options:
                    lines.append("RCPT-OPTIONS " + " ".join(options))
            base = os.path.join(self.args.folder, str(n))
            with open(base + ".eml.tmp", "wb") as f:
                f.write(envelope.original_content)
            os.replace(base + ".eml.tmp", base + ".eml")
            write_atomic(base + ".envelope", "\n".join(lines) + "\n")
        if self.args.count_records:
            head = envelope.original_content.split(b"\r\n\r\n", 1)[0]
            for line in head.split(b"\r\n"):
                found = re.search(rb"Events: (\d+)", line) if line.startswith(b"Subject: ") else None
                if found:
                    self.records += int(found.group(1))
            write_atomic(os.path.join(self.args.folder, "records"), str(self.records))
        write_atomic(os.path.join(self.args.folder, "count"), str(n))
        if self.args.reply_delay or self.args.data_delay:
            self.log("commands.log", "KEPT")
            await asyncio.sleep(self.args.reply_delay or self.args.data_delay)
        return "250 Message accepted for delivery"

    # AUTH mechanisms beyond aiosmtpd's own LOGIN and PLAIN.
    async def auth_CRAM__MD5(self, server, args):
        challenge = "<%d.%d@velmora.test>" % (os.getpid(), time.time_ns())
        answer = await server.challenge_auth(challenge)
        ok = False
        if isinstance(answer, bytes):
            user, _, digest = answer.partition(b" ")
            expected = hmac.new(self.args.password.encode(), challenge.encode(), "md5").hexdigest().encode()
            ok = user == self.args.user.encode() and hmac.compare_digest(digest, expected)
        self.log("auth.log", "CRAM-MD5 " + ("ok" if ok else "fail"))
        return AuthResult(success=ok, handled=False)

    async def auth_XOAUTH2(self, server, args):
        if len(args) == 2:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except Exception:
                blob = b""
        else:
            blob = await server.challenge_auth("")
            blob = blob if isinstance(blob, bytes) else b""
        expected = b"user=" + self.args.user.encode() + b"\x01auth=Bearer " + self.args.token.encode() + b"\x01\x01"
        ok = hmac.compare_digest(blob, expected)
        self.log("auth.log", "XOAUTH2 " + ("ok" if ok else "fail"))
        if ok:
            return AuthResult(success=True, handled=False)
        # The refusal travels as a 334 challenge; the client answers it with an empty line.
        await server.challenge_auth(self.args.auth_error)
        return AuthResult(success=False, handled=False)


    # AUTH through GSSAPI: Kerberos (RFC 4752) and NTLM (the NTLMSSP tokens in base64).
    def _acceptor(self, server):
        import gssapi
        bindings = None
        if server.session.ssl is not None and self.args.cert:
            # The server's certificate is the first of its file (a chain may follow it).
            with open(self.args.cert) as f:
                text = f.read()
            end = "-----END CERTIFICATE-----"
            der = ssl.PEM_cert_to_DER_cert(text[text.index("-----BEGIN CERTIFICATE-----"):text.index(end) + len(end)])
            data = b"tls-server-end-point:" + hashlib.sha256(der).digest()
            if self.args.wrong_bindings:
                data += b"-not-this-channel"
            bindings = gssapi.raw.ChannelBindings(application_data=data)
        return gssapi.SecurityContext(usage="accept", channel_bindings=bindings)

    async def _accept(self, server, args, context):
        """Runs the context to its end; the last output token (None when there is none), or False."""
        if len(args) == 2:
            try:
                token = base64.b64decode(args[1], validate=True)
            except Exception:
                return False
        else:
            token = await server.challenge_auth("")
        while True:
            if not isinstance(token, bytes):
                return False
            out = context.step(token)
            if context.complete:
                return out
            token = await server.challenge_auth(out or b"")

    async def auth_GSSAPI(self, server, args):
        ok, detail = False, ""
        try:
            context = self._acceptor(server)
            out = await self._accept(server, args, context)
            if out is not False:
                if out:
                    await server.challenge_auth(out)
                # Offer no security layer (bit 1) and a 64 KiB maximum; the client's answer names its choice.
                offer = context.wrap(b"\x01\x01\x00\x00", False).message
                answer = await server.challenge_auth(offer)
                if isinstance(answer, bytes):
                    reply = context.unwrap(answer)
                    layer = reply.message[:4]
                    authz = reply.message[4:].decode("utf-8", "replace")
                    principal = str(context.initiator_name).rstrip("\0")
                    ok = not reply.encrypted and layer == b"\x01\x00\x00\x00"
                    detail = " " + principal + " " + authz
        except Exception as e:
            detail = " " + type(e).__name__
        self.log("auth.log", "GSSAPI " + ("ok" if ok else "fail") + detail)
        return AuthResult(success=ok, handled=False)

    async def auth_NTLM(self, server, args):
        ok, detail = False, ""
        try:
            context = self._acceptor(server)
            out = await self._accept(server, args, context)
            ok = out is not False and context.complete
            if ok:
                detail = " " + str(context.initiator_name).rstrip("\0")
        except Exception as e:
            detail = " " + type(e).__name__
        self.log("auth.log", "NTLM " + ("ok" if ok else "fail") + detail)
        return AuthResult(success=ok, handled=False)


class PeerSmtp(SMTP):
    """aiosmtpd's server with a log of the command lines and the refusals the test asked for."""

    # A class attribute: the stream reader takes its bound from it while the object is made.
    line_length_limit = 1 << 30

    def __init__(self, handler, args, **kwargs):
        super().__init__(handler, **kwargs)
        self.args = args
        # An AUTH line carries an initial response: up to 12288 octets (RFC 4954), a Kerberos ticket included.
        self.command_size_limits["AUTH"] = 12288
        if args.strict_lines:
            # On the object only, once the stream reader has its bound: DATA checks each whole line (CRLF
            # and a transparency dot included) against this, AUTH lines keep the class's bound.
            self.line_length_limit = 1001
        for name, method in list(self._smtp_methods.items()):
            self._smtp_methods[name] = self._logged(name, method)
        for entry in args.refuse:
            command, _, reply = entry.partition("=")
            original = self._smtp_methods.get(command.upper())
            self._smtp_methods[command.upper()] = self._logged(command.upper(), self._refusal(reply, original))

    def connection_made(self, transport):
        # STARTTLS makes the protocol again over the TLS transport: not a connection of its own.
        if self._tls_protocol is None:
            self.event_handler.log("connections.log", "connection")
        super().connection_made(transport)

    def _logged(self, name, method):
        async def run(arg):
            self.event_handler.log("commands.log", name + (" " + arg if arg else ""))
            if self.args.reply_delay:
                await asyncio.sleep(self.args.reply_delay)
            return await method(arg)
        return run

    def _refusal(self, reply, original):
        async def run(arg):
            if self.event_handler.refusing() or original is None:
                await self.push(reply)
            else:
                await original(arg)
        return run

    def _authenticate(self, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == self.args.user.encode()
              and auth_data.password == self.args.password.encode())
        self.event_handler.log("auth.log", mechanism + " " + ("ok" if ok else "fail"))
        return AuthResult(success=ok, handled=False, auth_data=auth_data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--token", default="token")
    parser.add_argument("--auth-exclude", action="append", default=[])
    parser.add_argument("--auth-error", default='{"status":"401","schemes":"bearer","scope":"mail"}')
    parser.add_argument("--starttls", action="store_true")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls-max", choices=["1.1"])
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--refuse-rcpt", action="append", default=[])
    parser.add_argument("--no-record", action="store_true")
    parser.add_argument("--count-records", action="store_true")
    parser.add_argument("--wrong-bindings", action="store_true")
    parser.add_argument("--strict-lines", action="store_true")
    parser.add_argument("--refusals-while")
    parser.add_argument("--stall-after-data", action="store_true")
    parser.add_argument("--allow-weak-certificate", action="store_true")
    parser.add_argument("--reply-delay", type=float, default=0)
    parser.add_argument("--data-delay", type=float, default=0)
    parser.add_argument("--address", default="127.0.0.1")
    args = parser.parse_args()

    context = None
    if args.starttls or args.implicit_tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        if args.allow_weak_certificate:
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.load_cert_chain(args.cert, args.key)
        if args.tls_max == "1.1":
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = ssl.TLSVersion.TLSv1_1

    handler = Recorder(args)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return PeerSmtp(handler, args, hostname="peer.velmora.test", auth_require_tls=False,
                        tls_context=context if args.starttls else None, data_size_limit=None,
                        auth_exclude_mechanism=args.auth_exclude, loop=loop)

    server = loop.run_until_complete(loop.create_server(
        factory, host=args.address, port=args.port, ssl=context if args.implicit_tls else None))
    port = server.sockets[0].getsockname()[1]
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    write_atomic(os.path.join(args.folder, "port"), str(port))
    try:
        loop.run_forever()
    finally:
        server.close()
        loop.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
