#!/usr/bin/env python3
"""A proxy for tests: HTTP CONNECT and SOCKS5 (no authentication) on one loopback port.

Prints "listening PORT" once it accepts connections, then one line "tunnel HOST:PORT" for every
connection it has tunnelled to HOST:PORT (after the tunnel stands), and stops on SIGTERM or
SIGINT. Python 3 standard library only. Nothing but CONNECT is served: any other request gets
an error and the connection is closed.

    tunnel_proxy.py [--port PORT]    # 0 (the default): a free port
"""

import argparse
import asyncio
import ipaddress
import signal
import socket
import struct
import sys

# An HTTP request head longer than this is refused, so a client cannot make the proxy hoard.
MAX_HEAD = 16 * 1024
CONNECT_TIMEOUT = 20


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def shown(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            if writer.can_write_eof():
                writer.write_eof()
        except (OSError, RuntimeError):
            pass


async def open_target(host, port):
    return await asyncio.wait_for(asyncio.open_connection(host, port), CONNECT_TIMEOUT)


async def relay(client_reader, client_writer, target_reader, target_writer):
    await asyncio.gather(pipe(client_reader, target_writer), pipe(target_reader, client_writer))
    for writer in (target_writer, client_writer):
        writer.close()


async def serve_socks5(reader, writer):
    # Greeting: VER(5) NMETHODS METHODS...; only "no authentication" (0) is offered back.
    count = (await reader.readexactly(1))[0]
    methods = await reader.readexactly(count)
    if 0 not in methods:
        writer.write(b"\x05\xff")
        await writer.drain()
        return None
    writer.write(b"\x05\x00")
    await writer.drain()
    version, command, _, address_type = await reader.readexactly(4)
    if version != 5:
        return None
    if address_type == 1:
        host = str(ipaddress.IPv4Address(await reader.readexactly(4)))
    elif address_type == 3:
        length = (await reader.readexactly(1))[0]
        host = (await reader.readexactly(length)).decode("idna")
    elif address_type == 4:
        host = str(ipaddress.IPv6Address(await reader.readexactly(16)))
    else:
        writer.write(b"\x05\x08\x00\x01" + bytes(6))  # address type not supported
        await writer.drain()
        return None
    (port,) = struct.unpack("!H", await reader.readexactly(2))
    if command != 1:
        writer.write(b"\x05\x07\x00\x01" + bytes(6))  # command not supported
        await writer.drain()
        return None
    try:
        target = await open_target(host, port)
    except (OSError, asyncio.TimeoutError):
        writer.write(b"\x05\x05\x00\x01" + bytes(6))  # connection refused
        await writer.drain()
        return None
    writer.write(b"\x05\x00\x00\x01" + bytes(6))
    await writer.drain()
    return host, port, target


async def serve_http(first, reader, writer):
    head = first
    while b"\r\n\r\n" not in head:
        if len(head) > MAX_HEAD:
            writer.write(b"HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n")
            await writer.drain()
            return None
        data = await reader.read(4096)
        if not data:
            return None
        head += data
    request = head.split(b"\r\n", 1)[0].decode("latin-1").split()
    if len(request) != 3 or request[0].upper() != "CONNECT":
        writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\n\r\n")
        await writer.drain()
        return None
    authority = request[1]
    host, _, port_text = authority.rpartition(":")
    host = host.strip("[]")
    if not host or not port_text.isdigit() or not 0 < int(port_text) < 65536:
        writer.write(b"HTTP/1.1 400 Bad Request\r\n\r\n")
        await writer.drain()
        return None
    port = int(port_text)
    try:
        target = await open_target(host, port)
    except (OSError, asyncio.TimeoutError):
        writer.write(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
        await writer.drain()
        return None
    # Whatever the client sent past the head already belongs to the tunnel.
    rest = head.split(b"\r\n\r\n", 1)[1]
    if rest:
        target[1].write(rest)
    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    await writer.drain()
    return host, port, target


async def serve(reader, writer):
    try:
        first = await reader.readexactly(1)
        if first == b"\x05":
            tunnel = await serve_socks5(reader, writer)
        else:
            tunnel = await serve_http(first, reader, writer)
        if tunnel is None:
            writer.close()
            return
        host, port, (target_reader, target_writer) = tunnel
        say("tunnel " + shown(host, port))
        await relay(reader, writer, target_reader, target_writer)
    except (asyncio.IncompleteReadError, ConnectionError, UnicodeError, ValueError):
        writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = await asyncio.start_server(serve, "127.0.0.1", args.port, family=socket.AF_INET)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, lambda: stop.done() or stop.set_result(None))
    say(f"listening {server.sockets[0].getsockname()[1]}")
    async with server:
        await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
