"""A local SMTP server for the mail tests, run with Debian's /usr/bin/python3 (python3-aiosmtpd).

    smtp_server.py --mode plain|starttls|tls --port N --user U --password P --out DIR
                   [--cert FILE --key FILE]

plain: no TLS, AUTH offered in the clear. starttls: STARTTLS offered and required before AUTH
and mail. tls: TLS from the first byte. Every mode requires a successful AUTH before it takes a
mail. Each accepted mail is written to DIR as one JSON file (envelope, login, message text);
"READY" is printed once the server listens.
"""

import argparse
import json
import os
import signal
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        login = session.auth_data.decode() if isinstance(session.auth_data, bytes) else None
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "content": envelope.content.decode("utf-8", "replace"),
        }
        path = os.path.join(self.directory, "mail-%d.json" % self.count)
        with open(path + ".part", "w", encoding="utf-8") as file:
            json.dump(record, file)
        os.rename(path + ".part", path)
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "tls"], required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    # The plain mode takes AUTH in the clear on purpose; aiosmtpd warns about it.
    warnings.simplefilter("ignore")

    def authenticate(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == args.user.encode() and auth_data.password == args.password.encode()
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login if ok else None)

    options = {"authenticator": authenticate, "auth_required": True}
    ssl_context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        if args.mode == "starttls":
            options.update(tls_context=context, require_starttls=True)
        else:
            # Implicit TLS: without this aiosmtpd would take mail without any AUTH at all.
            ssl_context = context
            options.update(auth_require_tls=False)
    else:
        options.update(auth_require_tls=False)

    controller = Controller(Store(args.out), hostname="127.0.0.1", port=args.port,
                            ssl_context=ssl_context, ready_timeout=10, **options)
    controller.start()
    print("READY", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
