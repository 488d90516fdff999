#!/usr/bin/env python3
"""An SMTP server for the tests: loopback only, delivering into the test's Maildirs.

    smtp_to_maildir.py --users PASSWD_FILE --mail DIR [--host 127.0.0.1] [--defer-file FILE]

Listens on a free port of --host and prints "listening PORT" once it accepts connections.
Requires AUTH PLAIN or LOGIN (also without TLS: the tests use loopback only) with a user and
password of PASSWD_FILE (Dovecot passwd-file lines "user:{PLAIN}password:..."). Each recipient
whose local part names a user gets the message in DIR/<user>/new/ (written into tmp/, then
renamed); any other recipient is refused with 550. While the file --defer-file exists, every
message is refused for now ("451 4.3.2 Try again later"), as a provider does past its sending
limit. Stops on SIGTERM or SIGINT.
"""

import argparse
import asyncio
import logging
import os
import signal
import socket
import sys
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def read_users(path):
    users = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if len(fields) >= 2 and fields[0]:
                users[fields[0]] = fields[1].removeprefix("{PLAIN}")
    return users


class MaildirDelivery:
    def __init__(self, users, mail_dir, defer_file=None):
        self.users = users
        self.mail_dir = mail_dir
        self.defer_file = defer_file
        self.counter = 0

    @staticmethod
    def local_part(address):
        return address.rpartition("@")[0].lower()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.defer_file and os.path.exists(self.defer_file):
            return "451 4.3.2 Try again later"
        if self.local_part(address) not in self.users:
            return "550 5.1.1 No such mailbox here"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        for address in envelope.rcpt_tos:
            self.deliver(self.local_part(address), envelope.original_content)
        return "250 2.0.0 Delivered"

    def deliver(self, user, content):
        box = os.path.join(self.mail_dir, user)
        for sub in ("tmp", "new", "cur"):
            os.makedirs(os.path.join(box, sub), exist_ok=True)
        self.counter += 1
        name = "%d.P%dQ%d.%s" % (time.time_ns(), os.getpid(), self.counter, socket.gethostname())
        temporary = os.path.join(box, "tmp", name)
        with open(temporary, "wb") as f:
            f.write(content)
            f.flush()
            os.fsync(f.fileno())
        new_dir = os.path.join(box, "new")
        if os.geteuid() == 0:
            # Run as root, the mail belongs to the owner of the Maildir (Dovecot's mail user).
            owner = os.stat(new_dir)
            os.chown(temporary, owner.st_uid, owner.st_gid)
        os.rename(temporary, os.path.join(new_dir, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", required=True)
    parser.add_argument("--mail", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--defer-file")
    args = parser.parse_args()
    users = read_users(args.users)
    # AUTH without TLS is what these loopback tests want; keep stderr for real errors.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and users.get(auth_data.login.decode("utf-8", "replace"))
              == auth_data.password.decode("utf-8", "replace"))
        # handled=False: aiosmtpd answers 535 itself when the login is refused.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    handler = MaildirDelivery(users, args.mail, args.defer_file)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(
            lambda: SMTP(handler, hostname="quorvel-test-smtp", authenticator=authenticate,
                         auth_required=True, auth_require_tls=False, loop=loop),
            args.host, 0)
        stop = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
        await stop.wait()
        server.close()
        await server.wait_closed()

    asyncio.run(serve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
