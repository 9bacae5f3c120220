import logging

class NerLoggerHandler(logging.Handler):
    api_url: str
    api_key: str
    api_field: str
    pii_ner_process_enabled: bool
    headers: dict[str, str]
    def __init__(self, api_url: str, api_key: str, api_field: str, pii_ner_process_enabled: bool = False) -> None: ...
    def process_message_using_ner(self, message: str) -> str: ...
    def emit(self, record: logging.LogRecord) -> None: ...

def init_ner_pii_logging_handler(
    logger_name: str, api_url: str, api_key: str, api_field: str, pii_ner_process_enabled: bool = False
) -> None: ...
