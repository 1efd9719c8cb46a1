#!/usr/bin/env python3
"""A crowd of TLS agents that authenticate and then stay silent, on Python's ssl module and asyncio only.

usage: tls_crowd.py PORT CAFILE COUNT BLOCK
One connection from each of COUNT loopback addresses 127.BLOCK.x.y to 127.0.0.1:PORT: the TLS handshake
(trusting only CAFILE, no host name check), then an authentication line with a uuid never used before
("crowd-N:UUID:SECRET"), then nothing; each reads the answer and waits for the collector's close. A connection
that is closed, refused or fails is opened again the same way at once, with a fresh uuid.
It prints, flushed, "authenticated N" once N authentications succeeded for N = 100, 200, ..., and once a second
"total A R" (authentications and reopenings so far). It runs until it is killed.
"""
import asyncio
import resource
import ssl
import sys
import uuid


class Counts:
    authenticated = 0
    reopened = 0


async def member(port, context, address, index, counts):
    while True:
        writer = None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, ssl=context, local_addr=(address, 0)), 20)
            line = "crowd-%d:%s:%s" % (index, uuid.uuid4(), uuid.uuid4().hex + uuid.uuid4().hex)
            writer.write(line.encode())
            await writer.drain()
            answer = await asyncio.wait_for(reader.readexactly(13), 20)
            if answer == b"AUTH_SUCCESS\n":
                counts.authenticated += 1
                if counts.authenticated % 100 == 0:
                    print("authenticated", counts.authenticated, flush=True)
            while await reader.read(4096):
                pass
        except (OSError, ssl.SSLError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
            await asyncio.sleep(0.01)
        finally:
            if writer is not None:
                writer.transport.abort()
        counts.reopened += 1


async def report(counts):
    while True:
        await asyncio.sleep(1)
        print("total", counts.authenticated, counts.reopened, flush=True)


async def main():
    port, cafile, count, block = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count + 256)), hard))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cafile)
    context.check_hostname = False
    counts = Counts()
    tasks = [asyncio.ensure_future(report(counts))]
    for i in range(count):
        address = "127.%d.%d.%d" % (block, i // 250, i % 250 + 1)
        tasks.append(asyncio.ensure_future(member(port, context, address, i, counts)))
    await asyncio.gather(*tasks)


if __name__ == "__main__":
    asyncio.run(main())
