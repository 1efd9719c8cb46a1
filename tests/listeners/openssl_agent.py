#!/usr/bin/env python3
"""`openssl s_client` as an agent for the listener tests (a TLS stack that can ask for a renegotiation).

usage: openssl_agent.py PORT CAFILE STEP...
s_client connects to 127.0.0.1:PORT with TLS 1.2, trusting CAFILE, its commands on (a line "R" asks for a
renegotiation, which goes out with the next bytes sent). Steps, in order:
  type:HEX      writes the bytes to s_client's input (sent as they are; "52 0a" is the "R" command: wait
                for its "RENEGOTIATING" before typing more, so the two are not read as one)
  expect:TEXT   waits up to 10 s until TEXT shows in s_client's output; prints "saw TEXT" or "missed TEXT"
  exit          waits up to 10 s for s_client to end; prints "exited" or "running"
s_client is then ended; its whole output follows the step lines after a line "--- output".
"""
import subprocess
import sys
import threading
import time


def main():
    port, cafile, steps = sys.argv[1], sys.argv[2], sys.argv[3:]
    p = subprocess.Popen(
        ["/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1_2", "-CAfile", cafile,
         "-no_ign_eof"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = bytearray()

    def pump():
        while True:
            piece = p.stdout.read1(65536)
            if not piece:
                return
            output.extend(piece)

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    for step in steps:
        kind, _, arg = step.partition(":")
        if kind == "type":
            try:
                p.stdin.write(bytes.fromhex(arg))
                p.stdin.flush()
            except BrokenPipeError:
                pass
            time.sleep(0.3)  # one write, one read of s_client: commands are taken per read
        elif kind == "expect":
            end = time.monotonic() + 10
            while arg.encode() not in output and time.monotonic() < end:
                time.sleep(0.05)
            print(("saw " if arg.encode() in output else "missed ") + arg, flush=True)
        elif kind == "exit":
            try:
                p.wait(10)
                print("exited", flush=True)
            except subprocess.TimeoutExpired:
                print("running", flush=True)
    if p.poll() is None:
        p.kill()
        p.wait()
    reader.join(5)
    print("--- output")
    print(output.decode(errors="replace"), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
