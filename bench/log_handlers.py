"""Per-record cost of an enabled RegexLoggerHandler against the same procedure
written in plain Python with `re`.

`emit` is the handler's own work on one record; `handle` adds what the logging
facility does around it for every handler (filters, lock), measured on the
short lines. The record's message and arguments are restored before every call.

    python bench/log_handlers.py [--quick]
"""

import logging
import random
import re
import sys
import time

from oxlo_observability.logs.regex_pii_logger_handler import RegexLoggerHandler


class PlainRegexLoggerHandler(logging.Handler):
    """The masking procedure as plain Python."""

    REGEX_KTP = re.compile(r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])")
    REGEX_NPWP = re.compile(r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)")
    REGEX_PHONE_NUMBER = [
        re.compile(r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b"),
        re.compile(
            r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b"
        ),
    ]
    REGEX_EMAIL_ADDRESS = re.compile(r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})")

    def __init__(self, pii_regex_process_enabled=False):
        super().__init__()
        self.pii_regex_process_enabled = pii_regex_process_enabled

    def process_message_using_regex(self, message):
        message = self.mask_ktp_number(message)
        message = self.mask_npwp_number(message)
        message = self.mask_phone_number(message)
        return self.mask_email_address(message)

    def mask_ktp_number(self, ktp_number):
        for ktp in self.REGEX_KTP.findall(ktp_number):
            ktp_number = ktp_number.replace(ktp[0], ktp[0][:2] + "******" + ktp[0][-2:])
        return ktp_number

    def mask_npwp_number(self, npwp_number):
        for npwp in self.REGEX_NPWP.findall(npwp_number):
            npwp_number = npwp_number.replace(npwp, npwp[:2] + ".***.***." + npwp[-2:])
        return npwp_number

    def mask_phone_number(self, phone_number):
        for pattern in self.REGEX_PHONE_NUMBER:
            for phone in pattern.findall(phone_number):
                phone_number = phone_number.replace(phone, phone[:4] + "******" + phone[-4:])
        return phone_number

    def mask_email_address(self, email_address):
        for email in self.REGEX_EMAIL_ADDRESS.findall(email_address):
            email_address = email_address.replace(email, email[:2] + "******" + email[-2:])
        return email_address

    def emit(self, record):
        if not self.pii_regex_process_enabled:
            return
        try:
            record.msg = self.process_message_using_regex(record.getMessage())
            record.args = ()
        except Exception:
            self.handleError(record)


def mixed_text(size, seed):
    rng = random.Random(seed)
    words = ["request", "user", "status=200", "latency", "ms", "GET", "/api/v1/orders", "ok", "retry", "id=42"]
    personal = [
        "john.doe@example.co.id",
        "3201010112345678",
        "01.234.567.8-901.234",
        "+6281234567890",
        "0812-3456-7890",
    ]
    parts = []
    while sum(map(len, parts)) < size:
        parts.append(rng.choice(personal) if rng.random() < 0.05 else rng.choice(words))
    return " ".join(parts)[:size]


def cases(quick):
    kb10, kb100 = 10 * 1024, 100 * 1024
    yield "clean line", "GET /api/v1/orders/12345 completed in 35 ms status=200", ()
    yield "clean line, %-args", "order %s done in %d ms", ("A-12345", 35)
    yield "line with personal data", "user john.doe@example.com ktp 3201010112345678 hp +6281234567890", ()
    yield "line with personal data, %-args", "user %s paid from %s", ("john.doe@example.com", "0812-3456-7890")
    yield "10 KB mixed, ~5% personal", mixed_text(kb10, 1), ()
    yield "100 KB mixed, ~5% personal", mixed_text(kb100, 2), ()
    yield "10 KB letters (e-mail adversarial)", "a" * kb10, ()
    yield "10 KB 'local@' runs, no domain", ("a" * 100 + "@") * (kb10 // 101), ()
    if not quick:
        yield "100 KB letters (e-mail adversarial)", "a" * kb100, ()
        yield "100 KB 'local@' runs, no domain", ("a" * 1000 + "@") * (kb100 // 1001), ()


def per_record(call, msg, args, budget):
    record = logging.LogRecord("bench", logging.INFO, __file__, 1, msg, args, None)
    record.msg, record.args = msg, args
    call(record)  # warm up
    batch, n, elapsed = 1, 0, 0.0
    while elapsed < budget:
        t0 = time.perf_counter()
        for _ in range(batch):
            record.msg, record.args = msg, args
            call(record)
        elapsed += time.perf_counter() - t0
        n += batch
        batch = min(batch * 2, 10000)
    return elapsed / n, record.msg


def fmt(seconds):
    if seconds >= 1:
        return f"{seconds:8.2f} s "
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds * 1e6:8.2f} us"


def main():
    quick = "--quick" in sys.argv
    native = RegexLoggerHandler(True)
    plain = PlainRegexLoggerHandler(True)
    print(f"Python {sys.version.split()[0]}; per-record cost of an enabled handler (plain Python re vs native)")
    head = f"{'case':36} {'emit: plain':>12} {'native':>11} {'x':>7}   {'handle: plain':>13} {'native':>10} {'x':>6}"
    print(head)
    print("-" * len(head))
    for name, msg, args in cases(quick):
        t_native, out_native = per_record(native.emit, msg, args, 0.3)
        # A single run of the quadratic cases is already seconds long.
        t_plain, out_plain = per_record(plain.emit, msg, args, 0.3)
        assert out_native == out_plain, name
        line = f"{name:36} {fmt(t_plain):>12} {fmt(t_native):>11} {t_plain / t_native:6.1f}x"
        if len(msg) < 1000:
            h_native, _ = per_record(native.handle, msg, args, 0.3)
            h_plain, _ = per_record(plain.handle, msg, args, 0.3)
            line += f"   {fmt(h_plain):>13} {fmt(h_native):>10} {h_plain / h_native:5.1f}x"
        print(line)


if __name__ == "__main__":
    main()
