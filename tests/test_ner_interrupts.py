"""An interrupt that arrives while the NER handler is masking a record reaches
the logging call, wherever it lands: in the request, while the deadline's
watchdog starts (threading's own waits can turn it into the RuntimeError of a
lock released twice), or while the handler waits for the watchdog to end.

A timer interrupts the main thread every 0.3 ms while it logs, each interrupt
numbered; every one must come out of a logging call (or be reported by the
interpreter as unraisable, as one raised inside a weakref callback is)."""

from child_process import run_child
from ner_standin import Answer, NerStandIn


def test_no_interrupt_is_lost_while_a_record_is_masked():
    standin = NerStandIn(answers={"/ner": Answer(body={"masked": "card [ID_KTP]"})}).start()
    try:
        result = run_child(f"""
            import logging, signal, sys
            from oxlo_observability.logs.ner_pii_logger_handler import NerLoggerHandler

            logger = logging.getLogger("app")
            logger.propagate = False
            logger.addHandler(NerLoggerHandler("{standin.url("/ner")}", "key", "masked", True))

            raised, seen, unraisable = 0, set(), []
            armed = False

            def interrupt(signum, frame):
                global raised, armed
                if armed:
                    armed = False
                    raised += 1
                    raise KeyboardInterrupt(raised)

            def keep_unraisable(info):
                if isinstance(info.exc_value, KeyboardInterrupt):
                    unraisable.append(info.exc_value.args[0])

            sys.unraisablehook = keep_unraisable
            signal.signal(signal.SIGALRM, interrupt)

            def log_once():
                global armed
                armed = True
                try:
                    logger.warning("card %s", "3201010112345678")
                except KeyboardInterrupt as e:
                    seen.add(e.args[0])
                finally:
                    armed = False

            signal.setitimer(signal.ITIMER_REAL, 0.0003, 0.0003)
            for _ in range(4000):
                try:
                    log_once()
                except KeyboardInterrupt as e:
                    seen.add(e.args[0])
            signal.setitimer(signal.ITIMER_REAL, 0)
            lost = set(range(1, raised + 1)) - seen - set(unraisable)
            out(dict(raised=raised, lost=sorted(lost)))
        """, timeout=300)
    finally:
        standin.stop()
    assert result["raised"] > 1000
    assert result["lost"] == []
