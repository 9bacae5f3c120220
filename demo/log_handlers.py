"""PII log handlers: a few records through the regex handler and through the
NER handler, the latter against a loopback service stand-in started here."""

import http.server
import io
import json
import logging
import re
import threading

from oxlo_observability.logs.ner_pii_logger_handler import init_ner_pii_logging_handler
from oxlo_observability.logs.regex_pii_logger_handler import init_regex_pii_logging_handler

RECORDS = [
    ("user %s signed in", ("john.doe@example.co.id",)),
    ("KTP 3201010112345678, NPWP 01.234.567.8-901.234", ()),
    ("call +6281234567890 or 0812-3456-7890", ()),
    ("order %s shipped in %d ms", ("A-12345", 35)),
]


def _ner_standin():
    """A tiny NER service: masks e-mail addresses and long digit runs."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            text = re.sub(r"\S+@\S+", "<EMAIL_ADDRESS>", request["text"])
            text = re.sub(r"\+?\d[\d.\-]{8,}\d", "<NUMBER>", text)
            body = json.dumps({"masked_text": text}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    return server


def _show(title, logger_name, attach):
    logger = logging.getLogger(logger_name)
    logger.propagate = False
    logger.setLevel(logging.INFO)
    before, after = io.StringIO(), io.StringIO()
    logger.addHandler(logging.StreamHandler(before))
    attach(logger_name)
    logger.addHandler(logging.StreamHandler(after))
    try:
        for msg, args in RECORDS:
            logger.info(msg, *args)
    finally:
        logger.handlers.clear()
    print(title)
    for raw, masked in zip(before.getvalue().splitlines(), after.getvalue().splitlines()):
        print(f"  logged: {raw}")
        print(f"  masked: {masked}")


def run():
    print("== PII log handlers: handlers added after the masking handler see masked text ==")
    _show(
        "RegexLoggerHandler (init_regex_pii_logging_handler):",
        "demo.regex",
        lambda name: init_regex_pii_logging_handler(name, pii_regex_process_enabled=True),
    )
    server = _ner_standin()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/v1/ner"
        _show(
            f"NerLoggerHandler (init_ner_pii_logging_handler) against a loopback stand-in at {url}:",
            "demo.ner",
            lambda name: init_ner_pii_logging_handler(name, url, "demo-key", "masked_text", True),
        )
    finally:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    run()
