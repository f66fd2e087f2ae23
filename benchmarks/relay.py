#!/usr/bin/env python3
"""A TCP relay on loopback that makes a link look like a player's: each direction is delayed
by half the round trip and the server-to-client direction is capped to a rate shared by all
connections (one link, not one per connection).

Usage: relay.py --listen PORT --to HOST:PORT [--rtt-ms 50] [--rate-mbps 20] [--port-file F]
  --listen 0 binds a free port; --port-file receives the port once it is bound (written under a
  temporary name and renamed, so a reader never sees it half-written).
  Rate is in megabytes (10^6 bytes) per second; 0 means no cap.
It prints the bytes relayed each way when stopped with SIGTERM or SIGINT.
"""
import argparse
import asyncio
import os
import signal
import time

CHUNK = 64 * 1024


class SharedLink:
    """Token bucket for the downstream direction, shared by every connection."""

    def __init__(self, rate_bytes_per_s):
        self.rate = rate_bytes_per_s
        self.next_free = time.monotonic()
        self.lock = asyncio.Lock()

    async def pass_bytes(self, count):
        if self.rate <= 0:
            return
        async with self.lock:
            now = time.monotonic()
            # Credit of up to 20 ms that a late wake-up lost, so sleep jitter does not lower the rate.
            start = max(now - 0.02, self.next_free)
            self.next_free = start + count / self.rate
            wait = self.next_free - now
        if wait > 0:
            await asyncio.sleep(wait)


class Counters:
    up = 0
    down = 0


async def pump(reader, writer, delay_s, link, counters, downstream):
    """Copies one direction. Each chunk is delivered delay_s after it was read, without holding
    back the chunks behind it, so the delay adds latency but does not cut throughput."""
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            pause = due - time.monotonic()
            if pause > 0:
                await asyncio.sleep(pause)
            writer.write(data)
            await writer.drain()
        writer.close()

    deliverer = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            if downstream:
                await link.pass_bytes(len(data))
                counters.down += len(data)
            else:
                counters.up += len(data)
            await queue.put((time.monotonic() + delay_s, data))
    except (ConnectionError, OSError):
        pass
    await queue.put((0, None))
    try:
        await deliverer
    except (ConnectionError, OSError):
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--to", required=True)
    parser.add_argument("--rtt-ms", type=float, default=50.0)
    parser.add_argument("--rate-mbps", type=float, default=20.0)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    host, port = args.to.rsplit(":", 1)
    delay_s = args.rtt_ms / 2000.0
    link = SharedLink(args.rate_mbps * 1e6)
    counters = Counters()

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pump(client_reader, server_writer, delay_s, link, counters, False),
            pump(server_reader, client_writer, delay_s, link, counters, True))

    server = await asyncio.start_server(handle, "127.0.0.1", args.listen)
    bound = server.sockets[0].getsockname()[1]
    if args.port_file:
        temp = args.port_file + ".tmp"
        with open(temp, "w") as out:
            out.write(f"{bound}\n")
        os.rename(temp, args.port_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()
    print(f"relayed {counters.up} bytes up, {counters.down} bytes down", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
